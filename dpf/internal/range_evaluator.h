// One DPF key evaluated at every row of a range, for the servers.
//
// The rows of a range share the upper part of their tree paths. The leaves
// are taken in chunks of 2^kChunkLevels: the path from the root down to the
// current chunk's subtree is kept, and moving to the next chunk recomputes
// only the levels below the highest chunk-number bit that changed, so the
// levels above row bit 30 (all zero) are walked once per call. Inside a
// chunk the subtree is expanded breadth-first, one cipher call per level
// for all the nodes that lead to rows of the range; on a vector tier the
// last level goes straight to the leaves' seeds, bits and 16-byte shares.
//
// A node keeps its seed in bits 1..127 and its control bit in bit 0 (the
// expansion ignores a seed's bit 0), so a level's correction is one masked
// XOR of a 128-bit word. Row numbers are public, so unlike evalDPF this
// code may branch on them.
#ifndef DPF_INTERNAL_RANGE_EVALUATOR_H
#define DPF_INTERNAL_RANGE_EVALUATOR_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/block.h"
#include "internal/dpf_internal.h"
#include "internal/keystream.h"
#include "internal/prg_cipher.h"

namespace dpf {

// 1024 leaves: half the narrow top levels per row of 512 (seeds alone
// measured 10-13 % faster on the vector tiers); two node buffers of 16 KiB.
constexpr int kChunkLevels = 10;
// Rows carry 31 bits: above bit 30 every row's path takes the left child.
constexpr int kRowBits = 31;

inline uint128_t lowBit(uint128_t v) { return v & 1; }

// Where the data shares of the row `rows` rows on begin; none without shares.
inline uint8_t *sharesAfter(uint8_t *sharesOut, long long rows, int shareBytes) {
  return sharesOut ? sharesOut + (size_t)rows * (size_t)shareBytes : nullptr;
}

// Where the control bits of the row `rows` rows on begin; none without bits.
inline uint8_t *bitsAfter(uint8_t *bitsOut, long long rows) {
  return bitsOut ? bitsOut + rows : nullptr;
}

class RangeEvaluator {
 public:
  RangeEvaluator(EVP_CIPHER_CTX *ctx, const uint8_t *k, int dataSize, int maxRows)
      : cipher_(ctx),
        keystream_("errors occured in init of dpf eval"),
        n_(k[0]),
        chunkLevels_(std::min(kChunkLevels, n_)),
        pathLevels_(n_ - chunkLevels_),
        dataSize_(std::max(dataSize, 0)),
        shareBytes_(dataShareBytes(dataSize)),
        rawRoot_(loadBlock(k + 1)),
        rootBit_(k[17] & 1),
        correction_((size_t)shareBytes_ / 8, 0) {
    if (dataSize_ > 0) std::memcpy(correction_.data(), k + DPF_KEY_BYTES(n_, 0), (size_t)dataSize_);
    for (int j = 0; j < n_; j++) {
      cwLeft_[j] = packedCorrection(k, j, 0);
      cwRight_[j] = packedCorrection(k, j, 1);
    }
    lastSeedCwBit_ = n_ > 0 ? lastSeedCwBit(k, n_) : 0;
    path_[0] = packedRoot(k);
    // Per level no more nodes than rows, plus the partial pairs at both ends.
    capacity_ = std::min(1 << chunkLevels_, maxRows + 3);
    nodes_.reset(new uint128_t[2 * (size_t)capacity_]);
  }

  // bitsOut, when not null, receives each row's final control bit (0 or 1).
  void run(int lo, int hi, uint128_t *seedsOut, uint8_t *sharesOut, uint8_t *bitsOut) {
    if (n_ == 0) return rootEverywhere(hi - lo, seedsOut, sharesOut, bitsOut);
    if (n_ >= kRowBits) return evalLeaves(lo, hi, seedsOut, sharesOut, bitsOut);
    // Fewer levels than row bits: row x is leaf x mod 2^n, so the range is
    // cut where it wraps.
    const long long leaves = 1LL << n_;
    for (long long row = lo; row < hi;) {
      const long long end = std::min<long long>(hi, (row / leaves + 1) * leaves);
      evalLeaves((int)(row % leaves), (int)(end - row + row % leaves), seedsOut + (row - lo),
                 sharesAfter(sharesOut, row - lo, shareBytes_), bitsAfter(bitsOut, row - lo));
      row = end;
    }
  }

