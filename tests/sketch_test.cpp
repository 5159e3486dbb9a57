// The sketch proof: the line and quadratic evaluations against independent
// arithmetic, known answers of the server sides, the client's random draws
// and combined products, and the verdict on one-row writes and on the ways a
// write or a run can go wrong.
#include <gtest/gtest.h>

#include <random>

#include "internal/cipher.h"
#include "random_blocks.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The vector's own storage as bytes, with nothing copied: row i starts at byte 16 * i, and the
// pointer holds only until the vector is resized or destroyed.
uint8_t *bytes(std::vector<uint128_t> &v) { return reinterpret_cast<uint8_t *>(v.data()); }

uint128_t refAdd(uint128_t a, uint128_t b) {
  const uint128_t s = a + b;
  // s < a means the 128-bit sum wrapped past 2^128; subtracting P wraps back again and leaves the
  // true sum minus P. For a = b = P - 1 the result is P - 2.
  return (s < a || s >= kP) ? s - kP : s;  // a, b < P
}
// Both operands must be below P. When a < b, P - b is added rather than b subtracted, so nothing
// wraps: refSub(0, 1) is P - 1.
uint128_t refSub(uint128_t a, uint128_t b) { return a >= b ? a - b : a + (kP - b); }

// h0 (r-1)(r-2)/2 - h1 r(r-2) + h2 r(r-1)/2 modulo P, with 1/2 = (P + 1) / 2.
uint128_t referenceQuadratic(uint128_t r, uint128_t h0, uint128_t h1, uint128_t h2) {
  const uint128_t half = (kP + 1) / 2;
  const uint128_t rm1 = refSub(r, 1), rm2 = refSub(r, 2);
  // Each l is 1 at its own point and 0 at the other two. At r = 2, rm2 is 0, so l0 and l1 vanish,
  // while l2 = 2 * 1 * half = 1 leaves h2.
  const uint128_t l0 = referenceMulMod(referenceMulMod(rm1, rm2), half);
  const uint128_t l1 = referenceMulMod(r, rm2);
  const uint128_t l2 = referenceMulMod(referenceMulMod(r, rm1), half);
  return refAdd(refSub(referenceMulMod(h0, l0), referenceMulMod(h1, l1)), referenceMulMod(h2, l2));
}

// Arguments and results are stored as hex of the 16-byte little-endian form, so results are
// compared as strings through hex128.
TEST(SketchPolynomials, KnownAnswers) {
  for (auto &c : katCases("evalLinearR")) {
    auto &a = c["args"];
    EXPECT_EQ(hex128(evalLinearR(u128(a["r"]), u128(a["p0"]), u128(a["p1"]))), c["result"].get<std::string>());
  }
  for (auto &c : katCases("evalQuadraticR")) {
    auto &a = c["args"];
    EXPECT_EQ(hex128(evalQuadraticR(u128(a["r"]), u128(a["h0"]), u128(a["h1"]), u128(a["h2"]))),
              c["result"].get<std::string>());
  }
}

TEST(SketchPolynomials, AgreeWithTheLagrangeValueBelowP) {
  std::mt19937_64 rng(31);
  // The small points and the two just below P are where r - 1 and r - 2 become zero or wrap
  // around; the random ones cover the range between.
  std::vector<uint128_t> points = {0, 1, 2, 3, 4, 5, kP - 2, kP - 1};
  // 2^128 is less than 2P, so the remainder takes P away at most once.
  for (int i = 0; i < 200; i++) points.push_back(block(rng(), rng()) % kP);
  for (uint128_t r : points) {
    const uint128_t h0 = block(rng(), rng()) % kP, h1 = block(rng(), rng()) % kP,
                    h2 = block(rng(), rng()) % kP;
    EXPECT_EQ(evalQuadraticR(r, h0, h1, h2), referenceQuadratic(r, h0, h1, h2)) << hex128(r);
    // The line through (0, h0), (1, h1).
    EXPECT_EQ(evalLinearR(r, h0, h1), refAdd(referenceMulMod(refSub(h1, h0), r), h0)) << hex128(r);
  }
  // At the points 0, 1 and 2 the quadratic must give back h0, h1 and h2 themselves, and at 0 and 1
  // the line must give its two values. These checks need no reference arithmetic.
  EXPECT_EQ(evalQuadraticR(0, 7, 8, 9), (uint128_t)7);
  EXPECT_EQ(evalQuadraticR(1, 7, 8, 9), (uint128_t)8);
  EXPECT_EQ(evalQuadraticR(2, 7, 8, 9), (uint128_t)9);
  EXPECT_EQ(evalLinearR(0, 7, 8), (uint128_t)7);
  EXPECT_EQ(evalLinearR(1, 7, 8), (uint128_t)8);
}

