// The layered audit: known answers of the three sides, the verdict on
// one-row writes (power-of-two and other sizes) and on faulty ones, the
// auditor's report text, and sizes outside the layer count's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

#include "internal/cipher.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// The pointer aliases v's storage: what a callee writes through it lands in the vector, and
// resizing v would leave it dangling.
uint8_t *bytes(std::vector<uint128_t> &v) { return reinterpret_cast<uint8_t *>(v.data()); }

// Lowest bit first, then a newline: 8 gives 0001 followed by 124 zeros.
std::string bitsLine(uint128_t v) {
  std::string s;
  for (int i = 0; i < 128; i++) s += ((v >> i) & 1) ? '1' : '0';
  return s + "\n";
}

// Gives 1, 0 or -1 by two comparisons, so memcmp results of any size can be compared with fixed
// expectations.
int sign(int v) { return (v > 0) - (v < 0); }

// Plays the client, both servers and the auditor in one process: run() produces what the parties
// would send, audit() gives the verdict on it.
class Layered : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no cipher context is shared between
  // tests.
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};

  // Predictions and both servers' outputs (each server folds a copy).
  struct Run {
    // One byte per layer, telling which of the layer's two positions should hold the nonzero
    // difference.
    std::vector<uint8_t> bits;
    // nonZero has one block per layer, outA and outB two, so layer i's outputs are at 2 * i and 2
    // * i + 1.
    std::vector<uint128_t> nonZero, outA, outB;
  };
  // The vectors come by value because serverVerify folds its input in place; the callers go on
  // using theirs. The client works with seedA alone, so a different seedB puts server B out of
  // step with both the prediction and server A.
  Run run(uint128_t seedA, uint128_t seedB, int dbLayers, std::vector<uint128_t> va,
          std::vector<uint128_t> vb, int predictedRow, uint128_t aShare, uint128_t bShare) {
    Run r;
    r.bits.assign(dbLayers, 0xEE);
    r.nonZero.resize(dbLayers);
    r.outA.resize(2 * dbLayers);
    r.outB.resize(2 * dbLayers);
    clientVerify(prg.get(), seedA, predictedRow, aShare, bShare, dbLayers, r.bits.data(), bytes(r.nonZero));
    serverVerify(prg.get(), reinterpret_cast<uint8_t *>(&seedA), dbLayers, (int)va.size(), bytes(va),
                 bytes(r.outA));
    serverVerify(prg.get(), reinterpret_cast<uint8_t *>(&seedB), dbLayers, (int)vb.size(), bytes(vb),
                 bytes(r.outB));
    return r;
  }
  // Swapping hands B's outputs over as A's, which turns the sign of each difference around. r is
  // not const because bytes() needs a mutable vector.
  static int audit(Run &r, bool swapOutputs = false) {
    return auditorVerify((int)r.bits.size(), r.bits.data(), bytes(r.nonZero),
                         bytes(swapOutputs ? r.outB : r.outA), bytes(swapOutputs ? r.outA : r.outB));
  }
};

