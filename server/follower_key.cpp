#include "follower_key.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "rsa_key.h"

namespace devserver {

namespace {

// Wipes the text of a private key when it goes out of scope.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(&text[0], text.size()); }
};

client::PkeyPtr keyFromPem(const std::string &pem, const std::string &source) {
  const client::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  client::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
    throw std::runtime_error(source + " holds no RSA private key: " + client::takeOpenSslErrors("not RSA"));
  return key;
}

void pemOf(EVP_PKEY *key, std::string &pem) {
  const client::BioPtr bio(BIO_new(BIO_s_secmem()));
  char *data = nullptr;
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot encode the follower's key: " + client::takeOpenSslErrors("PEM failed"));
  const long length = BIO_get_mem_data(bio.get(), &data);
  pem.assign(data, static_cast<size_t>(length));
}

}  // namespace

client::PkeyPtr followerKey(const StateFolder &folder) {
  const std::string source = folder.path() + "/" + kFollowerKeyFile;
  WipedText pem;
  std::optional<std::string> kept = folder.read(kFollowerKeyFile);
  if (!kept) {
    client::PkeyPtr made = client::generateRsaKeyPair();
    pemOf(made.get(), pem.text);
    if (folder.create(kFollowerKeyFile, pem.text)) return made;
    // Another process made it meanwhile: its key is the follower's.
    kept = folder.read(kFollowerKeyFile);
    if (!kept) throw std::runtime_error(source + " went away as it was made");
  }
  pem.text.swap(*kept);
  return keyFromPem(pem.text, source);
}

}  // namespace devserver