// gtest builds a new fixture object for each test, so every test runs with its own cipher context.
class Sketch : public testing::Test {
 protected:
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

TEST_F(Sketch, ServerSidesKnownAnswers) {
  for (auto &c : katCases("serverSetupProof")) {
    auto &a = c["args"];
    std::vector<uint128_t> v = u128List(a["vector"]);
    std::vector<uint8_t> seed = fromHex(a["seed"]);
    uint8_t m[16], cc[16];
    serverSetupProof(prg.get(), seed.data(), a["dbSize"], bytes(v), m, cc);
    EXPECT_EQ(toHex(m, 16), c["result"]["m"].get<std::string>());
    EXPECT_EQ(toHex(cc, 16), c["result"]["c"].get<std::string>());
  }
  for (auto &c : katCases("serverComputeQuery")) {
    auto &a = c["args"];
    std::vector<uint8_t> seed = fromHex(a["seed"]), m = fromHex(a["m"]), cc = fromHex(a["c"]),
                         proof = fromHex(a["proof"]);
    uint8_t answer[DPF_ANSWER_BYTES];
    serverComputeQuery(prg.get(), seed.data(), m.data(), cc.data(), proof.data(), answer);
    EXPECT_EQ(toHex(answer, sizeof answer), c["result"]["answer"].get<std::string>());
  }
  auto verifyCases = katCases("serverVerifyProof");
  // Without this check, vectors that lack the operation would leave the loop below with no
  // iterations and the test would pass.
  ASSERT_FALSE(verifyCases.empty());
  for (auto &c : verifyCases) {
    std::vector<uint8_t> a1 = fromHex(c["args"]["ans1"]), a2 = fromHex(c["args"]["ans2"]);
    EXPECT_EQ(serverVerifyProof(a1.data(), a2.data()), c["result"].get<int>()) << c["args"]["case"];
    // The order of the answers matters: swapped, even a pair that is accepted in the right order
    // has to give 0.
    EXPECT_EQ(serverVerifyProof(a2.data(), a1.data()), 0) << "swapped " << c["args"]["case"];
  }
}

TEST_F(Sketch, EmptyDatabaseSketchIsZeroWithoutPrf) {
  for (int dbSize : {0, -1, -100}) {
    // Both outputs are filled with 0xEE below, so a call that returned without writing them would
    // not pass for a zero sketch. The null context and null vector go with the claim that neither
    // is needed when there are no rows.
    uint8_t seed[16] = {1}, m[16], c[16];
    std::memset(m, 0xEE, 16);
    std::memset(c, 0xEE, 16);
    testing::internal::CaptureStdout();
    serverSetupProof(nullptr, seed, dbSize, nullptr, m, c);  // a PRF call would report
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (int k = 0; k < 16; k++) ASSERT_EQ(m[k] | c[k], 0) << dbSize;
  }
}

// Share B is the next ten random blocks, share A's masks the four after;
// the combined h elements are the products of lines through the masks.
TEST_F(Sketch, ClientProofDrawsAndCombinedProducts) {
  const uint128_t seed = block(0x1234, 0x5678), aShare = 987654321, bShare = 123456789;
  const int index = 42;
  // The expected batch has to be worked out before clientGenProof runs, because that call takes
  // blocks from the random source.
  const std::vector<uint128_t> batch = randomBatchUnder(drainRandomBatch().key);
  uint8_t outA[DPF_PROOF_SHARE_BYTES], outB[DPF_PROOF_SHARE_BYTES];
  clientGenProof(prg.get(), seed, index, aShare, bShare, outA, outB);
  // The call takes 14 blocks: ten for share B and four masks for share A. The other one subtracted
  // is the batch's first block, which is not handed out as a draw and which draws skips below.
  EXPECT_EQ(dpf::randomSourceView().buffered, kRandomBatchBlocks - 1 - 14);

  const uint128_t *draws = batch.data() + 1;
  uint128_t a[10], b[10];
  std::memcpy(a, outA, sizeof a);
  std::memcpy(b, outB, sizeof b);
  for (int k = 0; k < 10; k++) EXPECT_EQ(b[k], draws[k]) << k;
  // A share is two groups of five elements, one per multiplication, starting at 0 and 5: f0, g0,
  // then three h values. Only f0 and g0 of share A are plain draws, hence the slots 0, 1, 5 and 6.
  EXPECT_EQ(a[0], draws[10]);
  EXPECT_EQ(a[1], draws[11]);
  EXPECT_EQ(a[5], draws[12]);
  EXPECT_EQ(a[6], draws[13]);

  uint128_t weight;
  PRF(prg.get(), seed, 0, index, &weight);
  // x is the difference between the two servers' values at the written row, here 987654321 -
  // 123456789 = 864197532, and xw is that times the row's weight.
  const uint128_t x = refSub(aShare, bShare), xw = referenceMulMod(x, weight);
  // mult1: f1 = g1 = x w; mult2: f1 = x, g1 = x w.
  const uint128_t f1[2] = {xw, x}, g1[2] = {xw, xw};
  for (int mult = 0; mult < 2; mult++) {
    const int at = 5 * mult;
    // Subtracting share B from share A removes the random blocks common to both and leaves the
    // proof's real element.
    auto combined = [&](int k) { return refSub(a[at + k], b[at + k]); };
    const uint128_t f0 = combined(0), g0 = combined(1);
    // The value at 2 of the line through (0, f0) and (1, f1) is 2 * f1 - f0; with f0 = 3 and f1 =
    // 5 it is 7. The three h elements are thus f * g at 0, 1 and 2, the points evalQuadraticR
    // works from.
    const uint128_t f2 = refSub(refAdd(f1[mult], f1[mult]), f0), g2 = refSub(refAdd(g1[mult], g1[mult]), g0);
    EXPECT_EQ(combined(2), referenceMulMod(f0, g0)) << mult;
    EXPECT_EQ(combined(3), referenceMulMod(f1[mult], g1[mult])) << mult;
    EXPECT_EQ(combined(4), referenceMulMod(f2, g2)) << mult;
  }
}

struct SketchCase {
  const char *name;
  int dbSize, writtenRow;
  int proofRow;       // the row the client's proof claims
  int secondRow;      // another differing row, or -1
  bool unchanged;     // identical vectors, proof from equal shares
  bool swapAnswers, crossProofs, otherSeedB;
  int expected;
};

class SketchVerdict : public Sketch, public testing::WithParamInterface<SketchCase> {};

TEST_P(SketchVerdict, OnVectorsOfAWrite) {
  const SketchCase &t = GetParam();
  // Cases with the same size and written row get the same vectors and seeds, so the (6, 4) cases
  // differ from OneRowWritten only in the one thing they alter.
  std::mt19937_64 rng(t.dbSize * 100 + t.writtenRow);
  std::vector<uint128_t> va(t.dbSize), vb;
  for (auto &v : va) v = block(rng(), rng()) % kP;
  vb = va;
  if (!t.unchanged) vb[t.writtenRow] = block(rng(), rng()) % kP;
  // Adding 1 modulo P always changes the value and keeps it below P.
  if (t.secondRow >= 0) vb[t.secondRow] = refAdd(vb[t.secondRow], 1);

  uint8_t seedA[16], seedB[16];
  for (int k = 0; k < 16; k++) seedA[k] = seedB[k] = (uint8_t)rng();
  // One flipped bit gives server B another seed, while the client's proof below still uses server
  // A's.
  if (t.otherSeedB) seedB[3] ^= 0x40;
  uint128_t seed;
  std::memcpy(&seed, seedA, 16);

  uint8_t proofA[DPF_PROOF_SHARE_BYTES], proofB[DPF_PROOF_SHARE_BYTES];
  // The shares come from the written row but the weight from proofRow. In ProofForAnotherRow the
  // proof is therefore made for row 3, while the vectors differ in row 4.
  clientGenProof(prg.get(), seed, t.proofRow, va[t.writtenRow], vb[t.writtenRow], proofA, proofB);
  // std::swap on arrays exchanges their contents, so each server gets the other's share.
  if (t.crossProofs) std::swap(proofA, proofB);

  uint8_t mA[16], cA[16], mB[16], cB[16], ansA[DPF_ANSWER_BYTES], ansB[DPF_ANSWER_BYTES];
  serverSetupProof(prg.get(), seedA, t.dbSize, bytes(va), mA, cA);
  serverSetupProof(prg.get(), seedB, t.dbSize, bytes(vb), mB, cB);
  serverComputeQuery(prg.get(), seedA, mA, cA, proofA, ansA);
  serverComputeQuery(prg.get(), seedB, mB, cB, proofB, ansB);
  if (t.swapAnswers) std::swap(ansA, ansB);
  EXPECT_EQ(serverVerifyProof(ansA, ansB), t.expected);
}

// Equal vectors are accepted too: with equal shares the proof is for a difference of zero, which
// is what the servers' sketches show. The lambda turns the name field into the test's name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SketchVerdict,
    testing::Values(SketchCase{"OneRowWritten", 6, 4, 4, -1, false, false, false, false, 1},
                    SketchCase{"FirstOfSevenRows", 7, 0, 0, -1, false, false, false, false, 1},
                    SketchCase{"SingleRow", 1, 0, 0, -1, false, false, false, false, 1},
                    SketchCase{"NothingWrittenEqualShares", 6, 2, 2, -1, true, false, false, false, 1},
                    SketchCase{"ProofForAnotherRow", 6, 4, 3, -1, false, false, false, false, 0},
                    SketchCase{"TwoRowsDiffer", 6, 4, 4, 1, false, false, false, false, 0},
                    SketchCase{"AnswersSwapped", 6, 4, 4, -1, false, true, false, false, 0},
                    SketchCase{"ProofSharesCrosswise", 6, 4, 4, -1, false, false, true, false, 0},
                    SketchCase{"ServerBOtherSeed", 6, 4, 4, -1, false, false, false, true, 0}),
    [](const testing::TestParamInfo<SketchCase> &info) { return std::string(info.param.name); });

