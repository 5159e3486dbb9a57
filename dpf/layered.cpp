// The layered audit: each server folds its vector in half once per layer and
// reports the two seed-weighted half sums, in an order set by a seed-derived
// swap bit. For a one-row write the combined (A minus B) pair of every layer
// is zero on one side and x times the written row's weight on the other; the
// client predicts which side and the value, the auditor checks both.
//
// Layer i folds at half = 2^(dbLayers - 1 - i). Halves are saturated at 2^31:
// rows are ints, so a larger half holds every row, and the client, which
// keeps index mod 2^(dbLayers - i), sees the row in the lower half then.
//
// The server walks each layer once by lower position k: row k's term goes
// to the left sum, row k + half's to the right sum, and row k + half is
// folded onto row k, so the layer's rows split into independent parts that
// may run on several threads. The weights come many rows per cipher call
// and the sums are exact until reduced once per part (see row_sums.h), so
// every pair and the folded vector equal the row-by-row results.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/block.h"
#include "internal/failed_steps.h"
#include "internal/row_prf.h"
#include "internal/row_sums.h"
#include "internal/worker_pool.h"

namespace dpf {
namespace {

constexpr int kRowBits = 31;

// 2^width, saturated at 2^31.
inline int64_t halfSize(int width) { return (int64_t)1 << std::min(width, kRowBits); }

// index mod 2^width for 0 <= index.
inline int lowBits(int index, int width) {
  return width >= kRowBits ? index : index & ((1 << width) - 1);
}

inline int swapBit(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer) {
  uint128_t whenToSwap;
  PRF(ctx, seed, layer, -1, &whenToSwap);
  return (int)(whenToSwap & 1);
}

// A part's two weighted sums modulo P, reduced on the part's own thread.
struct HalfSums {
  uint128_t left = 0, right = 0;
};

// Layer `layer` of a working vector of `size` rows folded at `half`, for
// lower positions [first, end) (all below half and size): their weighted
// terms and those of their upper rows, then the fold of the upper rows.
void foldPart(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, uint8_t *v, int64_t size,
              int64_t half, int64_t first, int64_t end, HalfSums *sums) {
  const RowPrf prf(ctx, seed);
  ProductSum left, right;
  uint128_t weights[kRowRun];
  for (int64_t start = first; start < end; start += kRowRun) {
    const int num = (int)std::min<int64_t>(kRowRun, end - start);
    uint8_t *lower = v + 16 * start;
    prf.values(layer, (int)start, num, weights);
    left.add(lower, weights, num);
    // Positions with a row in the upper half; then start + half < size <= INT_MAX.
    const int upperRows = (int)std::clamp<int64_t>(size - half - start, 0, num);
    if (upperRows == 0) continue;
    const uint8_t *upper = v + 16 * (start + half);
    prf.values(layer, (int)(start + half), upperRows, weights);
    right.add(upper, weights, upperRows);
    addRowsInPlace(lower, upper, upperRows);
  }
  sums->left = left.residue();
  sums->right = right.residue();
}

void printLayerReport(int layer, int zeroCompare, int valueCompare, uint128_t expected,
                      uint128_t seen) {
  std::printf("fail conditions in round %d: %d %d \n", layer, zeroCompare, valueCompare);
  std::printf("auditor expected to see \n");
  print_block(expected);
  std::printf("but auditor saw \n");
  print_block(seen);
  std::printf("difference \n");
  print_block(expected - seen);
  print_block(seen - expected);
}

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

// Every byte of bits is written in the loop. The written row's half at each
// layer is combined with the swap bit arithmetically, without a branch on
// the client's row. A swap bit the cipher did not make would show the row's
// bits: when a cipher step fails, bits and values are left zero.
void clientVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int index, uint128_t aShare,
                  uint128_t bShare, int dbLayers, uint8_t *bits, uint8_t *nonZeroVectorsIn) {
  const FailedStepWatch watch;
  uint128_t x = subModP(aShare, bShare);
  for (int i = 0; i < dbLayers; i++) {
    const int oldIndex = lowBits(index, dbLayers - i);
    const int newIndex = lowBits(index, dbLayers - i - 1);
    const int upperHalf = oldIndex != newIndex;
    bits[i] = (uint8_t)(upperHalf ^ swapBit(ctx, seed, i));
    uint128_t weight;
    PRF(ctx, seed, i, oldIndex, &weight);
    storeBlock(nonZeroVectorsIn + 16 * i, multModP(x, weight));
    OPENSSL_cleanse(&weight, sizeof weight);
  }
  OPENSSL_cleanse(&x, sizeof x);
  if (watch.anyFailed() && dbLayers > 0) {
    std::memset(bits, 0, DPF_LAYER_BITS_BYTES((size_t)dbLayers));
    std::memset(nonZeroVectorsIn, 0, DPF_LAYER_VALUES_BYTES((size_t)dbLayers));
  }
}

// A dbSize below 2^(dbLayers - 1) reads no row past the vector: the missing
// rows of a layer count as 0. For the sizes the audit is made for,
// 2^(dbLayers - 1) <= dbSize <= 2^dbLayers, every layer's working vector is
// the full half.
void serverVerify(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int dbLayers, int dbSize,
                  uint8_t *vectorsIn, uint8_t *outVectorsIn) {
  serverVerifyThreads(ctx, seedIn, dbLayers, dbSize, vectorsIn, outVectorsIn, 1);
}

void serverVerifyThreads(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int dbLayers, int dbSize,
                         uint8_t *vectorsIn, uint8_t *outVectorsIn, int numThreads) {
  const uint128_t seed = loadBlock(seedIn);
  const PartContexts contexts(ctx, splitRows(dbSize, numThreads).parts);
  int64_t size = dbSize;
  for (int i = 0; i < dbLayers; i++) {
    const int64_t half = halfSize(dbLayers - 1 - i);
    // Lower positions of the layer; none when size <= 0.
    const int64_t span = std::min(size, half);
    RowSplit split = splitRows(span, numThreads);
    if (contexts.parts() < split.parts) split = {1, 1};  // a copy of ctx failed
    const int parts = split.parts;
    PartResults<HalfSums> sums(parts);
    runParts(split, [&](int p) {
      foldPart(contexts[p], seed, i, vectorsIn, size, half, partStart(span, parts, p),
               partStart(span, parts, p + 1), &sums[p]);
    });
    uint128_t leftSum = 0, rightSum = 0;
    for (int p = 0; p < parts; p++) {
      leftSum = addModP(leftSum, sums[p].left);
      rightSum = addModP(rightSum, sums[p].right);
    }
    const bool swap = swapBit(ctx, seed, i);
    storeBlock(outVectorsIn + 32 * i, swap ? rightSum : leftSum);
    storeBlock(outVectorsIn + 32 * i + 16, swap ? leftSum : rightSum);
    size = std::min(size, half);
  }
}

// A bits byte other than 0 counts as 1, so a malformed byte never selects
// memory outside the layer's pair.
int auditorVerify(int dbLayers, const uint8_t *bits, const uint8_t *nonZeroVectorsIn,
                  const uint8_t *outVectorsAIn, const uint8_t *outVectorsBIn) {
  int pass = 1;
  const uint8_t zero[16] = {0};
  for (int i = 0; i < dbLayers; i++) {
    const int b = bits[i] != 0;
    uint8_t mergeAB[2][16];
    for (int k = 0; k < 2; k++) {
      const size_t at = 32 * (size_t)i + 16 * k;
      storeBlock(mergeAB[k], subModP(loadBlock(outVectorsAIn + at), loadBlock(outVectorsBIn + at)));
    }
    const uint8_t *expected = nonZeroVectorsIn + 16 * i;
    const int zeroCompare = std::memcmp(mergeAB[1 - b], zero, 16);
    const int valueCompare = std::memcmp(mergeAB[b], expected, 16);
    if (zeroCompare != 0 || valueCompare != 0) {
      printLayerReport(i, zeroCompare, valueCompare, loadBlock(expected), loadBlock(mergeAB[b]));
      pass = 0;
    }
  }
  return pass;
}

}  // extern "C"
