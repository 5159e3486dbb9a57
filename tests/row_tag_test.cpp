// The rounds' write audit: honest writes pass for every split of the rows
// and thread count, on every cipher tier; key pairs that write more than one
// row fail whatever correction the client sends.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "attack_keys.h"
#include "dpf.h"
#include "aes_tiers.h"
#include "internal/aesni.h"

namespace {

using attack_keys::KeyPair;
using Block = std::array<uint8_t, 16>;

constexpr int kRows = 2500;  // not a whole number of the loop's runs
const std::vector<uint8_t> kData(40, 0xab);
const Block kSeed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Block kFoldSeed = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84};

Block correctionAt(const KeyPair &pair, int row) {
  Block cw{};
  EXPECT_EQ(clientRowTagCorrection(ctx, kSeed.data(), row, pair.a.data(), pair.b.data(), cw.data()), 1);
  return cw;
}

Block digest(const attack_keys::Key &key, const Block &cw, int lo = 0, int hi = kRows, int threads = 1) {
  Block d{};
  EXPECT_EQ(serverRowTagDigestThreads(ctx, kSeed.data(), kFoldSeed.data(), cw.data(), key.data(), lo, hi, d.data(),
                                      threads),
            1);
  return d;
}

bool passes(const KeyPair &pair, const Block &cw) {
  const Block a = digest(pair.a, cw), b = digest(pair.b, cw);
  return serverRowTagVerify(a.data(), b.data()) == 1;
}

// Rows where the two keys' data shares differ.
int rowsWritten(const KeyPair &pair) {
  const int len = (int)kData.size();
  std::vector<uint8_t> sharesA((size_t)kRows * 48), sharesB((size_t)kRows * 48);
  std::vector<uint128_t> seeds((size_t)kRows);
  evalDPFRange(ctx, pair.a.data(), 0, kRows, len, seeds.data(), sharesA.data());
  evalDPFRange(ctx, pair.b.data(), 0, kRows, len, seeds.data(), sharesB.data());
  int written = 0;
  for (int row = 0; row < kRows; row++)
    written += std::memcmp(&sharesA[(size_t)row * 48], &sharesB[(size_t)row * 48], (size_t)len) != 0;
  return written;
}

class RowTagTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initializeCipher(); }
};

TEST_F(RowTagTest, GenuineWritesPassForEverySplitThreadCountAndTier) {
  for (int row : {0, 1, 1023, 1024, kRows - 1}) {
    SCOPED_TRACE(row);
    const KeyPair pair = attack_keys::genuinePair(ctx, row, kData);
    const Block cw = correctionAt(pair, row);
    ASSERT_TRUE(passes(pair, cw));
    const Block whole = digest(pair.a, cw);
    // Enough rows for several parts.
    const Block wide = digest(pair.a, cw, 0, 8 * kRows);
    for (int threads : {2, 3, 8}) EXPECT_EQ(digest(pair.a, cw, 0, 8 * kRows, threads), wide) << threads;
    for (int cut : {0, 1, 700, 1024, kRows}) {
      Block parts{};
      rowTagDigestCombine(digest(pair.a, cw, 0, cut).data(), digest(pair.a, cw, cut, kRows).data(), parts.data());
      EXPECT_EQ(parts, whole) << cut;
    }
    // The same bytes on every tier of the cipher.
    for (const aes_tiers::Backend &backend : aes_tiers::backends()) {
      aes_tiers::use(backend);
      EXPECT_EQ(correctionAt(pair, row), cw) << backend.name();
      EXPECT_EQ(digest(pair.b, cw), whole) << backend.name();
    }
    aes_tiers::useFastest();
  }
}

TEST_F(RowTagTest, EmptyRangeDigestsToZeroAndBadArgumentsWriteNothing) {
  const KeyPair pair = attack_keys::genuinePair(ctx, 3, kData);
  const Block cw = correctionAt(pair, 3);
  EXPECT_EQ(digest(pair.a, cw, 5, 5), Block{});
  Block untouched;
  untouched.fill(0xee);
  Block out = untouched;
  attack_keys::Key bad = pair.a;
  bad[0] = 129;
  EXPECT_EQ(serverRowTagDigest(ctx, kSeed.data(), kFoldSeed.data(), cw.data(), bad.data(), 0, 8, out.data()), 0);
  EXPECT_EQ(serverRowTagDigest(ctx, kSeed.data(), kFoldSeed.data(), cw.data(), pair.a.data(), 8, 7, out.data()), 0);
  EXPECT_EQ(serverRowTagDigest(ctx, kSeed.data(), kFoldSeed.data(), cw.data(), pair.a.data(), -1, 7, out.data()), 0);
  EXPECT_EQ(out, untouched);
  // The client's correction for such a key: none, a zero one.
  EXPECT_EQ(clientRowTagCorrection(ctx, kSeed.data(), 3, bad.data(), pair.b.data(), out.data()), 0);
  EXPECT_EQ(out, Block{});
}