 private:
  // Leaves [first, end) of the tree into consecutive outputs.
  void evalLeaves(int first, int end, uint128_t *seedsOut, uint8_t *sharesOut, uint8_t *bitsOut) {
    for (int leaf = first; leaf < end;) {
      const int chunk = leaf >> chunkLevels_;
      const int chunkStart = chunk << chunkLevels_;
      const int stop = (int)std::min<long long>(end, (long long)chunkStart + (1LL << chunkLevels_));
      followPath(chunk);
      expandChunk(leaf - chunkStart, stop - chunkStart, seedsOut + (leaf - first),
                  sharesAfter(sharesOut, leaf - first, shareBytes_), bitsAfter(bitsOut, leaf - first));
      leaf = stop;
    }
  }

  // Brings path_[1..pathLevels_] to the nodes above chunk; level i takes
  // bit pathLevels_ - i of the chunk number.
  void followPath(int chunk) {
    int firstLevel = 1;
    if (pathChunk_ >= 0) {
      if (pathChunk_ == chunk) return;
      const int highestChange = 31 - __builtin_clz((unsigned)(pathChunk_ ^ chunk));
      firstLevel = pathLevels_ - highestChange;
    }
    for (int i = firstLevel; i <= pathLevels_; i++) {
      uint128_t children[2];
      cipher_.expandNodes(&path_[i - 1], 1, cwLeft_[i - 1], cwRight_[i - 1], children);
      path_[i] = children[indexBit((uint128_t)chunk, pathLevels_, i)];
    }
    pathChunk_ = chunk;
  }

  // Leaves [first, end) of the current chunk, numbered within the chunk.
  void expandChunk(int first, int end, uint128_t *seedsOut, uint8_t *sharesOut, uint8_t *bitsOut) {
    const uint128_t *parents = &path_[pathLevels_];
    int parentFirst = 0, parentCount = 1;
    for (int depth = 1; depth < chunkLevels_; depth++) {
      const int shift = chunkLevels_ - depth;
      const int level = pathLevels_ + depth;
      uint128_t *children = nodes_.get() + (size_t)(depth & 1) * capacity_;
      cipher_.expandNodes(parents, parentCount, cwLeft_[level - 1], cwRight_[level - 1], children);
      // children[0] is node 2 * parentFirst; keep those above [first, end).
      const int needFirst = first >> shift, needLast = (end - 1) >> shift;
      parents = children + (needFirst - 2 * parentFirst);
      parentFirst = needFirst;
      parentCount = needLast - needFirst + 1;
    }
    // parents[j] is node parentFirst + j of the level above the leaves.
    const ChunkLeaves leaves{parents - parentFirst, first, seedsOut, sharesOut, bitsOut};
    // The leaves of whole parents go through the fused kernel where there is one.
    const int fusedFirst = (first + 1) & ~1, fusedEnd = end & ~1;
    int fused = 0;
    if (fusedEnd > fusedFirst) {
      const bool fusedShares = sharesOut && shareBytes_ == 16;
      const int at = fusedFirst - first;
      const LeafOutputs out{seedsOut + at, leafBits_ + at, fusedShares ? sharesOut + 16 * (size_t)at : nullptr,
                            (const uint8_t *)correction_.data(), lastSeedCwBit_};
      fused = 2 * cipher_.expandLeaves(parents + (fusedFirst / 2 - parentFirst), (fusedEnd - fusedFirst) / 2,
                                       cwLeft_[n_ - 1], cwRight_[n_ - 1], out);
      if (fused > 0 && sharesOut && !fusedShares)
        writeShares(seedsOut + at, leafBits_ + at, fused, sharesOut + (size_t)at * shareBytes_);
    }
    expandLeaves(leaves, first, fusedFirst);
    expandLeaves(leaves, fusedFirst + fused, end);
    if (bitsOut) std::memcpy(bitsOut, leafBits_, (size_t)(end - first));
  }

