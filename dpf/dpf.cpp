// Two-party distributed point function over a binary tree (one seed and one
// control bit per node, one correction word per level, a final data
// correction through a counter-mode keystream of the leaf seed).
//
// On the path to the index the two parties' control bits differ, so exactly
// one applies each correction; at the first level a point leaves the path the
// correction makes both parties' seeds and bits equal, and they stay equal.
//
// Generation and evaluation never branch on, or index memory by, a bit of
// the index or the point: children are chosen and corrections applied with
// masks (in PrgCipher's walks), because the index is the client's secret row.
//
// A key pair is made only when every step on the way worked: a root seed
// the random source could not draw, or a cipher call that failed, would
// leave values any server can recompute, and so the other key and the row.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/block.h"
#include "internal/dpf_internal.h"
#include "internal/failed_steps.h"
#include "internal/keystream.h"
#include "internal/prg_cipher.h"

namespace dpf {
namespace {

// The parts of a key that differ between the parties: the root and its bit.
void writeRoot(uint8_t *key, uint128_t root, int rootBit) {
  storeBlock(key + 1, root);
  key[17] = (uint8_t)rootBit;
}

// Everything but the root: the level count, the correction words and the
// data correction, which both parties' keys share.
void writeShared(uint8_t *key, int n, const uint128_t *sCW, const int (*tCW)[2], const uint8_t *lastCW,
                 int dataSize) {
  key[0] = (uint8_t)n;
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
  *k0 = nullptr;
  *k1 = nullptr;
  const FailedStepWatch watch;
  const int n = domainSize;
  uint128_t sCW[DPF_MAX_LEVELS];
  int tCW[DPF_MAX_LEVELS][2];
  // Party b's node on the path: its seed in bits 1..127, its control bit
  // (0 for party 0, 1 for party 1 at the root) in bit 0.
  uint128_t nodes[2] = {(root0 & ~(uint128_t)1), (root1 & ~(uint128_t)1) | 1};
  PrgCipher(ctx).genPath(nodes, index, n, sCW, tCW);
  // With no level the final seeds are the roots as drawn.
  uint128_t seed[2] = {n > 0 ? nodes[0] & ~(uint128_t)1 : root0, n > 0 ? nodes[1] & ~(uint128_t)1 : root1};
  OPENSSL_cleanse(nodes, sizeof nodes);

  // Both keystreams in one call, side by side (bytes m and dataSize + m),
  // and the data correction after them.
  std::vector<uint8_t> buffer(3 * (size_t)dataSize);
  uint8_t *lastCW = buffer.data() + 2 * (size_t)dataSize;
  KeystreamWriter("errors occured in init of dpf gen").write(seed, 2, buffer.data(), dataSize);
  OPENSSL_cleanse(seed, sizeof seed);
  for (int m = 0; m < dataSize; m++) lastCW[m] = data[m] ^ buffer[m] ^ buffer[(size_t)dataSize + m];
  OPENSSL_cleanse(buffer.data(), 2 * (size_t)dataSize);
  if (watch.anyFailed()) {
    // What the failure left: corrections any server could recompute.
    OPENSSL_cleanse(sCW, sizeof sCW);
    OPENSSL_cleanse(lastCW, (size_t)dataSize);
    return;
  }

  const size_t keyLen = (size_t)DPF_KEY_BYTES(n, dataSize);
  uint8_t *key0 = (uint8_t *)std::malloc(keyLen);
  uint8_t *key1 = (uint8_t *)std::malloc(keyLen);
  if (!key0 || !key1) {
    std::puts("Memory allocation failed");
    std::exit(1);
  }
  writeShared(key0, n, sCW, tCW, lastCW, dataSize);
  std::memcpy(key1, key0, keyLen);
  writeRoot(key0, root0, 0);
  writeRoot(key1, root1, 1);
  *k0 = key0;
  *k1 = key1;
}

uint128_t evalLeaf(EVP_CIPHER_CTX *ctx, const uint8_t *k, uint128_t x, int *bit) {
  const int n = k[0];
  uint128_t cwLeft[DPF_MAX_LEVELS], cwRight[DPF_MAX_LEVELS];
  for (int j = 0; j < n; j++) {
    cwLeft[j] = packedCorrection(k, j, 0);
    cwRight[j] = packedCorrection(k, j, 1);
  }
  uint128_t parent;
  const uint128_t node = PrgCipher(ctx).walkPath(packedRoot(k), cwLeft, cwRight, x, n, &parent);
  *bit = (int)(node & 1);
  // With no level the seed is the root exactly as stored.
  return n > 0 ? leafSeed(node, parent, lastSeedCwBit(k, n)) : loadBlock(k + 1);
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
  const FailedStepWatch watch;
  uint128_t roots[2];
  roots[0] = getRandomBlock();
  roots[1] = getRandomBlock();
  if (!watch.anyFailed()) genDPFFromSeeds(ctx, domainSize, index, dataSize, data, roots[0], roots[1], k0, k1);
  OPENSSL_cleanse(roots, sizeof roots);
}

uint128_t evalDPF(EVP_CIPHER_CTX *ctx, const uint8_t *k, uint128_t x, int dataSize,
                  uint8_t *dataShare) {
  const int n = k[0];
  if (n > DPF_MAX_LEVELS) {
    std::puts("invalid dpf key");
    return 0;
  }
  int t;
  const uint128_t seed = evalLeaf(ctx, k, x, &t);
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
