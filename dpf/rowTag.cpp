// The rounds' write audit: per-row tags that both servers compute alike
// exactly when a write changes at most one row.
//
// A row's output is decided by its leaf: the seed s (the data share is the
// seed's keystream) and the final control bit t (whether the data correction
// applies). Each server tags row i with
//   tau_i = AES_r(s_i ^ AES_r(i || domain || t_i)), top bit cleared,
// a pseudo-random function of (i, s_i, t_i) under the write's audit seed r,
// which the servers draw once both keys are fixed. Where the two keys'
// leaves agree, so do the tags. At the written row they differ, and the
// client, who knows both leaves there, sends the correction
// cw = tau_A ^ tau_B (127 bits); a server whose bit is 1 XORs it into its
// tag. So an honest pair gives equal corrected tags in every row, and a pair
// whose leaves differ in two or more rows (or in one row with equal control
// bits) needs a coincidence of the pseudo-random function fixed before r was
// drawn. The corrected tags (each below 2^127 < P, so distinct tags stay
// distinct field elements) are folded into one field element
//   digest = sum_i w_i * tau~_i mod P,  w_i = PRF(f, 0, i),
// with a fold seed f that the leader draws after the client's last message
// and never shows it: vectors that differ anywhere give different digests
// except with probability about 1/P. PROTOCOL.md gives the argument in full.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>

#include "internal/block.h"
#include "internal/dpf_internal.h"
#include "internal/failed_steps.h"
#include "internal/keyed_aes.h"
#include "internal/row_prf.h"
#include "internal/row_sums.h"
#include "internal/worker_pool.h"