TEST_F(Layered, KnownAnswers) {
  auto client = katCases("clientVerify"), server = katCases("serverVerify"), auditor = katCases("auditorVerify");
  // The [0] accesses below rely on these size checks, which also make a second recorded case fail
  // here rather than go untested.
  ASSERT_EQ(client.size(), 1u);
  ASSERT_EQ(server.size(), 1u);
  ASSERT_EQ(auditor.size(), 1u);

  auto &ca = client[0]["args"];
  const int layers = ca["dbLayers"];
  std::vector<uint8_t> bits(layers);
  std::vector<uint128_t> nonZero(layers);
  clientVerify(prg.get(), u128(ca["seed"]), ca["index"], u128(ca["aShare"]), u128(ca["bShare"]), layers,
               bits.data(), bytes(nonZero));
  EXPECT_EQ(toHex(bits.data(), bits.size()), client[0]["result"]["bits"].get<std::string>());
  EXPECT_EQ(nonZero, u128List(client[0]["result"]["nonZeroVectors"]));

  auto &sa = server[0]["args"];
  std::vector<uint128_t> v = u128List(sa["vector"]), out(2 * sa["dbLayers"].get<int>());
  std::vector<uint8_t> seed = fromHex(sa["seed"]);
  serverVerify(prg.get(), seed.data(), sa["dbLayers"], sa["dbSize"], bytes(v), bytes(out));
  EXPECT_EQ(out, u128List(server[0]["result"]["outVectors"]));
  // The folded vector belongs to the known answer as well, since serverVerify leaves its result in
  // the caller's buffer.
  EXPECT_EQ(v, u128List(server[0]["result"]["vectorAfter"]));

  auto &aa = auditor[0]["args"];
  std::vector<uint8_t> abits = fromHex(aa["bits"]);
  std::vector<uint128_t> nz = u128List(aa["nonZeroVectors"]), oa = u128List(aa["outVectorsA"]),
                         ob = u128List(aa["outVectorsB"]);
  // The auditor reports on standard output, so its text can be compared only if the capture starts
  // before the call.
  testing::internal::CaptureStdout();
  EXPECT_EQ(auditorVerify(aa["dbLayers"], abits.data(), bytes(nz), bytes(oa), bytes(ob)),
            auditor[0]["result"]["pass"].get<int>());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), auditor[0]["result"]["text"].get<std::string>());
}

struct LayeredCase {
  const char *name;
  int dbSize, dbLayers, writtenRow;
  int predictedRow;  // the row the client predicts
  int secondRow;     // another differing row, or -1
  // swapOutputs exchanges the servers' outputs at the auditor; otherSeedB runs server B with the
  // lowest seed bit flipped.
  bool swapOutputs, otherSeedB;
  int expected;
};

class LayeredVerdict : public Layered, public testing::WithParamInterface<LayeredCase> {};

TEST_P(LayeredVerdict, OnVectorsOfAWrite) {
  const LayeredCase &t = GetParam();
  // The generator's seed makes each case repeatable and depends only on sizes and written row: the
  // six-row cases writing row 4 all get 6 * 1000 + 3 * 10 + 4 = 6034. The faulty ones therefore
  // use the same base vectors as the passing SixRowsThreeLayers, and the fault is what sets them
  // apart.
  std::mt19937_64 rng(t.dbSize * 1000 + t.dbLayers * 10 + t.writtenRow);
  std::vector<uint128_t> va(t.dbSize), vb;
  for (auto &v : va) v = block(rng(), rng()) % kP;
  vb = va;
  vb[t.writtenRow] = block(rng(), rng()) % kP;
  // This second difference is not told to the client, whose prediction covers the written row
  // alone.
  if (t.secondRow >= 0) vb[t.secondRow] ^= 4;
  const uint128_t seed = block(rng(), rng());
  const uint128_t seedB = t.otherSeedB ? seed ^ 1 : seed;

  // The shares are those of the written row even when predictedRow names another, so that case has
  // the right value at the wrong place.
  Run r = run(seed, seedB, t.dbLayers, va, vb, t.predictedRow, va[t.writtenRow], vb[t.writtenRow]);
  testing::internal::CaptureStdout();
  EXPECT_EQ(audit(r, t.swapOutputs), t.expected);
  const std::string report = testing::internal::GetCapturedStdout();
  if (t.expected == 1) {
    EXPECT_EQ(report, "");
  } else {
    // Layer 0 sees the fault; every failing layer prints an eight-line report.
    EXPECT_EQ(report.rfind("fail conditions in round 0: ", 0), 0u) << report;
    // How many layers fail depends on the case, so the line count is only held to a multiple of
    // eight.
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n') % 8, 0);
  }
}

