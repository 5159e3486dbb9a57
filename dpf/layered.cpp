// The layered audit: each server folds its vector in half once per layer and
// reports the two seed-weighted half sums, in an order set by a seed-derived
// swap bit. For a one-row write the combined (A minus B) pair of every layer
// is zero on one side and x times the written row's weight on the other; the
// client predicts which side and the value, the auditor checks both.
//
// Layer i folds at half = 2^(dbLayers - 1 - i). Halves are saturated at 2^31:
// rows are ints, so a larger half holds every row, and the client, which
// keeps index mod 2^(dbLayers - i), sees the row in the lower half then.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/block.h"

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

// Sum of v[j] * PRF(layer, j) over j < size, split at half.
void halfSums(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, const uint8_t *v, int64_t size,
              int64_t half, uint128_t *leftSum, uint128_t *rightSum) {
  uint128_t left = 0, right = 0;
  for (int64_t j = 0; j < size; j++) {
    uint128_t weight;
    PRF(ctx, seed, layer, (int)j, &weight);
    const uint128_t term = multModP(loadBlock(v + 16 * j), weight);
    if (j < half)
      left = addModP(left, term);
    else
      right = addModP(right, term);
  }
  *leftSum = left;
  *rightSum = right;
}

// Adds the rows from half upwards onto the rows below them.
void fold(uint8_t *v, int64_t size, int64_t half) {
  for (int64_t k = 0; k + half < size; k++)
    storeBlock(v + 16 * k, addModP(loadBlock(v + 16 * k), loadBlock(v + 16 * (k + half))));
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
// the client's row.
void clientVerify(EVP_CIPHER_CTX *ctx, uint128_t seed, int index, uint128_t aShare,
                  uint128_t bShare, int dbLayers, uint8_t *bits, uint8_t *nonZeroVectorsIn) {
  const uint128_t x = subModP(aShare, bShare);
  for (int i = 0; i < dbLayers; i++) {
    const int oldIndex = lowBits(index, dbLayers - i);
    const int newIndex = lowBits(index, dbLayers - i - 1);
    const int upperHalf = oldIndex != newIndex;
    bits[i] = (uint8_t)(upperHalf ^ swapBit(ctx, seed, i));
    uint128_t weight;
    PRF(ctx, seed, i, oldIndex, &weight);
    storeBlock(nonZeroVectorsIn + 16 * i, multModP(x, weight));
  }
}

// A dbSize below 2^(dbLayers - 1) reads no row past the vector: the missing
// rows of a layer count as 0. For the sizes the audit is made for,
// 2^(dbLayers - 1) <= dbSize <= 2^dbLayers, every layer's working vector is
// the full half.
void serverVerify(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int dbLayers, int dbSize,
                  uint8_t *vectorsIn, uint8_t *outVectorsIn) {
  const uint128_t seed = loadBlock(seedIn);
  int64_t size = dbSize;
  for (int i = 0; i < dbLayers; i++) {
    const int64_t half = halfSize(dbLayers - 1 - i);
    uint128_t leftSum, rightSum;
    halfSums(ctx, seed, i, vectorsIn, size, half, &leftSum, &rightSum);
    fold(vectorsIn, size, half);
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
