// Writes applied to a table against evaluating with evalDPFRange and XORing
// the data shares in by hand: ranges and row sizes of every shape, genuine
// and random keys, every back end, every thread count, batches of keys in
// any order, and keys that are malformed.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "aes_tiers.h"
#include "internal/aesni.h"
#include "internal/cipher.h"
#include "internal/keystream.h"

namespace {

using Table = std::vector<uint8_t>;

Table randomTable(size_t bytes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Table t(bytes);
  for (uint8_t &b : t) b = (uint8_t)rng();
  return t;
}

// A genuine key of a pair written at a row near lo, or random bytes with
// bit corrections other than 0 and 1.
std::vector<uint8_t> makeKey(EVP_CIPHER_CTX *c, int n, int dataSize, bool genuine, int lo, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> key((size_t)DPF_KEY_BYTES(n, dataSize));
  for (uint8_t &b : key) b = (uint8_t)rng();
  key[0] = (uint8_t)n;
  if (genuine) {
    std::vector<uint8_t> data((size_t)dataSize, 0x3c);
    const uint128_t mask = n == 128 ? ~(uint128_t)0 : ((uint128_t)1 << n) - 1;
    uint8_t *k0, *k1;
    genDPF(c, n, (uint128_t)(lo + rng() % 600) & mask, dataSize, data.data(), &k0, &k1);
    std::memcpy(key.data(), (rng() & 1) ? k1 : k0, key.size());
    free(k0);
    free(k1);
  }
  return key;
}

// The table after XORing each key's evalDPFRange shares in by hand.
Table referenceApply(EVP_CIPHER_CTX *c, const std::vector<const uint8_t *> &keys, int lo, int hi,
                     int dataSize, Table table) {
  const size_t rows = (size_t)(hi - lo), shareBytes = (size_t)dpf::dataShareBytes(dataSize);
  std::vector<uint128_t> seeds(rows);
  std::vector<uint8_t> shares(rows * shareBytes);
  for (const uint8_t *k : keys) {
    evalDPFRange(c, k, lo, hi, dataSize, seeds.data(), shares.data());
    for (size_t x = 0; x < rows; x++)
      for (size_t m = 0; m < (size_t)dataSize; m++) table[x * dataSize + m] ^= shares[x * shareBytes + m];
  }
  return table;
}

class EvalRangeXor : public testing::Test {
 protected:
  void TearDown() override { aes_tiers::useFastest(); }
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

// (levels, data bytes, lo, hi)
using XorCase = std::tuple<int, int, int, int>;

TEST_F(EvalRangeXor, OneKeyEqualsEvalRangeXoredByHand) {
  const XorCase cases[] = {
      {128, 256, 0, 1200},     // several leaf chunks and table blocks
      {128, 16, 511, 1537},    // chunk edges off by one
      {128, 1, 7, 8},          // one row of one byte
      {128, 100, 1000, 1045},  // a partial piece, whole groups and a rest
      {128, 64, 0, 77},        // whole pieces only
      {64, 300, 2040, 2100},   // rows longer than a piece, not a multiple of 16
      {128, 17000, 3, 12},     // rows longer than the working buffer
      {30, 33, (1 << 30) - 300, (1 << 30) + 300},  // wraps at 2^30
      {8, 7, 0, 700},          // fewer levels than a chunk
      {0, 20, 5, 30},          // the root at every row
  };
  for (const auto &[n, dataSize, lo, hi] : cases) {
    for (bool genuine : {true, false}) {
      const std::vector<uint8_t> key = makeKey(prg.get(), n, dataSize, genuine, lo, (uint64_t)n * 7 + (uint64_t)lo);
      const Table before = randomTable((size_t)(hi - lo) * dataSize + 64, (uint64_t)hi);
      Table want = referenceApply(prg.get(), {key.data()}, lo, hi, dataSize, before);
      for (const aes_tiers::Backend &backend : aes_tiers::backends()) {
        aes_tiers::use(backend);
        Table got = before;
        evalDPFRangeXor(prg.get(), key.data(), lo, hi, dataSize, got.data());
        EXPECT_EQ(got, want) << n << " levels, " << dataSize << " bytes, rows " << lo << ".." << hi << ", "
                             << (genuine ? "genuine" : "random") << " key, " << backend.name();
      }
      aes_tiers::useFastest();
    }
  }
}

// More keys than one pass takes, with a malformed one among them: every
// order and every thread count gives the table of applying the good keys
// one by one.
TEST_F(EvalRangeXor, KeysInAnyOrderOnAnyThreadCount) {
  const int lo = 1000, hi = 1000 + 20000, dataSize = 40, numKeys = 19;
  std::vector<std::vector<uint8_t>> keyBytes;
  for (int i = 0; i < numKeys; i++)
    keyBytes.push_back(makeKey(prg.get(), i % 3 ? 128 : 20, dataSize, i % 5 != 4, lo + 900 * i, (uint64_t)i));
  std::vector<const uint8_t *> keys;
  for (const auto &k : keyBytes) keys.push_back(k.data());
  const Table before = randomTable((size_t)(hi - lo) * dataSize, 17);
  const Table want = referenceApply(prg.get(), keys, lo, hi, dataSize, before);

  const std::unique_ptr<uint8_t[]> bad(new uint8_t[1]{129});  // only byte 0 is readable
  std::vector<const uint8_t *> withBad = keys;
  withBad.insert(withBad.begin() + 7, bad.get());
  std::mt19937_64 rng(3);
  for (const aes_tiers::Backend &backend : aes_tiers::backends()) {
    aes_tiers::use(backend);
    for (int threads : {0, 1, 2, 3, 5, 8}) {
      std::shuffle(withBad.begin(), withBad.end(), rng);
      Table got = before;
      testing::internal::CaptureStdout();
      evalDPFRangeXorKeys(prg.get(), withBad.data(), (int)withBad.size(), lo, hi, dataSize, got.data(), threads);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid dpf key\n");
      EXPECT_EQ(got, want) << threads << " threads, " << backend.name();
    }
  }
}

// A pair applied to a zero table leaves the data at the index, zero elsewhere.
TEST_F(EvalRangeXor, PairAppliedTogetherWritesThePoint) {
  const int dataSize = 256, rows = 3000, index = 2222;
  std::vector<uint8_t> data(dataSize);
  for (int m = 0; m < dataSize; m++) data[m] = (uint8_t)(m * 37 + 1);
  uint8_t *k0, *k1;
  genDPF(prg.get(), 128, index, dataSize, data.data(), &k0, &k1);
  const uint8_t *pair[] = {k1, k0};
  Table table((size_t)rows * dataSize, 0);
  evalDPFRangeXorKeys(prg.get(), pair, 2, 0, rows, dataSize, table.data(), 2);
  free(k0);
  free(k1);
  for (int x = 0; x < rows; x++)
    for (int m = 0; m < dataSize; m++)
      ASSERT_EQ(table[(size_t)x * dataSize + m], x == index ? data[m] : 0) << x << ", byte " << m;
}

TEST_F(EvalRangeXor, EmptyRangesAndBadKeysChangeNothing) {
  const std::vector<uint8_t> key = makeKey(prg.get(), 128, 16, true, 0, 1);
  const Table before = randomTable(64, 2);
  Table table = before;
  const uint8_t *keys[] = {key.data()};
  for (auto [lo, hi] : {std::pair{5, 5}, std::pair{9, 3}, std::pair{-2, 2}}) {
    evalDPFRangeXor(prg.get(), key.data(), lo, hi, 16, table.data());
    evalDPFRangeXorKeys(prg.get(), keys, 1, lo, hi, 16, table.data(), 4);
  }
  evalDPFRangeXor(prg.get(), key.data(), 0, 4, 0, table.data());
  evalDPFRangeXorKeys(prg.get(), keys, 0, 0, 4, 16, table.data(), 1);
  const std::unique_ptr<uint8_t[]> bad(new uint8_t[1]{200});
  testing::internal::CaptureStdout();
  evalDPFRangeXor(prg.get(), bad.get(), 0, 4, 16, table.data());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid dpf key\n");
  EXPECT_EQ(table, before);
}

}  // namespace