  // The last level of a chunk: the parents (indexed by node number within
  // the chunk) and where leaf `first` and the ones after it go.
  struct ChunkLeaves {
    const uint128_t *parents;
    int first;
    uint128_t *seedsOut;
    uint8_t *sharesOut;
    uint8_t *bitsOut;
  };

  // Leaves [a, b) of the chunk on the general path: their parents expanded
  // into a buffer, then seeds, bits and shares from it.
  void expandLeaves(const ChunkLeaves &leaves, int a, int b) {
    if (a >= b) return;
    const int parentA = a >> 1, parentB = ((b - 1) >> 1) + 1;
    uint128_t *children = nodes_.get() + (size_t)(chunkLevels_ & 1) * capacity_;
    cipher_.expandNodes(leaves.parents + parentA, parentB - parentA, cwLeft_[n_ - 1], cwRight_[n_ - 1], children);
    const int at = a - leaves.first;
    for (int x = a; x < b; x++) {
      const uint128_t leaf = children[x - 2 * parentA];
      leafBits_[x - leaves.first] = (uint8_t)lowBit(leaf);
      leaves.seedsOut[x - leaves.first] = leafSeed(leaf, leaves.parents[x >> 1], lastSeedCwBit_);
    }
    if (leaves.sharesOut)
      writeShares(leaves.seedsOut + at, leafBits_ + at, b - a, leaves.sharesOut + (size_t)at * shareBytes_);
  }

  // Keystream of each leaf seed, corrected where the leaf's bit is 1, a
  // 64-bit word at a time (the correction is zero past the data bytes).
  void writeShares(const uint128_t *seeds, const uint8_t *bits, int count, uint8_t *sharesOut) {
    keystream_.write(seeds, count, sharesOut, shareBytes_);
    const int words = shareBytes_ / 8;
    for (int j = 0; j < count; j++) {
      uint8_t *share = sharesOut + (size_t)j * shareBytes_;
      const uint64_t mask = (uint64_t)0 - bits[j];
      for (int w = 0; w < words; w++) {
        uint64_t v;
        std::memcpy(&v, share + 8 * w, 8);
        v ^= correction_[w] & mask;
        std::memcpy(share + 8 * w, &v, 8);
      }
    }
  }

  // n = 0: every row is the root, its seed exactly as the key stores it.
  void rootEverywhere(int rows, uint128_t *seedsOut, uint8_t *sharesOut, uint8_t *bitsOut) {
    std::fill(seedsOut, seedsOut + rows, rawRoot_);
    if (bitsOut) std::fill(bitsOut, bitsOut + rows, (uint8_t)rootBit_);
    if (!sharesOut) return;
    const uint8_t bit = (uint8_t)rootBit_;
    writeShares(&rawRoot_, &bit, 1, sharesOut);
    for (int row = 1; row < rows; row++)
      std::copy(sharesOut, sharesOut + shareBytes_, sharesOut + (size_t)row * shareBytes_);
  }

  const PrgCipher cipher_;
  KeystreamWriter keystream_;
  const int n_, chunkLevels_, pathLevels_, dataSize_, shareBytes_;
  const uint128_t rawRoot_;
  const int rootBit_;
  std::vector<uint64_t> correction_;  // the data correction word, zero-padded to R bytes
  uint128_t cwLeft_[DPF_MAX_LEVELS], cwRight_[DPF_MAX_LEVELS];
  uint128_t lastSeedCwBit_;
  uint128_t path_[DPF_MAX_LEVELS + 1];
  int pathChunk_ = -1;
  uint8_t leafBits_[1 << kChunkLevels];  // the current chunk's leaves' bits
  int capacity_;
  std::unique_ptr<uint128_t[]> nodes_;
};

// False, after printing "invalid dpf key", for a key whose level count
// exceeds 128: nothing past its byte 0 may be read then.
bool validKey(const uint8_t *k);

}  // namespace dpf

#endif
