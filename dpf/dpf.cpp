// Two-party distributed point function over a binary tree (one seed and one
// control bit per node, one correction word per level, a final data
// correction through a counter-mode keystream of the leaf seed).
//
// On the path to the index the two parties' control bits differ, so exactly
// one applies each correction; at the first level a point leaves the path the
// correction makes both parties' seeds and bits equal, and they stay equal.
//
// Generation never branches on, or indexes memory by, a bit of the index:
// children are chosen and corrections applied with masks, because the index
// is the client's secret row.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/block.h"
#include "internal/dpf_internal.h"
#include "internal/keystream.h"
#include "internal/prg_cipher.h"

namespace dpf {
namespace {


inline uint128_t fullMask(int bit) { return (uint128_t)0 - (uint128_t)(bit & 1); }

// a when bit is 0, b when bit is 1, without a branch.
inline uint128_t selectBlock(int bit, uint128_t a, uint128_t b) {
  return a ^ ((a ^ b) & fullMask(bit));
}
inline int selectBit(int bit, int a, int b) { return a ^ ((a ^ b) & -(bit & 1)); }

// dpfPRG of both parties' seeds: children[2b + c] is child c of party b's
// seed, its control bit in bit 0. There is no per-call padding reset: the
// PRG context never has padding enabled. On the AES instructions both run
// in one call, so their AES chains overlap; on EVP each is one cipher call
// of two blocks, as dpfPRG makes it (and prints its own failure line).
void expandBothParties(const PrgCipher &cipher, const uint128_t seeds[2], uint128_t children[4]) {
  if (cipher.onAesni()) {
    cipher.expandNodes(seeds, 2, 0, 0, children);
  } else {
    cipher.expandNodes(&seeds[0], 1, 0, 0, children);
    cipher.expandNodes(&seeds[1], 1, 0, 0, children + 2);
  }
}

void writeKey(uint8_t *key, int n, uint128_t root, int rootBit, const uint128_t *sCW,
              const int (*tCW)[2], const uint8_t *lastCW, int dataSize) {
  key[0] = (uint8_t)n;
  storeBlock(key + 1, root);
  key[17] = (uint8_t)rootBit;
  for (int j = 0; j < n; j++) {
    uint8_t *level = key + levelOffset(j);
    storeBlock(level, sCW[j]);
    level[16] = (uint8_t)tCW[j][0];
    level[17] = (uint8_t)tCW[j][1];
  }
  if (dataSize > 0) std::memcpy(key + DPF_KEY_BYTES(n, 0), lastCW, (size_t)dataSize);
}

}  // namespace

void genDPFFromSeeds(EVP_CIPHER_CTX *ctx, int domainSize, uint128_t index, int dataSize,
                     const uint8_t *data, uint128_t root0, uint128_t root1, uint8_t **k0,
                     uint8_t **k1) {
  const int n = domainSize;
  uint128_t sCW[DPF_MAX_LEVELS];
  int tCW[DPF_MAX_LEVELS][2];
  uint128_t seed[2] = {root0, root1};
  int t[2] = {0, 1};

  const PrgCipher cipher(ctx);
  for (int i = 1; i <= n; i++) {
    uint128_t s0[2], s1[2];
    int t0[2], t1[2];
    uint128_t children[4];
    expandBothParties(cipher, seed, children);
    for (int c = 0; c < 2; c++) {
      s0[c] = children[c] & ~(uint128_t)1;
      t0[c] = (int)(children[c] & 1);
      s1[c] = children[2 + c] & ~(uint128_t)1;
      t1[c] = (int)(children[2 + c] & 1);
    }
    const int keep = indexBit(index, n, i);
    // The lost child's seeds differ by the seed correction.
    const uint128_t cw = selectBlock(keep, s0[1], s0[0]) ^ selectBlock(keep, s1[1], s1[0]);
    const int cwLeft = t0[0] ^ t1[0] ^ keep ^ 1;
    const int cwRight = t0[1] ^ t1[1] ^ keep;
    const int cwKeep = selectBit(keep, cwLeft, cwRight);
    sCW[i - 1] = cw;
    tCW[i - 1][0] = cwLeft;
    tCW[i - 1][1] = cwRight;

    const uint128_t keep0 = selectBlock(keep, s0[0], s0[1]);
    const uint128_t keep1 = selectBlock(keep, s1[0], s1[1]);
    const int keepBit0 = selectBit(keep, t0[0], t0[1]);
    const int keepBit1 = selectBit(keep, t1[0], t1[1]);
    seed[0] = keep0 ^ (cw & fullMask(t[0]));
    seed[1] = keep1 ^ (cw & fullMask(t[1]));
    t[0] = keepBit0 ^ (cwKeep & t[0]);
    t[1] = keepBit1 ^ (cwKeep & t[1]);
  }

  std::vector<uint8_t> lastCW((size_t)dataSize), convert0((size_t)dataSize),
      convert1((size_t)dataSize);
  ctrKeystream(seed[0], convert0.data(), dataSize, "errors occured in init of dpf gen");
  ctrKeystream(seed[1], convert1.data(), dataSize, "errors occured in init of dpf gen");
  for (int m = 0; m < dataSize; m++) lastCW[m] = data[m] ^ convert0[m] ^ convert1[m];

  const size_t keyLen = (size_t)DPF_KEY_BYTES(n, dataSize);
  uint8_t *key0 = (uint8_t *)std::malloc(keyLen);
  uint8_t *key1 = (uint8_t *)std::malloc(keyLen);
  if (!key0 || !key1) {
    std::puts("Memory allocation failed");
    std::exit(1);
  }
  writeKey(key0, n, root0, 0, sCW, tCW, lastCW.data(), dataSize);
  writeKey(key1, n, root1, 1, sCW, tCW, lastCW.data(), dataSize);
  *k0 = key0;
  *k1 = key1;
}

}  // namespace dpf

