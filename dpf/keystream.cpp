#include "internal/keystream.h"

#include <cstdio>
#include <cstring>

#include "internal/aesni.h"
#include "internal/block.h"

namespace dpf {

void KeystreamWriter::write(const uint128_t *seeds, int num, uint8_t *out, int len) {
  if (len <= 0 || num <= 0) return;
  if (aesniEnabled()) {
    aesniCtrKeystreams(seeds, num, out, len);
    return;
  }
  std::memset(out, 0, (size_t)num * (size_t)len);
  if (!ctx_ && !creationFailed_) {
    ctx_.reset(EVP_CIPHER_CTX_new());
    creationFailed_ = !ctx_;
    if (creationFailed_) std::puts("errors occured in creating context");
  }
  if (!ctx_) return;
  const uint8_t zeroCounter[16] = {0};
  for (int i = 0; i < num; i++) {
    uint8_t key[16];
    storeBlock(key, seeds[i]);
    // Keying with the zero counter block restarts the stream at block 0.
    if (EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ctr(), nullptr, key, zeroCounter) != 1)
      std::puts(initMessage_);
    uint8_t *stream = out + (size_t)i * (size_t)len;
    int outLen = 0;
    // Counter mode encrypts the zeros in place: the output is the keystream.
    if (EVP_EncryptUpdate(ctx_.get(), stream, &outLen, stream, len) != 1)
      std::puts("errors occured in encrypt");
  }
}

void ctrKeystream(uint128_t seed, uint8_t *out, int len, const char *initMessage) {
  KeystreamWriter(initMessage).write(&seed, 1, out, len);
}

}  // namespace dpf
