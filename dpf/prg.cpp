// The random-block source, the DPF's length-doubling generator and the
// seed-derived PRF, all AES-128 through OpenSSL's EVP interface.
//
// dpfPRG(x) = (AES(u0) ^ u0, AES(u1) ^ u1) with u0 = x with bit 0 cleared and
// u1 = u0 | 1: a fixed-key, correlation-robust construction, so the AES key
// (the PRG key) is public and identical for all parties.
#include <cstdio>
#include <cstring>

#include <openssl/rand.h>

#include "internal/block.h"
#include "internal/cipher.h"
#include "internal/constant_time.h"
#include "internal/random_source.h"

namespace dpf {

bool encryptBlocks(EVP_CIPHER_CTX *c, const uint8_t *in, uint8_t *out, int numBlocks) {
  int outLen = 0;
  // A missing context (its creation failed) counts as a failed encryption:
  // the message is printed and the caller's output keeps what it held.
  if (!c || EVP_EncryptUpdate(c, out, &outLen, in, numBlocks * 16) != 1) {
    std::puts("errors occured in encrypt");
    return false;
  }
  return true;
}

namespace {

// Process-wide state of getRandomBlock, set up on first use. Deliberately
// unguarded: callers serialise every use of the random-block source.
struct RandomSource {
  unsigned char *randKey = nullptr;
  EVP_CIPHER_CTX *randCtx = nullptr;
  uint128_t counter = 0;
  bool seeded = false;

  // Returns false while no seeded key exists. A failed RAND_bytes leaves the
  // source unseeded, so that no block is ever made under a predictable key;
  // the next call tries again.
  bool setUp() {
    if (seeded) return true;
    if (!randKey) randKey = new unsigned char[16]();
    if (!randCtx) {
      randCtx = EVP_CIPHER_CTX_new();
      if (!randCtx) {
        std::puts("errors occured in creating context");
        return false;
      }
    }
    if (RAND_bytes(randKey, 16) != 1) {
      std::puts("failed to seed randomness");
      return false;
    }
    if (EVP_EncryptInit_ex(randCtx, EVP_aes_128_ecb(), nullptr, randKey, nullptr) != 1)
      std::puts("errors occured in randomness init");
    EVP_CIPHER_CTX_set_padding(randCtx, 0);
    seeded = true;
    return true;
  }

  uint128_t next() {
    uint8_t in[16], out[16] = {0};
    storeBlock(in, counter);
    int outLen = 0;
    if (!setUp() || EVP_EncryptUpdate(randCtx, out, &outLen, in, 16) != 1)
      std::puts("errors occured in generating randomness");
    counter++;  // advances whether or not the encryption worked
    return loadBlock(out);
  }
};

RandomSource randomSource;

}  // namespace

const unsigned char *randomSourceKey() {
  randomSource.setUp();
  return randomSource.randKey;
}
uint128_t randomSourceCounter() { return randomSource.counter; }
void setRandomSourceCounter(uint128_t counter) { randomSource.counter = counter; }
}  // namespace dpf

using namespace dpf;

extern "C" {

uint128_t getRandomBlock(void) { return randomSource.next(); }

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
