// The DPF's length-doubling generator and the seed-derived PRF, both AES-128
// through OpenSSL's EVP interface.
//
// dpfPRG(x) = (AES(u0) ^ u0, AES(u1) ^ u1) with u0 = x with bit 0 cleared and
// u1 = u0 | 1: a fixed-key, correlation-robust construction, so the AES key
// (the PRG key) is public and identical for all parties.
#include <cstdio>
#include <cstring>

#include "internal/block.h"
#include "internal/cipher.h"
#include "internal/constant_time.h"
#include "internal/failed_steps.h"

namespace dpf {

bool encryptBlocks(EVP_CIPHER_CTX *c, const uint8_t *in, uint8_t *out, int numBlocks) {
  int outLen = 0;
  // A missing context (its creation failed) counts as a failed encryption:
  // the message is printed, the step counted as failed, and the caller's
  // output keeps what it held.
  if (!c || EVP_EncryptUpdate(c, out, &outLen, in, numBlocks * 16) != 1) {
    std::puts("errors occured in encrypt");
    noteFailedStep();
    return false;
  }
  return true;
}

}  // namespace dpf

using namespace dpf;

extern "C" {

void dpfPRG(EVP_CIPHER_CTX *ctx, uint128_t input, uint128_t *output1, uint128_t *output2,
            int *bit1, int *bit2) {
  const uint128_t u0 = input & ~(uint128_t)1;
  uint8_t in[32], out[32] = {0};
  storeBlock(in, u0);
  storeBlock(in + 16, u0 | 1);
  if (ctx) EVP_CIPHER_CTX_set_padding(ctx, 0);
  encryptBlocks(ctx, in, out, 2);
  const uint128_t s0 = loadBlock(out) ^ u0;
  const uint128_t s1 = loadBlock(out + 16) ^ (u0 | 1);
  *bit1 = (int)(s0 & 1);
  *bit2 = (int)(s1 & 1);
  *output1 = s0 & ~(uint128_t)1;
  *output2 = s1 & ~(uint128_t)1;
}

void PRF(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int count, uint128_t *output) {
  uint32_t w[4];
  std::memcpy(w, &seed, sizeof w);
  w[0] ^= (uint32_t)count;
  w[1] ^= (uint32_t)layer;
  uint128_t result;
  uint32_t tries = 0;
  for (;;) {
    // The XOR accumulates: try k uses w2 ^ (0 ^ 1 ^ ... ^ k).
    w[2] ^= tries;
    uint8_t in[16], out[16] = {0};
    std::memcpy(in, w, sizeof in);
    encryptBlocks(ctx, in, out, 1);
    tries++;
    result = loadBlock(out) ^ loadBlock(in);
    // The client's weight has its secret row as count: the acceptance test
    // is formed with masks, and only its outcome, a rejection of
    // probability 159/2^128, steers the loop.
    const uint64_t accepted = (uint64_t)(constantTimeLessMask(result, kP) & 1) |
                              constantTimeIsZero((uint32_t)count + 1);
    if (dpfDeclassify(accepted)) break;
  }
  *output = result;
}

}  // extern "C"
