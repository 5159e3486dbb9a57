// The PRG context's cipher for the batched kernels.
//
// The AES instructions can only replace the context when both encrypt under
// the same key, and EVP does not hand its key out. So the PRG key's schedule
// is expanded once per process, and each PrgCipher encrypts one check block
// through the context: a context that agrees with it on that block holds the
// system PRG key (a different key agrees with probability 2^-128).
#include "internal/prg_cipher.h"

#include <openssl/evp.h>

#include <cstring>

#include "internal/block.h"
#include "internal/cipher.h"

namespace dpf {
namespace {

constexpr int kEvpBatchNodes = 32;

struct PrgSchedule {
  AesRoundKeys keys;
  uint8_t checkBlock[16];  // AES of the zero block under the PRG key
  bool valid;              // false when the PRG key setting is malformed
  PrgSchedule() : valid(prgKey() != nullptr) {
    if (!valid) return;
    aesniExpandKey(prgKey(), &keys);
    const uint8_t zero[16] = {0};
    aesniEncryptBlocks(keys, zero, checkBlock, 1);
  }
};

const PrgSchedule &prgSchedule() {
  static const PrgSchedule schedule;
  return schedule;
}

bool holdsPrgKey(EVP_CIPHER_CTX *ctx) {
  if (!ctx || !prgSchedule().valid) return false;
  const uint8_t zero[16] = {0};
  uint8_t out[16];
  int outLen = 0;
  return EVP_EncryptUpdate(ctx, out, &outLen, zero, 16) == 1 && outLen == 16 &&
         std::memcmp(out, prgSchedule().checkBlock, 16) == 0;
}

inline uint128_t lowBitMask(uint128_t v) { return (uint128_t)0 - (v & 1); }

}  // namespace

PrgCipher::PrgCipher(EVP_CIPHER_CTX *ctx) : ctx_(ctx) {
  if (aesniEnabled() && holdsPrgKey(ctx)) keys_ = &prgSchedule().keys;
}

void PrgCipher::encrypt(const uint8_t *in, uint8_t *out, int numBlocks) const {
  if (numBlocks <= 0) return;
  if (keys_)
    aesniEncryptBlocks(*keys_, in, out, numBlocks);
  else
    encryptBlocks(ctx_, in, out, numBlocks);
}

void PrgCipher::expandNodes(const uint128_t *parents, int num, uint128_t cwLeft,
                            uint128_t cwRight, uint128_t *children) const {
  if (keys_) {
    aesniExpandNodes(*keys_, parents, num, cwLeft, cwRight, children);
    return;
  }
  uint128_t in[2 * kEvpBatchNodes], out[2 * kEvpBatchNodes];
  for (int first = 0; first < num; first += kEvpBatchNodes) {
    const int count = num - first < kEvpBatchNodes ? num - first : kEvpBatchNodes;
    for (int j = 0; j < count; j++) {
      in[2 * j] = parents[first + j] & ~(uint128_t)1;
      in[2 * j + 1] = in[2 * j] | 1;
    }
    std::memset(out, 0, sizeof out);
    encryptBlocks(ctx_, (const uint8_t *)in, (uint8_t *)out, 2 * count);
    for (int j = 0; j < count; j++) {
      const uint128_t mask = lowBitMask(parents[first + j]);
      children[2 * (first + j)] = out[2 * j] ^ in[2 * j] ^ (cwLeft & mask);
      children[2 * (first + j) + 1] = out[2 * j + 1] ^ in[2 * j + 1] ^ (cwRight & mask);
    }
  }
}

uint128_t PrgCipher::walkPath(uint128_t root, const uint128_t *cwLeft, const uint128_t *cwRight,
                             uint128_t x, int n, uint128_t *parent) const {
  if (keys_) return aesniWalkPath(*keys_, root, cwLeft, cwRight, x, n, parent);
  uint128_t node = root;
  *parent = root;
  for (int i = 1; i <= n; i++) {
    uint128_t children[2];
    expandNodes(&node, 1, cwLeft[i - 1], cwRight[i - 1], children);
    const uint128_t right = lowBitMask(indexBit(x, n, i));
    *parent = node;
    node = children[0] ^ ((children[0] ^ children[1]) & right);
  }
  return node;
}

void PrgCipher::genPath(uint128_t nodes[2], uint128_t index, int n, uint128_t *sCW,
                        int (*tCW)[2]) const {
  if (keys_) return aesniGenPath(*keys_, nodes, index, n, sCW, tCW);
  for (int i = 1; i <= n; i++) {
    // c[2b + side]: child `side` of party b's node, its control bit in bit 0.
    uint128_t c[4];
    expandNodes(&nodes[0], 1, 0, 0, c);
    expandNodes(&nodes[1], 1, 0, 0, c + 2);
    const uint128_t keep = lowBitMask(indexBit(index, n, i)), keepBit = keep & 1;
    const uint128_t sides0 = c[0] ^ c[1], sides1 = c[2] ^ c[3];
    const uint128_t kept0 = c[0] ^ (sides0 & keep), kept1 = c[2] ^ (sides1 & keep);
    // The lost children differ by the seed correction.
    const uint128_t seedCw = ((kept0 ^ sides0) ^ (kept1 ^ sides1)) & ~(uint128_t)1;
    const uint128_t cwLeft = ((c[0] ^ c[2]) & 1) ^ keepBit ^ 1;
    const uint128_t cwRight = ((c[1] ^ c[3]) & 1) ^ keepBit;
    const uint128_t applied = seedCw | (cwLeft ^ ((cwLeft ^ cwRight) & keepBit));
    nodes[0] = kept0 ^ (applied & lowBitMask(nodes[0]));
    nodes[1] = kept1 ^ (applied & lowBitMask(nodes[1]));
    sCW[i - 1] = seedCw;
    tCW[i - 1][0] = (int)cwLeft;
    tCW[i - 1][1] = (int)cwRight;
  }
}

}  // namespace dpf
