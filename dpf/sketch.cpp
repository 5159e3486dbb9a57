// The sketch proof: two servers check, with the client's help, that their
// combined vector (A minus B modulo P) is x at one row and 0 elsewhere.
//
// Each server compresses its vector to m = sum v_i and c = sum v_i * w_i with
// seed-derived row weights w_i. For a one-row write the combined sketch is
// (x, x * w_index), so c * c and m * c are known products. The client shares
// proofs of both products: lines f, g through a random mask at 0 and the
// sketch value at 1, and the quadratic h = f * g through its values at 0, 1,
// 2. Each server evaluates its share at a seed-derived point; every step is
// linear, so the verifier's difference of the two answers is the evaluation
// of the combined proof, and h(r) = f(r) * g(r) holds at a random r only if
// the combined sketch matches the claimed products (up to 2 roots in P).
//
// The sketch is the servers' per-row loop: per row one weight, one product
// and two sums. The weights come many rows per cipher call and the sums are
// kept exact and reduced once per part (see row_sums.h), so the result is
// addModP's row-by-row one; parts of the vector may run on several threads.
#include <openssl/crypto.h>

#include <algorithm>
#include <initializer_list>

#include "internal/block.h"
#include "internal/failed_steps.h"
#include "internal/row_prf.h"
#include "internal/row_sums.h"
#include "internal/worker_pool.h"

namespace dpf {
namespace {

// A part's plain sum, and its weighted sum modulo P reduced on the part's
// own thread.
struct PartSketch {
  RowSum plain;
  uint128_t weighted = 0;
};

// The sketch sums of the num rows at rows, the first of which is row
// firstRow (its weight's count).
void sketchRows(EVP_CIPHER_CTX *ctx, uint128_t seed, const uint8_t *rows, int64_t firstRow, int64_t num,
                PartSketch *sketch) {
  const RowPrf prf(ctx, seed);
  ProductSum weighted;
  uint128_t weights[kRowRun];
  for (int64_t start = 0; start < num; start += kRowRun) {
    const int n = (int)std::min<int64_t>(kRowRun, num - start);
    prf.values(0, (int)(firstRow + start), n, weights);
    weighted.add(rows + 16 * start, weights, n);
    sketch->plain.add(rows + 16 * start, n);
  }
  sketch->weighted = weighted.residue();
}

// The parts' sketches of rows [lo, hi), whose first row is at vectorsIn,
// split for numThreads threads; parts() says how many there are.
class PartSketches {
 public:
  PartSketches(EVP_CIPHER_CTX *ctx, uint128_t seed, int64_t lo, int64_t hi, const uint8_t *vectorsIn,
               int numThreads)
      : lo_(lo), rows_(hi - lo), split_(splitRows(rows_, numThreads)), contexts_(ctx, split_.parts),
        sketches_(contexts_.parts() == 1 ? 1 : split_.parts) {
    if (contexts_.parts() == 1) split_ = {1, 1};
    runParts(split_, [&](int p) {
      sketchRows(contexts_[p], seed, vectorsIn + 16 * (size_t)(start(p) - lo_), start(p), start(p + 1) - start(p),
                 &sketches_[p]);
    });
  }
  int parts() const { return split_.parts; }
  // First row of part p (global).
  int64_t start(int p) const { return lo_ + partStart(rows_, split_.parts, p); }
  PartSketch &operator[](int p) { return sketches_[p]; }

