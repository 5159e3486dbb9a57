// Writes the seed corpus of the pins-file fuzz target (see
// keypins_fuzz.cpp): files in each form the reader takes (fingerprints in
// either case, sha256sum's lines, PEM public keys, comments, blank lines,
// "\r\n" ends) and a few it refuses (a PEM block with no end, an EC key,
// garbled base64, a short fingerprint), and one of 64 KiB.
// Usage: keypins_seeds DIR
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "posting/common/key_pins.h"
#include "posting/common/rsa_key.h"

using namespace posting;

namespace {

std::string pemOf(EVP_PKEY *key) {
  BIO *out = BIO_new(BIO_s_mem());
  std::string pem;
  if (out && PEM_write_bio_PUBKEY(out, key) == 1) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  return pem;
}

std::string ecPem() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  const std::string pem = key ? pemOf(key) : "";
  EVP_PKEY_free(key);
  return pem;
}

fuzz_seeds::Seeds makeSeeds() {
  const common::PkeyPtr key = common::generateRsaKeyPair();
  const std::string pem = pemOf(key.get());
  const std::string pin = common::keyFingerprint(common::publicKeyOf(key.get()));
  std::string upper = pin;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string garbled = pem;
  garbled[pem.size() / 2] = '!';
  std::string many;
  while (many.size() < (64u << 10)) many += pin + "  follower\n";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"fingerprint", pin + "\n"},
      {"sha256sum", "# the follower\n\n" + upper + "  -\n"},
      {"pem", pem},
      {"mixed-crlf", "# pins\r\n" + pin + "\r\n\r\n" + pem},
      {"pem-no-end", pem.substr(0, pem.size() / 2)},
      {"ec-key", ecPem()},
      {"garbled-pem", garbled},
      {"short-fingerprint", pin.substr(1) + "\n"},
      {"fingerprint-then-text", pin + "x\n"},
      {"many", many},
  };
  fuzz_seeds::Seeds seeds;
  for (const auto &[name, text] : texts) seeds.push_back({name, std::vector<uint8_t>(text.begin(), text.end())});
  return seeds;
}

}  // namespace

int main(int argc, char **argv) { return fuzz_seeds::writeSeeds(argc, argv, makeSeeds); }
