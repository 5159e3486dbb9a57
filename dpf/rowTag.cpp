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
#include <deque>
#include <vector>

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

// Corrected tags of num rows from firstRow on into tags (may not alias
// seeds). A vector tier does whole groups in registers, and adds their
// products with the weights into fold unless it is null; the rest goes
// through memory. Returns how many rows' products were added.
int correctedTags(const KeyedAes &aes, int64_t firstRow, int num, const uint128_t *seeds, const uint8_t *bits,
                  uint128_t correction, const uint128_t *weights, WordProducts *fold, uint128_t *tags) {
  const VectorKernels *wide = aes.roundKeys() ? vectorKernels() : nullptr;
  const int done = wide ? wide->rowTags(*aes.roundKeys(), (uint64_t)firstRow, kTagDomain, seeds, bits, num,
                                        correction, kTagMask, tags, weights, fold)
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
  return fold ? done : 0;
}

// A part's fold of one key, and whether a cipher step failed on its way:
// tags that the cipher did not make would be plain functions of the leaf
// seeds.
struct PartFold {
  uint128_t fold = 0;
  bool failed = false;
};

// One write's audit inputs, 16 bytes each, and its key.
struct WriteAudit {
  const uint8_t *seed, *foldSeed, *correction, *key;
};

// What one run of rows takes, for one key at a time: small enough for L1.
struct RowRunBuffers {
  uint128_t seeds[kRowRun], tags[kRowRun], weights[kRowRun];
  uint8_t bits[kRowRun];
};

// One key's audit over a part's rows: its tag cipher, leaves, fold weights
// and running fold.
class KeyFold {
 public:
  KeyFold(EVP_CIPHER_CTX *ctx, const WriteAudit &write)
      : aes_(write.seed),
        weightsOf_(ctx, loadBlock(write.foldSeed)),
        leaves_(ctx, write.key, kRowRun),
        correction_(loadBlock(write.correction)) {}

  // Rows start .. start + num - 1 (num <= kRowRun) into the fold.
  void addRows(int64_t start, int num, RowRunBuffers &run) {
    leaves_.leaves((int)start, (int)start + num, run.seeds, run.bits);
    weightsOf_.values(kFoldLayer, (int)start, num, run.weights);
    const int folded = correctedTags(aes_, start, num, run.seeds, run.bits, correction_, run.weights,
                                     fold_.wordProductsForKernels(), run.tags);
    fold_.add((const uint8_t *)(run.tags + folded), run.weights + folded, num - folded);
  }
  uint128_t residue() const { return fold_.residue(); }

 private:
  const KeyedAes aes_;
  const RowPrf weightsOf_;
  LeafRange leaves_;
  const uint128_t correction_;
  ProductSum fold_;
};

// Keys audited side by side in a pass over a part's rows: each run of rows
// takes the leaves, tags and fold of every key of the pass before the next.
constexpr int kKeysPerPass = 16;

// The folds of rows [first, end) of each write into folds[0 .. count - 1].
void foldKeys(EVP_CIPHER_CTX *ctx, const WriteAudit *writes, int count, int64_t first, int64_t end,
              PartFold *folds) {
  std::deque<KeyFold> keys;
  for (int i = 0; i < count; i++) {
    const FailedStepWatch watch;
    keys.emplace_back(ctx, writes[i]);
    folds[i].failed = watch.anyFailed();
  }
  RowRunBuffers run;
  for (int64_t start = first; start < end; start += kRowRun) {
    const int num = (int)std::min<int64_t>(kRowRun, end - start);
    for (int i = 0; i < count; i++) {
      const FailedStepWatch watch;
      keys[i].addRows(start, num, run);
      folds[i].failed |= watch.anyFailed();
    }
  }
  for (int i = 0; i < count; i++) folds[i].fold = keys[i].residue();
  OPENSSL_cleanse(&run, sizeof run);
}

// The folds of rows [first, end) of every write, kKeysPerPass at a time.
void foldAllKeys(EVP_CIPHER_CTX *ctx, const std::vector<WriteAudit> &writes, int64_t first, int64_t end,
                 PartFold *folds) {
  for (size_t pass = 0; pass < writes.size(); pass += kKeysPerPass)
    foldKeys(ctx, &writes[pass], (int)std::min<size_t>(kKeysPerPass, writes.size() - pass), first, end,
             folds + pass);
}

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
  int made = 0;
  serverRowTagDigestKeys(ctx, &k, 1, seedIn, foldSeedIn, correctionIn, lo, hi, digestOut, &made, numThreads);
  return made;
}

int serverRowTagDigestKeys(EVP_CIPHER_CTX *ctx, const uint8_t *const *keys, int numKeys, const uint8_t *seedsIn,
                           const uint8_t *foldSeedsIn, const uint8_t *correctionsIn, int lo, int hi,
                           uint8_t *digestsOut, int *madeOut, int numThreads) {
  std::vector<WriteAudit> writes;
  std::vector<int> slots;
  for (int i = 0; i < numKeys; i++) {
    madeOut[i] = 0;
    if (!keyLevelsValid(keys[i])) continue;
    writes.push_back({seedsIn + 16 * (size_t)i, foldSeedsIn + 16 * (size_t)i, correctionsIn + 16 * (size_t)i, keys[i]});
    slots.push_back(i);
  }
  if (writes.empty() || lo < 0 || hi < lo) return 0;
  const int64_t rows = (int64_t)hi - lo;
  RowSplit split = splitRows(rows, numThreads);
  const PartContexts contexts(ctx, split.parts);
  if (contexts.parts() == 1) split = {1, 1};
  const size_t count = writes.size();
  std::vector<PartFold> folds((size_t)split.parts * count);
  runParts(split, [&](int p) {
    foldAllKeys(contexts[p], writes, lo + partStart(rows, split.parts, p), lo + partStart(rows, split.parts, p + 1),
                &folds[(size_t)p * count]);
  });
  int made = 0;
  for (size_t key = 0; key < count; key++) {
    uint128_t digest = 0;
    bool failed = false;
    for (int p = 0; p < split.parts; p++) {
      failed |= folds[(size_t)p * count + key].failed;
      digest = addModP(digest, folds[(size_t)p * count + key].fold);
    }
    if (failed) continue;
    storeBlock(digestsOut + 16 * (size_t)slots[key], digest);
    madeOut[slots[key]] = 1;
    made++;
  }
  return made;
}

void rowTagDigestCombine(const uint8_t *partAIn, const uint8_t *partBIn, uint8_t *digestOut) {
  storeBlock(digestOut, addModP(loadBlock(partAIn), loadBlock(partBIn)));
}

int serverRowTagVerify(const uint8_t *digestAIn, const uint8_t *digestBIn) {
  return CRYPTO_memcmp(digestAIn, digestBIn, DPF_ROW_TAG_DIGEST_BYTES) == 0;
}

}  // extern "C"