// Three layers halve up to 2^3 = 8 rows, so the cases with five and six rows cover sizes that do
// not fill the halves. The last four cases each bring in one fault. The lambda gives the tests
// readable names; GoogleTest requires these to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayeredVerdict,
    testing::Values(LayeredCase{"SixRowsThreeLayers", 6, 3, 4, 4, -1, false, false, 1},
                    LayeredCase{"SixRowsThreeLayersRow5", 6, 3, 5, 5, -1, false, false, 1},
                    LayeredCase{"EightRowsThreeLayers", 8, 3, 7, 7, -1, false, false, 1},
                    LayeredCase{"FiveRowsThreeLayers", 5, 3, 0, 0, -1, false, false, 1},
                    LayeredCase{"OneRowOneLayer", 1, 1, 0, 0, -1, false, false, 1},
                    LayeredCase{"PredictionForAnotherRow", 6, 3, 4, 1, -1, false, false, 0},
                    LayeredCase{"TwoRowsDiffer", 6, 3, 4, 4, 2, false, false, 0},
                    LayeredCase{"OutputsSwapped", 6, 3, 4, 4, -1, true, false, 0},
                    LayeredCase{"ServerBOtherSeed", 6, 3, 4, 4, -1, false, true, 0}),
    [](const testing::TestParamInfo<LayeredCase> &info) { return std::string(info.param.name); });

TEST_F(Layered, EveryRowOfSixPasses) {
  std::vector<uint128_t> va = {11, 22, 33, 44, 55, 66};
  for (int row = 0; row < 6; row++) {
    std::vector<uint128_t> vb = va;
    // 1000 to 1005 differ from each old value, so there is a real difference in the row being
    // tested.
    vb[row] = 1000 + row;
    Run r = run(77, 77, 3, va, vb, row, va[row], vb[row]);
    EXPECT_EQ(audit(r), 1) << row;
  }
}

TEST_F(Layered, FoldLeavesTheSumInTheFirstRow) {
  // As plain integers the entries sum to 2P + 15, so the folding has to reduce to arrive at 15.
  // Three layers need the six output blocks.
  std::vector<uint128_t> v = {kP - 1, 5, kP - 2, 9, 1, 3}, out(6);
  uint128_t seed = 99;
  serverVerify(prg.get(), reinterpret_cast<uint8_t *>(&seed), 3, 6, bytes(v), bytes(out));
  EXPECT_EQ(v[0], (uint128_t)15);  // -1 + 5 - 2 + 9 + 1 + 3 modulo P
}

