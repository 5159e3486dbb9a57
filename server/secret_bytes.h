// Bytes of a client's secret that a server holds for a while (a key share,
// a proof share), wiped when they go.
#ifndef SERVER_SECRET_BYTES_H
#define SERVER_SECRET_BYTES_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace posting::server {

class SecretBytes {
 public:
  SecretBytes(const uint8_t *bytes, size_t n) : bytes_(bytes, bytes + n) {}
  ~SecretBytes() { wipe(); }
  SecretBytes(SecretBytes &&) = default;
  SecretBytes &operator=(SecretBytes &&other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  const std::vector<uint8_t> &bytes() const { return bytes_; }

 private:
  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::vector<uint8_t> bytes_;
};

}  // namespace posting::server

#endif
