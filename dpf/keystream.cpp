#include "internal/keystream.h"

#include <cstdio>
#include <cstring>

#include "internal/block.h"
#include "internal/cipher.h"

namespace dpf {

void ctrKeystream(uint128_t seed, uint8_t *out, int len, const char *initMessage) {
  if (len <= 0) return;
  std::memset(out, 0, (size_t)len);
  CipherCtxPtr c(EVP_CIPHER_CTX_new());
  if (!c) {
    std::puts("errors occured in creating context");
    return;
  }
  uint8_t key[16];
  storeBlock(key, seed);
  const uint8_t zeroCounter[16] = {0};
  if (EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key, zeroCounter) != 1)
    std::puts(initMessage);
  int outLen = 0;
  // Counter mode encrypts the zeros in place: the output is the keystream.
  if (EVP_EncryptUpdate(c.get(), out, &outLen, out, len) != 1)
    std::puts("errors occured in encrypt");
}

}  // namespace dpf
