// Range evaluation against evalDPF, and both against a step-by-step
// reference, at every row: genuine and malformed keys, ranges of every
// shape, both cipher back ends, every thread count, and split ranges.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "aes_tiers.h"
#include "internal/aesni.h"
#include "internal/cipher.h"
#include "internal/keystream.h"
#include "test_support.h"

using namespace testing_support;

namespace {

struct RangeOutput {
  std::vector<uint128_t> seeds;
  std::vector<uint8_t> shares;
  bool operator==(const RangeOutput &o) const { return seeds == o.seeds && shares == o.shares; }
};

// Outputs of rows [lo, hi) with a guard block after each buffer.
RangeOutput evalRange(EVP_CIPHER_CTX *c, const uint8_t *k, int lo, int hi, int dataSize,
                      int threads = 0) {
  const size_t rows = (size_t)(hi - lo), shareBytes = (size_t)dpf::dataShareBytes(dataSize);
  RangeOutput out{std::vector<uint128_t>(rows + 1, 99), std::vector<uint8_t>(rows * shareBytes + 16, 0xA5)};
  if (threads == 0)
    evalDPFRange(c, k, lo, hi, dataSize, out.seeds.data(), out.shares.data());
  else
    evalDPFRangeThreads(c, k, lo, hi, dataSize, out.seeds.data(), out.shares.data(), threads);
  EXPECT_EQ(out.seeds.back(), (uint128_t)99) << "wrote past the seeds";
  for (size_t i = rows * shareBytes; i < out.shares.size(); i++) EXPECT_EQ(out.shares[i], 0xA5);
  out.seeds.pop_back();
  out.shares.resize(rows * shareBytes);
  return out;
}

RangeOutput evalEachRow(EVP_CIPHER_CTX *c, const uint8_t *k, int lo, int hi, int dataSize) {
  const size_t shareBytes = (size_t)dpf::dataShareBytes(dataSize);
  RangeOutput out;
  out.shares.resize((size_t)(hi - lo) * shareBytes);
  for (int x = lo; x < hi; x++)
    out.seeds.push_back(evalDPF(c, k, (uint128_t)x, dataSize, out.shares.data() + (x - lo) * shareBytes));
  return out;
}

// evalDPF as the key format defines it, step by step on dpfPRG and an EVP
// counter-mode context: the reference for the fast paths.
RangeOutput referenceEachRow(EVP_CIPHER_CTX *c, const uint8_t *k, int lo, int hi, int dataSize) {
  const int n = k[0], shareBytes = dpf::dataShareBytes(dataSize);
  RangeOutput out;
  for (int x = lo; x < hi; x++) {
    uint128_t seed;
    std::memcpy(&seed, k + 1, 16);
    int t = k[17] & 1;
    for (int i = 1; i <= n; i++) {
      const uint8_t *level = k + 18 + 18 * (i - 1);
      uint128_t sL, sR, cw;
      int tL, tR;
      dpfPRG(c, seed, &sL, &sR, &tL, &tR);
      std::memcpy(&cw, level, 16);
      if (t) {
        sL ^= cw;
        sR ^= cw;
        tL ^= level[16];
        tR ^= level[17];
      }
      const bool right = ((uint128_t)x >> (n - i)) & 1;
      seed = right ? sR : sL;
      t = (right ? tR : tL) & 1;
    }
    out.seeds.push_back(seed);
    std::vector<uint8_t> share((size_t)shareBytes, 0);
    uint8_t seedKey[16], iv[16] = {0};
    std::memcpy(seedKey, &seed, 16);
    dpf::CipherCtxPtr ctr(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctr.get(), EVP_aes_128_ctr(), nullptr, seedKey, iv);
    int len = 0;
    if (shareBytes) EVP_EncryptUpdate(ctr.get(), share.data(), &len, share.data(), shareBytes);
    for (int m = 0; m < dataSize && t; m++) share[m] ^= k[18 * (n + 1) + m];
    out.shares.insert(out.shares.end(), share.begin(), share.end());
  }
  return out;
}

// Key bytes for n levels: a genuine key of a pair, or random bytes (seed
// corrections with bit 0 set, bit corrections other than 0 and 1).
std::vector<uint8_t> makeKey(EVP_CIPHER_CTX *c, int n, int dataSize, bool genuine, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> key((size_t)DPF_KEY_BYTES(n, dataSize));
  if (!genuine) {
    for (uint8_t &b : key) b = (uint8_t)rng();
    key[0] = (uint8_t)n;
    return key;
  }
  std::vector<uint8_t> data((size_t)dataSize);
  for (uint8_t &b : data) b = (uint8_t)rng();
  const uint128_t mask = n == 128 ? ~(uint128_t)0 : ((uint128_t)1 << n) - 1;
  uint8_t *k0, *k1;
  genDPF(c, n, (uint128_t)(rng() % 3000) & mask, dataSize, data.data(), &k0, &k1);
  std::memcpy(key.data(), (rng() & 1) ? k1 : k0, key.size());
  free(k0);
  free(k1);
  return key;
}

// (levels, data bytes, lo, hi)
using RangeCase = std::tuple<int, int, int, int>;

class EvalRange : public testing::TestWithParam<RangeCase> {
 protected:
  void TearDown() override { aes_tiers::useFastest(); }
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

TEST_P(EvalRange, EqualsEvalDpfAtEveryRow) {
  const auto [n, dataSize, lo, hi] = GetParam();
  for (bool genuine : {true, false}) {
    const std::vector<uint8_t> key = makeKey(prg.get(), n, dataSize, genuine, (uint64_t)n * 131 + (uint64_t)lo);
    const RangeOutput want = evalEachRow(prg.get(), key.data(), lo, hi, dataSize);
    ASSERT_EQ(want, referenceEachRow(prg.get(), key.data(), lo, hi, dataSize))
        << "evalDPF, " << (genuine ? "genuine" : "random") << " key";
    for (const aes_tiers::Backend &backend : aes_tiers::backends()) {
      aes_tiers::use(backend);
      const RangeOutput got = evalRange(prg.get(), key.data(), lo, hi, dataSize);
      const std::string where = std::string(genuine ? "genuine" : "random") + " key, " + backend.name();
      ASSERT_EQ(got.seeds, want.seeds) << where;
      ASSERT_EQ(got.shares, want.shares) << where;
      std::vector<uint128_t> seedsOnly((size_t)(hi - lo));
      evalDPFRange(prg.get(), key.data(), lo, hi, dataSize, seedsOnly.data(), nullptr);
      ASSERT_EQ(seedsOnly, want.seeds);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EvalRange,
    testing::Values(RangeCase{128, 16, 0, 1200},     // several chunks from row 0
                    RangeCase{128, 18, 511, 1537},   // chunk edges off by one
                    RangeCase{128, 0, 7, 8},         // one row, no data
                    RangeCase{128, 1, 1000, 1003},   // a few rows inside a chunk
                    RangeCase{64, 33, 2047, 2100},   // across a change of chunk bit 2
                    RangeCase{31, 16, INT_MAX - 700, INT_MAX},
                    RangeCase{32, 5, INT_MAX - 40, INT_MAX},
                    RangeCase{30, 16, (1 << 30) - 300, (1 << 30) + 300},  // wraps at 2^30
                    RangeCase{9, 16, 100, 1300},     // one chunk is the whole tree, wrapping
                    RangeCase{8, 7, 0, 700},         // fewer levels than a chunk
                    RangeCase{1, 16, 3, 9}, RangeCase{2, 20, 0, 11},
                    RangeCase{0, 7, 5, 12},          // the root at every row
                    RangeCase{0, 0, 0, 3}));

class EvalRangeSplit : public testing::Test {
 protected:
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

TEST_F(EvalRangeSplit, EveryThreadCountAndEverySplitGivesOneCallsOutput) {
  for (int n : {128, 10}) {
    const std::vector<uint8_t> key = makeKey(prg.get(), n, 16, true, 5);
    const int lo = 300, hi = 5300;
    const RangeOutput whole = evalRange(prg.get(), key.data(), lo, hi, 16);
    for (int threads = 1; threads <= 8; threads++)
      EXPECT_EQ(evalRange(prg.get(), key.data(), lo, hi, 16, threads), whole) << threads << " threads";
    EXPECT_EQ(evalRange(prg.get(), key.data(), lo, hi, 16, 0), whole);  // below 1 counts as 1

    RangeOutput pieces;
    const int cuts[] = {lo, 301, 1024, 1025, 2999, hi};
    for (int i = 0; i + 1 < 6; i++) {
      RangeOutput part = evalRange(prg.get(), key.data(), cuts[i], cuts[i + 1], 16);
      pieces.seeds.insert(pieces.seeds.end(), part.seeds.begin(), part.seeds.end());
      pieces.shares.insert(pieces.shares.end(), part.shares.begin(), part.shares.end());
    }
    EXPECT_EQ(pieces, whole) << n << " levels";
  }
}

TEST_F(EvalRangeSplit, EmptyRangesAndBadKeysWriteNothing) {
  const std::vector<uint8_t> key = makeKey(prg.get(), 128, 16, true, 6);
  uint128_t seeds[4] = {1, 2, 3, 4};
  uint8_t shares[64];
  std::memset(shares, 0x5A, sizeof shares);
  for (auto [lo, hi] : {std::pair{5, 5}, std::pair{9, 3}, std::pair{-2, 2}}) {
    evalDPFRange(prg.get(), key.data(), lo, hi, 16, seeds, shares);
    evalDPFRangeThreads(prg.get(), key.data(), lo, hi, 16, seeds, shares, 4);
  }
  // Only byte 0 of the bad key is readable: the sanitizer build catches more.
  std::unique_ptr<uint8_t[]> bad(new uint8_t[1]{129});
  testing::internal::CaptureStdout();
  evalDPFRange(prg.get(), bad.get(), 0, 4, 16, seeds, shares);
  evalDPFRangeThreads(prg.get(), bad.get(), 0, 4, 16, seeds, shares, 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid dpf key\ninvalid dpf key\n");
  EXPECT_TRUE(seeds[0] == 1 && seeds[3] == 4);
  for (uint8_t b : shares) EXPECT_EQ(b, 0x5A);
}

// The two keys of a pair agree at every row but the index, where the data
// shares combine to the data.
TEST_F(EvalRangeSplit, PairOverARangeIsAPointFunction) {
  const uint8_t data[16] = "range of a pair";
  uint8_t *k0, *k1;
  genDPF(prg.get(), 128, 777, 16, data, &k0, &k1);
  const RangeOutput a = evalRange(prg.get(), k0, 0, 2000, 16, 3), b = evalRange(prg.get(), k1, 0, 2000, 16, 5);
  free(k0);
  free(k1);
  for (int x = 0; x < 2000; x++) {
    if (x == 777) {
      ASSERT_NE(a.seeds[x], b.seeds[x]);
      for (int m = 0; m < 16; m++) ASSERT_EQ(a.shares[x * 16 + m] ^ b.shares[x * 16 + m], data[m]);
    } else {
      ASSERT_EQ(a.seeds[x], b.seeds[x]) << x;
      ASSERT_EQ(std::memcmp(&a.shares[x * 16], &b.shares[x * 16], 16), 0) << x;
    }
  }
}

}  // namespace
