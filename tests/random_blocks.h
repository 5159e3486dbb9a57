// The blocks getRandomBlock will hand out next, computed as someone who sees
// the source's memory would: from the key its next batch is made under.
#ifndef DPF_TESTS_RANDOM_BLOCKS_H
#define DPF_TESTS_RANDOM_BLOCKS_H

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "internal/cipher.h"
#include "internal/random_source.h"

namespace testing_support {

constexpr int kRandomBatchBlocks = 32;

// AES-128 under key of the counter blocks 0 .. kRandomBatchBlocks - 1.
inline std::vector<uint128_t> randomBatchUnder(const uint8_t key[16]) {
  uint8_t in[16 * kRandomBatchBlocks] = {}, out[sizeof in];
  for (int i = 0; i < kRandomBatchBlocks; i++) in[16 * i] = (uint8_t)i;
  dpf::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  EXPECT_EQ(EVP_EncryptUpdate(c.get(), out, &len, in, sizeof in), 1);
  std::vector<uint128_t> blocks(kRandomBatchBlocks);
  std::memcpy(blocks.data(), out, sizeof out);
  return blocks;
}

// Hands out what the current batch still holds, then returns the key of the
// next batch: the next kRandomBatchBlocks - 1 draws are its blocks 1 on.
inline dpf::RandomSourceView drainRandomBatch() {
  getRandomBlock();  // seeds the source
  const int buffered = dpf::randomSourceView().buffered;
  for (int i = 0; i < buffered; i++) getRandomBlock();
  return dpf::randomSourceView();
}

}  // namespace testing_support

#endif