 private:
  int64_t lo_, rows_;
  RowSplit split_;
  PartContexts contexts_;
  PartResults<PartSketch> sketches_;
};

// Proof share record: for each multiplication, f0, g0, h0, h1, h2.
constexpr int kProofMult1 = 0;
constexpr int kProofMult2 = 5;
constexpr int kProofElements = 10;
constexpr int kF0 = 0, kG0 = 1, kH0 = 2, kH1 = 3, kH2 = 4;
// Share A's own random elements, drawn in this order after all of share B.
constexpr int kMaskElements[] = {kProofMult1 + kF0, kProofMult1 + kG0, kProofMult2 + kF0,
                                 kProofMult2 + kG0};

// Answer record: for each multiplication, f(r), g(r), h(r).
constexpr int kAnswerMult1 = 0;
constexpr int kAnswerMult2 = 3;
constexpr int kAnswerElements = 6;
constexpr int kFr = 0, kGr = 1, kHr = 2;

static_assert(kProofElements * 16 == DPF_PROOF_SHARE_BYTES, "proof share layout");
static_assert(kAnswerElements * 16 == DPF_ANSWER_BYTES, "answer layout");

void loadBlocks(const uint8_t *in, uint128_t *out, int count) {
  for (int k = 0; k < count; k++) out[k] = loadBlock(in + 16 * k);
}

void storeBlocks(uint8_t *out, const uint128_t *in, int count) {
  for (int k = 0; k < count; k++) storeBlock(out + 16 * k, in[k]);
}

// Completes share A of the multiplication at `at` whose point-1 values are f1
// and g1. The combined f0 and g0 are the random masks A - B; A's h elements
// are the combined products plus B's random values.
void completeShareA(uint128_t *a, const uint128_t *b, int at, uint128_t f1, uint128_t g1) {
  const uint128_t f0 = subModP(a[at + kF0], b[at + kF0]);
  const uint128_t g0 = subModP(a[at + kG0], b[at + kG0]);
  const uint128_t two = 2;
  const uint128_t h0 = multModP(f0, g0);
  const uint128_t h1 = multModP(f1, g1);
  const uint128_t h2 = multModP(evalLinearR(two, f0, f1), evalLinearR(two, g0, g1));
  a[at + kH0] = addModP(h0, b[at + kH0]);
  a[at + kH1] = addModP(h1, b[at + kH1]);
  a[at + kH2] = addModP(h2, b[at + kH2]);
}

// One multiplication of a server's answer: its proof share evaluated at r,
// with the server's own sketch values f1 and g1 at point 1.
void answerAt(const uint128_t *proof, int at, uint128_t r, uint128_t f1, uint128_t g1,
              uint128_t *answer, int answerOffset) {
  uint128_t *out = answer + answerOffset;
  out[kFr] = evalLinearR(r, proof[at + kF0], f1);
  out[kGr] = evalLinearR(r, proof[at + kG0], g1);
  out[kHr] = evalQuadraticR(r, proof[at + kH0], proof[at + kH1], proof[at + kH2]);
}

// f(r) * g(r) == h(r) on the combined answer of the multiplication at `at`.
bool productHolds(const uint128_t *a, const uint128_t *b, int at) {
  const uint128_t f = subModP(a[at + kFr], b[at + kFr]);
  const uint128_t g = subModP(a[at + kGr], b[at + kGr]);
  const uint128_t h = subModP(a[at + kHr], b[at + kHr]);
  return multModP(f, g) == h;
}

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

uint128_t evalLinearR(uint128_t r, uint128_t p0, uint128_t p1) {
  const uint128_t slope = subModP(p1, p0);
  return addModP(multModP(slope, r), p0);
}

// Lagrange form h0 (r-1)(r-2)/2 - h1 r(r-2) + h2 r(r-1)/2, halving the even
// factor of each product by a shift instead of a field inverse. At r = 0 and
// r = 1, r - 1 or r - 2 wraps modulo 2^128 and the shift is no halving modulo
// P, so there the quadratic's values at its nodes, h0 and h1, are returned
// directly: the function is the true quadratic at every r below P. Every
// server runs this library, so all parties compute the same function.
uint128_t evalQuadraticR(uint128_t r, uint128_t h0, uint128_t h1, uint128_t h2) {
  if (r == 0) return h0;
  if (r == 1) return h1;
  const uint128_t rMinus1 = r - 1, rMinus2 = r - 2;
  const bool even = (r & 1) == 0;
  const uint128_t t0 = even ? multModP(h0, multModP(rMinus1, rMinus2 >> 1))
                            : multModP(h0, multModP(rMinus1 >> 1, rMinus2));
  const uint128_t t1 = multModP(multModP(r, rMinus2), h1);
  const uint128_t t2 = even ? multModP(h2, multModP(rMinus1, r >> 1))
                            : multModP(h2, multModP(rMinus1 >> 1, r));
  return addModP(subModP(t0, t1), t2);
}

// Without its random masks share A would hold the written value and its row
// weight in the clear, and a weight the cipher did not make belongs to no
// audit: when a random block or a cipher step fails, both shares are left
// zero.
void clientGenProof(EVP_CIPHER_CTX *ctx, uint128_t seed, int index, uint128_t aShare,
                    uint128_t bShare, uint8_t *outputsAIn, uint8_t *outputsBIn) {
  const FailedStepWatch watch;
  uint128_t a[kProofElements], b[kProofElements];
  for (int k = 0; k < kProofElements; k++) b[k] = getRandomBlock();
  for (int k : kMaskElements) a[k] = getRandomBlock();

  uint128_t weight;
  PRF(ctx, seed, 0, index, &weight);
  uint128_t x = subModP(aShare, bShare);
  uint128_t weighted = multModP(x, weight);
  completeShareA(a, b, kProofMult1, weighted, weighted);  // c * c
  completeShareA(a, b, kProofMult2, x, weighted);         // m * c

  if (watch.anyFailed()) {
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
  }
  storeBlocks(outputsAIn, a, kProofElements);
  storeBlocks(outputsBIn, b, kProofElements);
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(b, sizeof b);
  for (uint128_t *secret : {&weight, &x, &weighted}) OPENSSL_cleanse(secret, sizeof *secret);
}

void serverSetupProof(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int dbSize,
                      const uint8_t *vectorsIn, uint8_t *mIn, uint8_t *cIn) {
  serverSetupProofThreads(ctx, seedIn, dbSize, vectorsIn, mIn, cIn, 1);
}

void serverSetupProofThreads(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int dbSize,
                             const uint8_t *vectorsIn, uint8_t *mIn, uint8_t *cIn,
                             int numThreads) {
  PartSketches sketches(ctx, loadBlock(seedIn), 0, std::max(dbSize, 0), vectorsIn, numThreads);
  // In row order, as the row-by-row sums would run.
  uint128_t workingM = 0, workingC = 0;
  for (int p = 0; p < sketches.parts(); p++) {
    workingM = extendRowSum(workingM, sketches[p].plain, vectorsIn + 16 * (size_t)sketches.start(p),
                            sketches.start(p + 1) - sketches.start(p));
    workingC = addModP(workingC, sketches[p].weighted);
  }
  storeBlock(mIn, workingM);
  storeBlock(cIn, workingC);
}

void serverSetupProofRange(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, int lo, int hi,
                           const uint8_t *vectorsIn, uint8_t *mIn, uint8_t *cIn, int numThreads) {
  uint128_t m = 0, c = 0;
  if (lo >= 0 && hi > lo) {
    PartSketches sketches(ctx, loadBlock(seedIn), lo, hi, vectorsIn, numThreads);
    for (int p = 0; p < sketches.parts(); p++) {
      m = addModP(m, sketches[p].plain.residue());
      c = addModP(c, sketches[p].weighted);
    }
  }
  storeBlock(mIn, m);
  storeBlock(cIn, c);
}

void serverComputeQuery(EVP_CIPHER_CTX *ctx, const uint8_t *seedIn, const uint8_t *mIn,
                        const uint8_t *cIn, const uint8_t *proofIn, uint8_t *ansIn) {
  const uint128_t seed = loadBlock(seedIn);
  const uint128_t m = loadBlock(mIn), c = loadBlock(cIn);
  uint128_t proof[kProofElements];
  loadBlocks(proofIn, proof, kProofElements);

  uint128_t r1, r2;
  PRF(ctx, seed, 1, 0, &r1);
  PRF(ctx, seed, 2, 0, &r2);
  uint128_t answer[kAnswerElements];
  answerAt(proof, kProofMult1, r1, c, c, answer, kAnswerMult1);
  answerAt(proof, kProofMult2, r2, m, c, answer, kAnswerMult2);
  storeBlocks(ansIn, answer, kAnswerElements);
}

int serverVerifyProof(const uint8_t *ans1In, const uint8_t *ans2In) {
  uint128_t a[kAnswerElements], b[kAnswerElements];
  loadBlocks(ans1In, a, kAnswerElements);
  loadBlocks(ans2In, b, kAnswerElements);
  const bool mult1 = productHolds(a, b, kAnswerMult1);
  const bool mult2 = productHolds(a, b, kAnswerMult2);
  return mult1 && mult2 ? 1 : 0;
}

}  // extern "C"
