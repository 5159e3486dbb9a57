// SHA-256 of byte strings, whole (digest_message) or fed in pieces.
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "internal/streaming_digest.h"

namespace dpf {

StreamingDigest::StreamingDigest() : md_(EVP_MD_CTX_new()) {
  if (!md_) {
    std::puts("digest error");
    return;
  }
  if (EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) std::puts("digest error");
}

void StreamingDigest::update(const void *bytes, size_t len) {
  if (!md_ || updateFailed_) return;
  if (EVP_DigestUpdate(md_.get(), bytes, len) != 1) {
    std::puts("digest error");
    updateFailed_ = true;
  }
}

uint8_t *StreamingDigest::finish() {
  // Without a context there is nothing to finish: the caller gets null.
  if (!md_) return nullptr;
  const int size = EVP_MD_size(EVP_sha256());
  uint8_t *digest = (uint8_t *)OPENSSL_malloc(size);
  if (!digest) {
    std::puts("digest error");
    return nullptr;
  }
  std::memset(digest, 0, size);  // a failed finish leaves zeros, not heap garbage
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1) std::puts("digest error");
  return digest;
}

}  // namespace dpf

extern "C" void digest_message(const unsigned char *message, size_t message_len,
                               unsigned char **digest, unsigned int *digest_len) {
  dpf::StreamingDigest hash;
  hash.update(message, message_len);
  *digest = hash.finish();
  *digest_len = *digest ? DPF_DIGEST_BYTES : 0;
}