TEST_F(RowTagTest, ACorrectionFitsOnlyItsSeedAndRow) {
  const KeyPair pair = attack_keys::genuinePair(ctx, 77, kData);
  EXPECT_FALSE(passes(pair, correctionAt(pair, 78)));
  Block otherSeed{};
  EXPECT_EQ(clientRowTagCorrection(ctx, kFoldSeed.data(), 77, pair.a.data(), pair.b.data(), otherSeed.data()), 1);
  EXPECT_FALSE(passes(pair, otherSeed));
  // Key A and key B swapped give the same correction (it is their XOR), and
  // each server still tags its own leaves: the pair passes either way round.
  EXPECT_TRUE(passes(KeyPair{pair.b, pair.a}, correctionAt(pair, 77)));
}

// Each pair writes two rows or more; the client may send the correction
// that fits any one of them, and none passes.
TEST_F(RowTagTest, PairsThatWriteMoreThanOneRowFailWhateverTheCorrection) {
  constexpr int kRow = 1200;
  const KeyPair genuine = attack_keys::genuinePair(ctx, kRow, kData);
  const struct {
    const char *what;
    KeyPair pair;
    std::vector<int> rows;  // rows it writes, to fit the correction to
  } cases[] = {
      {"flood", attack_keys::floodPair(kData), {0, kRow, kRows - 1}},
      {"sibling", attack_keys::siblingPair(genuine, kRow), {kRow, kRow ^ 1}},
      {"seed bit 0 at the sibling", attack_keys::lastSeedDeltaPair(genuine, 1), {kRow, kRow ^ 1}},
      {"top seed bit at the sibling", attack_keys::lastSeedDeltaPair(genuine, (uint128_t)1 << 127), {kRow, kRow ^ 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_GE(rowsWritten(c.pair), 2);
    for (int row : c.rows) EXPECT_FALSE(passes(c.pair, correctionAt(c.pair, row))) << row;
    EXPECT_FALSE(passes(c.pair, Block{}));
  }
}

// Pending writes audited in one pass give each write's single audit, byte
// for byte: genuine and attack keys, a malformed key among them, more keys
// than one pass takes, any row range, thread count and tier.
TEST_F(RowTagTest, ManyKeysInOnePassEqualTheirSingleAudits) {
  constexpr int kRow = 1200;
  const KeyPair genuine = attack_keys::genuinePair(ctx, kRow, kData);
  std::vector<attack_keys::Key> keys;
  for (const KeyPair &pair : {genuine, attack_keys::floodPair(kData), attack_keys::siblingPair(genuine, kRow),
                              attack_keys::lastSeedDeltaPair(genuine, 1)}) {
    keys.push_back(pair.a);
    keys.push_back(pair.b);
  }
  for (int row = 0; keys.size() < 19; row += 131) keys.push_back(attack_keys::genuinePair(ctx, row, kData).a);
  keys[5][0] = 129;  // over 128 levels
  std::vector<const uint8_t *> keyPointers;
  std::vector<Block> seeds, foldSeeds, corrections;
  for (size_t i = 0; i < keys.size(); i++) {
    keyPointers.push_back(keys[i].data());
    Block seed = kSeed, foldSeed = kFoldSeed, cw{};
    seed[0] = (uint8_t)i;
    foldSeed[1] = (uint8_t)(3 * i);
    cw[2] = (uint8_t)(7 * i + 1);
    seeds.push_back(seed);
    foldSeeds.push_back(foldSeed);
    corrections.push_back(cw);
  }
  const int numKeys = (int)keys.size();
  for (const aes_tiers::Backend &backend : aes_tiers::backends()) {
    aes_tiers::use(backend);
    for (const auto &[lo, hi, threads] : {std::array<int, 3>{0, kRows, 1}, {700, kRows, 3}, {5, 5, 2}}) {
      SCOPED_TRACE(backend.name() + " rows " + std::to_string(lo) + ".." + std::to_string(hi) + ", " +
                   std::to_string(threads) + " threads");
      std::vector<Block> want(keys.size()), got(keys.size());
      std::vector<int> wantMade(keys.size()), gotMade(keys.size(), 7);
      testing::internal::CaptureStdout();
      for (int i = 0; i < numKeys; i++)
        wantMade[i] = serverRowTagDigestThreads(ctx, seeds[i].data(), foldSeeds[i].data(), corrections[i].data(),
                                                keyPointers[i], lo, hi, want[i].data(), threads);
      const std::string wantPrinted = testing::internal::GetCapturedStdout();
      testing::internal::CaptureStdout();
      const int made = serverRowTagDigestKeys(ctx, keyPointers.data(), numKeys, seeds[0].data(), foldSeeds[0].data(),
                                              corrections[0].data(), lo, hi, got[0].data(), gotMade.data(), threads);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), wantPrinted);
      EXPECT_EQ(made, numKeys - 1);
      EXPECT_EQ(gotMade, wantMade);
      EXPECT_EQ(got, want);
    }
  }
  aes_tiers::useFastest();
}

}  // namespace
