/*
 * Decides whether the followers' RSA keys may be used, by comparing SHA-256 fingerprints of their
 * DER encoding with those the operator listed. requirePinnedFollowerKeys first refuses keys that
 * no pin could excuse, then reads and parses the pins file, and last looks up each follower's
 * fingerprint. Listed digits are lowercased, and listed PEM keys go through the same fingerprintOf
 * as received keys, so plain string equality settles a match. A refusal leaves as a ClientError.
 */
#include "key_pins.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "client_error.h"
#include "hex_text.h"
#include "rsa_key.h"

namespace posting::common {

namespace {

constexpr size_t kFingerprintDigits = 2 * SHA256_DIGEST_LENGTH;
constexpr int64_t kFollowerKeyExponent = 65537;
constexpr const char *kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr const char *kPemEnd = "-----END PUBLIC KEY-----";

std::string fingerprintOf(const EVP_PKEY *key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer, which is then ours to free once it is
  // hashed.
  unsigned char *der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) throw ClientError("cannot encode a public key: " + takeOpenSslErrors("i2d_PUBKEY failed"));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(length), digest);
  OPENSSL_free(der);
  return lowerHex(digest, sizeof digest);
}

std::string trimmed(const std::string &line) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto first = std::find_if_not(line.begin(), line.end(), blank);
  // base() turns the reverse position into one past the last non-blank. On an all-blank line first
  // is the end and last the beginning, so the comparison below gives an empty string instead of a
  // reversed range.
  const auto last = std::find_if_not(line.rbegin(), line.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

// The fingerprint at the start of line, in lowercase; empty when the line
// does not start with 64 hex digits followed by its end or a blank.
std::string leadingFingerprint(const std::string &line) {
  if (line.size() < kFingerprintDigits) return "";
  // Looking at the character after the digits refuses a longer hex string, such as one of 65
  // digits, instead of pinning its first 64.
  if (line.size() > kFingerprintDigits && !std::isspace(static_cast<unsigned char>(line[kFingerprintDigits])))
    return "";
  std::string digits = line.substr(0, kFingerprintDigits);
  for (char &c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

std::string pemFingerprint(const std::string &block, const std::string &where) {
  const BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  const PkeyPtr key(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // Other kinds of key, such as EC, also parse as a PEM public key, so the type needs its own
  // check.
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
    throw ClientError(where + ": the PEM block holds no RSA public key (" + takeOpenSslErrors("not RSA") + ")");
  return fingerprintOf(key.get());
}

std::string readPinsFile(const std::string &path) {
  if (path.empty())
    throw ClientError(std::string(kFollowerKeysVariable) +
                      " is not set: it must name the file of the followers' pinned key fingerprints, and nothing "
                      "is sealed for a follower whose key is not pinned");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  char buffer[4096];
  ssize_t got = fd < 0 ? -1 : 0;
  while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  // Saved before close, which may overwrite errno; it is used only when open or read failed.
  const int error = errno;
  if (fd >= 0) close(fd);
  if (got < 0)
    throw ClientError("cannot read " + std::string(kFollowerKeysVariable) + " " + path + ": " + std::strerror(error));
  return text;
}

std::string serverName(size_t server) { return "server " + std::to_string(server); }

// Why key cannot be a follower's key whatever is pinned; empty when it can.
std::string weakness(const records::RsaPublicKey &key) {
  const BignumPtr modulus(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  if (!modulus) throw ClientError("cannot read a modulus: " + takeOpenSslErrors("out of memory"));
  // Counted from the highest set bit, so leading zero bytes add nothing: 256 bytes starting with
  // 0x80 give 2048 bits and pass, while starting with 0x7f they give 2047 and are refused.
  const int bits = BN_num_bits(modulus.get());
  if (bits < kMinFollowerKeyBits)
    return "has " + std::to_string(bits) + " bits, fewer than " + std::to_string(kMinFollowerKeyBits);
  if (!BN_is_odd(modulus.get())) return "has an even modulus";
  if (key.exponent != kFollowerKeyExponent)
    return "has the exponent " + std::to_string(key.exponent) + ", not " + std::to_string(kFollowerKeyExponent);
  return "";
}

void requireUsable(const std::vector<records::RsaPublicKey> &serverKeys) {
  const std::string whatever = ": refused whatever " + std::string(kFollowerKeysVariable) + " pins";
  // Index 0 is the leader, which is no follower, so its key is not looked at.
  for (size_t server = 1; server < serverKeys.size(); ++server) {
    const records::RsaPublicKey &key = serverKeys[server];
    if (key.modulus.empty())
      throw ClientError("cannot seal for " + serverName(server) + ": its key stream could not be read");
    const std::string why = weakness(key);
    if (!why.empty()) throw ClientError("the key of " + serverName(server) + " " + why + whatever);
    // Comparing moduli is enough, since weakness has already held both keys to the same exponent.
    for (size_t earlier = 1; earlier < server; ++earlier)
      if (serverKeys[earlier].modulus == key.modulus)
        throw ClientError("servers " + std::to_string(earlier) + " and " + std::to_string(server) +
                          " sent the same key" + whatever + ": each follower has its own");
  }
}

}  // namespace

std::string keyFingerprint(const records::RsaPublicKey &key) { return fingerprintOf(rsaKeyFrom(key).get()); }

std::vector<std::string> parsePinnedKeys(const std::string &text, const std::string &source) {
  std::vector<std::string> pins;
  std::istringstream lines(text);
  std::string pem;  // the PEM block being read, empty outside one
  size_t number = 0, pemStart = 0;
  for (std::string raw; std::getline(lines, raw);) {
    ++number;
    // Trimming also drops the carriage return of a CRLF line, which would otherwise keep the PEM
    // markers from matching.
    const std::string line = trimmed(raw);
    const std::string where = source + ", line " + std::to_string(number);
    // Inside a block every line is taken as PEM, even a blank one or one starting with '#', until
    // the end marker.
    if (!pem.empty()) {
      pem += line + "\n";
      if (line == kPemEnd) {
        pins.push_back(pemFingerprint(pem, source + ", line " + std::to_string(pemStart)));
        pem.clear();
      }
    } else if (line == kPemBegin) {
      pem = line + "\n";
      pemStart = number;
    } else if (!line.empty() && line[0] != '#') {
      const std::string pin = leadingFingerprint(line);
      if (pin.empty())
        throw ClientError(where + ": neither a SHA-256 fingerprint (64 hex digits) nor a PEM public key");
      pins.push_back(pin);
    }
  }
  // Text left in pem means the end marker never came; without this check that key would silently
  // go unpinned.
  if (!pem.empty()) throw ClientError(source + ", line " + std::to_string(pemStart) + ": a PEM block with no end");
  return pins;
}

void requirePinnedFollowerKeys(const std::string &pinsPath, const std::vector<records::RsaPublicKey> &serverKeys) {
  // Runs before the file is opened, so an unusable key is refused even when its fingerprint is
  // pinned.
  requireUsable(serverKeys);
  const std::string source = std::string(kFollowerKeysVariable) + " " + pinsPath;
  const std::vector<std::string> pins = parsePinnedKeys(readPinsFile(pinsPath), source);
  for (size_t server = 1; server < serverKeys.size(); ++server) {
    const std::string fingerprint = keyFingerprint(serverKeys[server]);
    // An empty list matches nothing, so a pins file of comments alone refuses the first follower.
    if (std::find(pins.begin(), pins.end(), fingerprint) == pins.end())
      throw ClientError("the key of " + serverName(server) + " (SHA-256 " + fingerprint + ") is not pinned in " +
                        source);
  }
}

}  // namespace posting::common
