// SHA-256 of a byte string into a buffer allocated for the caller.
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "internal/cipher.h"

extern "C" void digest_message(const unsigned char *message, size_t message_len,
                               unsigned char **digest, unsigned int *digest_len) {
  *digest = nullptr;
  *digest_len = 0;
  dpf::MdCtxPtr mdctx(EVP_MD_CTX_new());
  if (!mdctx) {
    // No context to go on with: the caller gets a null digest.
    std::puts("digest error");
    return;
  }
  if (EVP_DigestInit_ex(mdctx.get(), EVP_sha256(), nullptr) != 1) std::puts("digest error");
  if (EVP_DigestUpdate(mdctx.get(), message, message_len) != 1) std::puts("digest error");
  const int size = EVP_MD_size(EVP_sha256());
  *digest = (unsigned char *)OPENSSL_malloc(size);
  if (!*digest) {
    std::puts("digest error");
    return;
  }
  std::memset(*digest, 0, size);  // a failed finish leaves zeros, not heap garbage
  if (EVP_DigestFinal_ex(mdctx.get(), *digest, digest_len) != 1) std::puts("digest error");
}
