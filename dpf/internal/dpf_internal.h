// Key generation from given root seeds, for known-answer tests (genDPF draws
// its two root seeds from getRandomBlock and then calls this), and the key
// fields in the form the batched kernels take them.
#ifndef DPF_INTERNAL_DPF_INTERNAL_H
#define DPF_INTERNAL_DPF_INTERNAL_H

#include <memory>

#include "dpf.h"
#include "internal/block.h"

namespace dpf {

// Offset of level j's correction word (16-byte seed correction, left and
// right bit corrections) in a key.
inline int levelOffset(int j) { return 18 + 18 * j; }

// The batched kernels hold a tree node as one block: the seed in bits
// 1..127 and the control bit in bit 0 (the expansion ignores a seed's bit 0).

// Key k's root node.
inline uint128_t packedRoot(const uint8_t *k) {
  return (loadBlock(k + 1) & ~(uint128_t)1) | (k[17] & 1);
}

// Level j's corrections for the left (side 0) or right (side 1) child: the
// seed correction with bit 0 replaced by bit 0 of the bit correction.
inline uint128_t packedCorrection(const uint8_t *k, int j, int side) {
  const uint8_t *level = k + levelOffset(j);
  return (loadBlock(level) & ~(uint128_t)1) | (level[16 + side] & 1);
}

// Bit 0 of key k's last seed correction (n >= 1 levels; 0 in genDPF's keys).
inline uint128_t lastSeedCwBit(const uint8_t *k, int n) {
  return loadBlock(k + levelOffset(n - 1)) & 1;
}

// The seed evalDPF returns for leaf node `leaf` below node `parent`: bit 0
// is bit 0 of the last seed correction where the parent's bit applied it.
inline uint128_t leafSeed(uint128_t leaf, uint128_t parent, uint128_t lastSeedCwBit) {
  return (leaf & ~(uint128_t)1) | (lastSeedCwBit & parent);
}

// The leaves of one key over runs of rows: the seed evalDPF returns at each
// row and the row's final control bit (0 or 1), which decides whether the
// data correction applies. Runs taken in increasing order share the upper
// part of their paths, as in evalDPFRange.
class LeafRange {
 public:
  // A key whose level count exceeds 128 prints "invalid dpf key" and gives
  // no leaves (valid() is false). Runs are at most maxRows rows. ctx and k
  // must outlive this object; one thread at a time.
  LeafRange(EVP_CIPHER_CTX *ctx, const uint8_t *k, int maxRows);
  ~LeafRange();
  bool valid() const { return evaluator_ != nullptr; }

  // seedsOut[x - lo] and bitsOut[x - lo] for lo <= x < hi (hi - lo at most
  // maxRows); writes nothing unless valid() and 0 <= lo < hi.
  void leaves(int lo, int hi, uint128_t *seedsOut, uint8_t *bitsOut);

 private:
  struct Evaluator;
  std::unique_ptr<Evaluator> evaluator_;
};

// The seed and final control bit of key k at point x, as evalDPF finds them
// (free of branches and memory indices on the bits of x).
uint128_t evalLeaf(EVP_CIPHER_CTX *ctx, const uint8_t *k, uint128_t x, int *bit);

// domainSize must be 0..128 and dataSize >= 0 (genDPF checks both). Both
// keys are left NULL when a cipher step fails.
void genDPFFromSeeds(EVP_CIPHER_CTX *ctx, int domainSize, uint128_t index, int dataSize,
                     const uint8_t *data, uint128_t root0, uint128_t root1, uint8_t **k0,
                     uint8_t **k1);

}  // namespace dpf

#endif