using namespace dpf;

extern "C" {

void genDPF(EVP_CIPHER_CTX *ctx, int domainSize, uint128_t index, int dataSize,
            const uint8_t *data, uint8_t **k0, uint8_t **k1) {
  *k0 = nullptr;
  *k1 = nullptr;
  if (domainSize < 0 || domainSize > DPF_MAX_LEVELS) {
    std::printf("invalid dpf domain size %d (want 0 to 128)\n", domainSize);
    return;
  }
  if (dataSize < 0) {
    std::printf("invalid dpf data size %d\n", dataSize);
    return;
  }
  const uint128_t root0 = getRandomBlock();
  const uint128_t root1 = getRandomBlock();
  genDPFFromSeeds(ctx, domainSize, index, dataSize, data, root0, root1, k0, k1);
}

uint128_t evalDPF(EVP_CIPHER_CTX *ctx, const uint8_t *k, uint128_t x, int dataSize,
                  uint8_t *dataShare) {
  const int n = k[0];
  if (n > DPF_MAX_LEVELS) {
    std::puts("invalid dpf key");
    return 0;
  }
  uint128_t cwLeft[DPF_MAX_LEVELS], cwRight[DPF_MAX_LEVELS];
  for (int j = 0; j < n; j++) {
    cwLeft[j] = packedCorrection(k, j, 0);
    cwRight[j] = packedCorrection(k, j, 1);
  }
  uint128_t parent;
  const uint128_t node = PrgCipher(ctx).walkPath(packedRoot(k), cwLeft, cwRight, x, n, &parent);
  // With no level the seed is the root exactly as stored.
  const uint128_t seed = n > 0 ? leafSeed(node, parent, lastSeedCwBit(k, n)) : loadBlock(k + 1);
  const int t = (int)(node & 1);

  ctrKeystream(seed, dataShare, dataShareBytes(dataSize), "errors occured in init of dpf eval");
  const uint8_t *lastCW = k + DPF_KEY_BYTES(n, 0);
  const uint8_t mask = (uint8_t)-t;
  for (int m = 0; m < dataSize; m++) dataShare[m] ^= lastCW[m] & mask;
  return seed;
}

int checkDPFKey(const uint8_t *k, int keyLen, int levels, int dataSize) {
  if (!k || keyLen < DPF_KEY_BYTES(0, 0) || dataSize < 0) return 0;
  const int n = k[0];
  if (n > DPF_MAX_LEVELS || (levels != -1 && n != levels)) return 0;
  if ((long long)keyLen != (long long)DPF_KEY_BYTES(n, 0) + dataSize) return 0;
  if (k[17] > 1) return 0;
  for (int j = 0; j < n; j++) {
    const uint8_t *level = k + levelOffset(j);
    if (level[16] > 1 || level[17] > 1) return 0;
  }
  return 1;
}

}  // extern "C"