TEST_F(Layered, NoLayersWritesNothingAndPasses) {
  // 0xEE and the sevens are markers: with no layers, none of the buffers may be written.
  uint8_t bits[1] = {0xEE};
  uint128_t nonZero[1] = {7}, out[2] = {7, 7}, v[2] = {1, 2};
  uint128_t seed = 5;
  clientVerify(prg.get(), seed, 0, 3, 4, 0, bits, reinterpret_cast<uint8_t *>(nonZero));
  serverVerify(prg.get(), reinterpret_cast<uint8_t *>(&seed), 0, 2, reinterpret_cast<uint8_t *>(v),
               reinterpret_cast<uint8_t *>(out));
  EXPECT_EQ(bits[0], 0xEE);
  EXPECT_EQ(nonZero[0], (uint128_t)7);
  EXPECT_EQ(out[0], (uint128_t)7);
  EXPECT_EQ(out[1], (uint128_t)7);
  // Without a layer there is no fold either, so the vector keeps its contents.
  EXPECT_EQ(v[1], (uint128_t)2);
  testing::internal::CaptureStdout();
  // Null buffers are accepted here because a count of zero leaves nothing to read.
  EXPECT_EQ(auditorVerify(0, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Layer 0 passes; layer 1 sees 8 where 7 was predicted; layer 2 has a nonzero
// in the position that should be zero.
TEST_F(Layered, ReportOfEachFailingLayer) {
  const uint8_t bits[3] = {0, 1, 2};  // a byte other than 0 counts as 1
  std::vector<uint128_t> nonZero = {5, 7, 9};
  // A minus B per layer: (5, 0), (0, 8), (2, 9). Layer 0 has bit 0 and expects 5 in the first
  // position; the other two expect their value in the second and zero in the first, where layer 2
  // finds 2.
  std::vector<uint128_t> outA = {10, 3, 4, 20, 6, 9}, outB = {5, 3, 4, 12, 4, 0};
  testing::internal::CaptureStdout();
  EXPECT_EQ(auditorVerify(3, bits, bytes(nonZero), bytes(outA), bytes(outB)), 0);
  const std::string report = testing::internal::GetCapturedStdout();

  // Each report: its first line (memcmp's numbers, of which only the sign is
  // fixed), then seven fixed lines.
  std::istringstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  // Two failing layers at eight lines each; layer 0 must print nothing.
  ASSERT_EQ(lines.size(), 16u) << report;
  std::vector<std::vector<int>> rounds;
  std::string bodies;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i % 8 != 0) {
      bodies += lines[i];
      continue;
    }
    int round, zeroCompare, valueCompare;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "fail conditions in round %d: %d %d", &round, &zeroCompare, &valueCompare),
              3)
        << lines[i];
    // Rebuilding the line from the parsed numbers checks the exact spacing, such as the blank
    // before the newline, which sscanf would let pass.
    EXPECT_EQ(lines[i], "fail conditions in round " + std::to_string(round) + ": " + std::to_string(zeroCompare) +
                            " " + std::to_string(valueCompare) + " \n");
    rounds.push_back({round, sign(zeroCompare), sign(valueCompare)});
  }
  // Round 1 has its zero in place but saw more than expected; round 2 has the expected value but a
  // nonzero where zero belongs.
  EXPECT_EQ(rounds, (std::vector<std::vector<int>>{{1, 0, 1}, {2, 1, 0}}));

  // The difference is printed both ways round with plain 128-bit wraparound, not modulo P: 7 - 8
  // gives 128 ones, 8 - 7 gives 1.
  const std::string body1 = "auditor expected to see \n" + bitsLine(7) + "but auditor saw \n" + bitsLine(8) +
                            "difference \n" + bitsLine(~(uint128_t)0) + bitsLine(1);
  const std::string body2 = "auditor expected to see \n" + bitsLine(9) + "but auditor saw \n" + bitsLine(9) +
                            "difference \n" + bitsLine(0) + bitsLine(0);
  EXPECT_EQ(bodies, body1 + body2);
}

// Halves never exceed the rows there are: a vector shorter than
// 2^(dbLayers - 1) is read as if zero-padded, and a layer count above 31
// keeps every row in the lower half of its first layers.
TEST_F(Layered, SizesOutsideTheLayerRange) {
  std::vector<uint128_t> shortA = {1, 2, 3}, shortB = {1, 9, 3};
  std::vector<uint128_t> paddedA = shortA, paddedB = shortB;
  // Four layers make 2^(4 - 1) = 8 the full length; resize fills the new entries with zeros.
  paddedA.resize(8);
  paddedB.resize(8);
  Run exact = run(3, 3, 4, shortA, shortB, 1, 2, 9);
  Run padded = run(3, 3, 4, paddedA, paddedB, 1, 2, 9);
  EXPECT_EQ(exact.outA, padded.outA);
  EXPECT_EQ(exact.outB, padded.outB);
  // One verdict is enough, as the outputs were just found equal to those of the padded run.
  EXPECT_EQ(audit(exact), 1);

  std::vector<uint128_t> va = {11, 22, 33, 44, 55, 66}, vb = va;
  // Zero is a value like any other for server B's row: it differs from 44, and the client is given
  // both.
  vb[3] = 0;
  Run deep = run(8, 8, 40, va, vb, 3, va[3], vb[3]);
  EXPECT_EQ(audit(deep), 1);
}

}  // namespace
