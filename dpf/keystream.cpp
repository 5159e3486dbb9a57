#include "internal/keystream.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "internal/aesni.h"
#include "internal/block.h"
#include "internal/cipher.h"
#include "internal/failed_steps.h"

namespace dpf {
namespace {

// Counter blocks per cipher call of the EVP path.
constexpr int kEvpBlocks = 32;

// The first len bytes of the keystream of the key that c holds (ECB, no
// padding): the encryptions of counter blocks 0, 1, 2, ... Made from ECB
// rather than OpenSSL's counter mode, which without the AES instructions
// schedules the key and encrypts short streams with lookup tables indexed
// by key and data; its ECB code has table-free forms (SSSE3). A failed call
// prints "errors occured in encrypt" and leaves the rest of out as it was.
void ecbCounterKeystream(EVP_CIPHER_CTX *c, uint8_t *out, int len) {
  uint8_t counters[16 * kEvpBlocks], stream[16 * kEvpBlocks];
  uint64_t block = 0;
  for (int pos = 0; pos < len; pos += 16 * kEvpBlocks) {
    const int bytes = len - pos < 16 * kEvpBlocks ? len - pos : 16 * kEvpBlocks;
    const int blocks = (bytes + 15) / 16;
    // Counter block m, big-endian: bytes 8..15 hold m.
    for (int j = 0; j < blocks; j++) storeBlock(counters + 16 * j, makeBlock(__builtin_bswap64(block++), 0));
    if (!encryptBlocks(c, counters, stream, blocks)) break;
    std::memcpy(out + pos, stream, (size_t)bytes);
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

}  // namespace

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
    if (creationFailed_) {
      std::puts("errors occured in creating context");
    } else if (EVP_EncryptInit_ex(ctx_.get(), EVP_aes_128_ecb(), nullptr, nullptr, nullptr) == 1) {
      EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    }
  }
  if (!ctx_) {
    noteFailedStep();
    return;
  }
  for (int i = 0; i < num; i++) {
    uint8_t key[16];
    storeBlock(key, seeds[i]);
    // Only the key changes: the cipher and the padding setting stay. A key
    // that does not take leaves its stream zero, not one under the key
    // before.
    const bool keyed = EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!keyed) {
      std::puts(initMessage_);
      noteFailedStep();
      continue;
    }
    ecbCounterKeystream(ctx_.get(), out + (size_t)i * (size_t)len, len);
  }
}

void ctrKeystream(uint128_t seed, uint8_t *out, int len, const char *initMessage) {
  KeystreamWriter(initMessage).write(&seed, 1, out, len);
}

}  // namespace dpf