namespace dpf {
namespace {

constexpr uint128_t kTagMask = ((uint128_t)1 << 127) - 1;
// High word of a tag's first block: the domain, with the control bit in bit 0.
constexpr uint64_t kTagDomain = 0x7461672d726f7700;  // "\0wor-gat"
// PRF layer of the fold weights.
constexpr int kFoldLayer = 0;

inline uint128_t tagInput(uint64_t row, int bit) { return makeBlock(kTagDomain | (uint64_t)bit, row); }

inline uint128_t bitMask(int bit) { return (uint128_t)0 - (uint128_t)(bit & 1); }

// Corrected tags of num rows from firstRow on into tags (may not alias seeds).
void correctedTags(const KeyedAes &aes, int64_t firstRow, int num, const uint128_t *seeds, const uint8_t *bits,
                   uint128_t correction, uint128_t *tags) {
  // A vector tier does whole groups in registers; the rest goes through memory.
  const VectorKernels *wide = aes.roundKeys() ? vectorKernels() : nullptr;
  const int done = wide ? wide->rowTags(*aes.roundKeys(), (uint64_t)firstRow, kTagDomain, seeds, bits, num,
                                        correction, kTagMask, tags)
                        : 0;
  firstRow += done;
  num -= done;
  seeds += done;
  bits += done;
  tags += done;
  for (int j = 0; j < num; j++) tags[j] = tagInput((uint64_t)(firstRow + j), bits[j]);
  aes.encrypt((const uint8_t *)tags, (uint8_t *)tags, num);
  for (int j = 0; j < num; j++) tags[j] ^= seeds[j];
  aes.encrypt((const uint8_t *)tags, (uint8_t *)tags, num);
  for (int j = 0; j < num; j++) tags[j] = (tags[j] ^ (correction & bitMask(bits[j]))) & kTagMask;
}

// The fold of rows [first, end) of key k, modulo P.
uint128_t foldRows(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, uint128_t foldSeed, uint128_t correction,
                   const uint8_t *k, int64_t first, int64_t end) {
  const KeyedAes aes(seedIn);
  const RowPrf weightsOf(ctx, foldSeed);
  LeafRange leaves(ctx, k, kRowRun);
  ProductSum fold;
  uint128_t seeds[kRowRun], tags[kRowRun], weights[kRowRun];
  uint8_t bits[kRowRun];
  for (int64_t start = first; start < end; start += kRowRun) {
    const int num = (int)std::min<int64_t>(kRowRun, end - start);
    leaves.leaves((int)start, (int)start + num, seeds, bits);
    correctedTags(aes, start, num, seeds, bits, correction, tags);
    weightsOf.values(kFoldLayer, (int)start, num, weights);
    fold.add((const uint8_t *)tags, weights, num);
  }
  return fold.residue();
}

// A part's fold, and whether a cipher step failed on its way: tags that the
// cipher did not make would be plain functions of the leaf seeds.
struct PartFold {
  uint128_t fold = 0;
  bool failed = false;
};

bool keyLevelsValid(const uint8_t *k) {
  if (k[0] <= DPF_MAX_LEVELS) return true;
  std::puts("invalid dpf key");
  return false;
}

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

// Tags that a failed cipher step left would show the two leaf seeds' XOR at
// the row: the correction is then left zero.
int clientRowTagCorrection(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int index, const uint8_t *keyA,
                           const uint8_t *keyB, uint8_t *correctionOut) {
  storeBlock(correctionOut, 0);
  if (!keyLevelsValid(keyA) || !keyLevelsValid(keyB)) return 0;
  const FailedStepWatch watch;
  int bits[2];
  uint128_t tags[2] = {tagInput((uint64_t)index, 0), tagInput((uint64_t)index, 0)};
  uint128_t seeds[2] = {evalLeaf(ctx, keyA, (uint128_t)index, &bits[0]),
                        evalLeaf(ctx, keyB, (uint128_t)index, &bits[1])};
  for (int b = 0; b < 2; b++) tags[b] |= (uint128_t)(bits[b] & 1) << 64;
  const KeyedAes aes(seedIn);
  aes.encrypt((const uint8_t *)tags, (uint8_t *)tags, 2);
  for (int b = 0; b < 2; b++) tags[b] ^= seeds[b];
  aes.encrypt((const uint8_t *)tags, (uint8_t *)tags, 2);
  const bool made = !watch.anyFailed();
  if (made) storeBlock(correctionOut, (tags[0] ^ tags[1]) & kTagMask);
  OPENSSL_cleanse(tags, sizeof tags);
  OPENSSL_cleanse(seeds, sizeof seeds);
  OPENSSL_cleanse(bits, sizeof bits);
  return made ? 1 : 0;
}

int serverRowTagDigest(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, const uint8_t *foldSeedIn,
                       const uint8_t *correctionIn, const uint8_t *k, int lo, int hi, uint8_t *digestOut) {
  return serverRowTagDigestThreads(ctx, seedIn, foldSeedIn, correctionIn, k, lo, hi, digestOut, 1);
}

int serverRowTagDigestThreads(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, const uint8_t *foldSeedIn,
                              const uint8_t *correctionIn, const uint8_t *k, int lo, int hi, uint8_t *digestOut,
                              int numThreads) {
  if (!keyLevelsValid(k) || lo < 0 || hi < lo) return 0;
  const int64_t rows = (int64_t)hi - lo;
  const uint128_t foldSeed = loadBlock(foldSeedIn), correction = loadBlock(correctionIn);
  RowSplit split = splitRows(rows, numThreads);
  const PartContexts contexts(ctx, split.parts);
  if (contexts.parts() == 1) split = {1, 1};
  PartResults<PartFold> folds(split.parts);
  runParts(split, [&](int p) {
    const FailedStepWatch watch;
    folds[p].fold = foldRows(contexts[p], seedIn, foldSeed, correction, k, lo + partStart(rows, split.parts, p),
                             lo + partStart(rows, split.parts, p + 1));
    folds[p].failed = watch.anyFailed();
  });
  uint128_t digest = 0;
  for (int p = 0; p < split.parts; p++) {
    if (folds[p].failed) return 0;
    digest = addModP(digest, folds[p].fold);
  }
  storeBlock(digestOut, digest);
  return 1;
}

void rowTagDigestCombine(const uint8_t *partAIn, const uint8_t *partBIn, uint8_t *digestOut) {
  storeBlock(digestOut, addModP(loadBlock(partAIn), loadBlock(partBIn)));
}

int serverRowTagVerify(const uint8_t *digestAIn, const uint8_t *digestBIn) {
  return CRYPTO_memcmp(digestAIn, digestBIn, DPF_ROW_TAG_DIGEST_BYTES) == 0;
}

}  // extern "C"
