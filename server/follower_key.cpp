#include "follower_key.h"

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "posting/common/rsa_key.h"

namespace posting::server {

namespace {

constexpr const char *kNewKeyFile = "follower.key.new";

// Wipes the text of a private key when it goes out of scope.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(&text[0], text.size()); }
};

// The whole content of the key file into pem; false when there is none.
bool readKept(const StateFolder &folder, const std::string &source, WipedText &pem) {
  const common::SocketFd file = folder.openFile(kFollowerKeyFile);
  if (file.get() < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error("cannot read " + source);
    if (got == 0) break;
    pem.text.append(buffer, static_cast<size_t>(got));
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  return true;
}

common::PkeyPtr keyFromPem(const std::string &pem, const std::string &source) {
  const common::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  common::PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA"))
    throw std::runtime_error(source + " holds no RSA private key: " + common::takeOpenSslErrors("not RSA"));
  return key;
}

void pemOf(EVP_PKEY *key, std::string &pem) {
  const common::BioPtr bio(BIO_new(BIO_s_secmem()));
  char *data = nullptr;
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot encode the follower's key: " + common::takeOpenSslErrors("PEM failed"));
  const long length = BIO_get_mem_data(bio.get(), &data);
  pem.assign(data, static_cast<size_t>(length));
}

// Makes a key into the folder, written and synced under a new name first;
// false when another process made one meanwhile.
bool madeInto(const StateFolder &folder, const std::string &source, common::PkeyPtr &key) {
  WipedText pem;
  key = common::generateRsaKeyPair();
  pemOf(key.get(), pem.text);
  const common::SocketFd file = folder.createFile(kNewKeyFile);
  if (!writeSynced(file.get(), pem.text.data(), pem.text.size(), 0))
    throw std::runtime_error("cannot write " + source + ": " + std::strerror(errno));
  return folder.publish(kNewKeyFile, kFollowerKeyFile);
}

}  // namespace

common::PkeyPtr followerKey(const StateFolder &folder) {
  const std::string source = folder.path() + "/" + kFollowerKeyFile;
  WipedText pem;
  if (!readKept(folder, source, pem)) {
    common::PkeyPtr made;
    if (madeInto(folder, source, made)) return made;
    // Another process made it meanwhile: its key is the follower's.
    if (!readKept(folder, source, pem)) throw std::runtime_error(source + " went away as it was made");
  }
  return keyFromPem(pem.text, source);
}

}  // namespace posting::server