// A table held in parts: the sketches of the parts of any split add up to
// serverSetupProof's sketch of the whole, for every thread count.
TEST_F(Sketch, RangePartsAddUpToTheWhole) {
  constexpr int kRows = 20000;  // enough rows for several threads' parts
  std::mt19937_64 rng(7);
  std::vector<uint128_t> v(kRows);
  for (auto &x : v) x = block(rng(), rng()) % kP;
  uint8_t seed[16], m[16], c[16];
  for (auto &b : seed) b = (uint8_t)rng();
  serverSetupProof(prg.get(), seed, kRows, bytes(v), m, c);
  for (int threads : {1, 3}) {
    // The cuts 0 and kRows leave one of the two parts empty, which must then add nothing.
    for (int cut : {0, 1, 1023, 1024, 12345, kRows}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, cut at " + std::to_string(cut));
      uint8_t m1[16], c1[16], m2[16], c2[16];
      serverSetupProofRange(prg.get(), seed, 0, cut, bytes(v), m1, c1, threads);
      // The bounds stay the whole table's row numbers, while the pointer moves to the part's first
      // row, 16 bytes per row. The cast makes that product a size_t. At cut = kRows the pointer is
      // one past the end and there is no row to read.
      serverSetupProofRange(prg.get(), seed, cut, kRows, bytes(v) + 16 * (size_t)cut, m2, c2, threads);
      uint128_t a, b;
      std::memcpy(&a, m1, 16);
      std::memcpy(&b, m2, 16);
      // Parts add modulo P, not as plain integers. hex128 writes little-endian bytes, so its text
      // can be compared with toHex of the raw output.
      EXPECT_EQ(hex128(addModP(a, b)), toHex(m, 16));
      std::memcpy(&a, c1, 16);
      std::memcpy(&b, c2, 16);
      EXPECT_EQ(hex128(addModP(a, b)), toHex(c, 16));
    }
  }
}

}  // namespace
