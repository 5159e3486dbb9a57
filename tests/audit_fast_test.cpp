// The audits' server loops (batched PRF, exact sums reduced once, threads)
// against their straightforward per-row form: one PRF call, one addModP or
// multModP per row. Every kernel tier is compared (EVP, AES-NI, the 256-bit
// and the 512-bit vector AES tiers, the latter with and without IFMA), on vectors that
// include rows of P or more, where addModP is no field addition.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aes_tiers.h"
#include "attack_keys.h"
#include "internal/aesni.h"
#include "internal/cipher.h"
#include "internal/row_prf.h"
#include "internal/row_sums.h"
#include "test_support.h"

using namespace testing_support;

namespace {

using Rows = std::vector<uint128_t>;

// ---- The straightforward forms -----------------------------------------

uint128_t prf(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int count) {
  uint128_t out;
  PRF(ctx, seed, layer, count, &out);
  return out;
}

void referenceSketch(EVP_CIPHER_CTX *ctx, uint128_t seed, const Rows &v, uint128_t *m,
                     uint128_t *c) {
  *m = *c = 0;
  for (size_t i = 0; i < v.size(); i++) {
    *m = addModP(*m, v[i]);
    *c = addModP(*c, multModP(v[i], prf(ctx, seed, 0, (int)i)));
  }
}

// Layer by layer: the half sums over j < size, then the fold.
Rows referenceLayered(EVP_CIPHER_CTX *ctx, uint128_t seed, int dbLayers, Rows &v) {
  Rows out(2 * (size_t)dbLayers);
  int64_t size = (int64_t)v.size();
  for (int i = 0; i < dbLayers; i++) {
    const int64_t half = (int64_t)1 << (dbLayers - 1 - i);
    uint128_t left = 0, right = 0;
    for (int64_t j = 0; j < size; j++) {
      const uint128_t term = multModP(v[j], prf(ctx, seed, i, (int)j));
      if (j < half)
        left = addModP(left, term);
      else
        right = addModP(right, term);
    }
    for (int64_t k = 0; k + half < size; k++) v[k] = addModP(v[k], v[k + half]);
    const bool swap = prf(ctx, seed, i, -1) & 1;
    out[2 * i] = swap ? right : left;
    out[2 * i + 1] = swap ? left : right;
    size = std::min(size, half);
  }
  return out;
}

Rows referenceMasked(EVP_CIPHER_CTX *ctx, uint128_t seed, const Rows &v) {
  Rows out(v.size());
  for (size_t i = 0; i < v.size(); i++) out[i] = v[i] ^ prf(ctx, seed, 0, (int)i);
  return out;
}

std::string digestHex(const Rows &v) {
  uint8_t *digest = nullptr;
  unsigned int len = 0;
  digest_message((const uint8_t *)v.data(), v.size() * 16, &digest, &len);
  std::string hex = toHex(digest, len);
  std::free(digest);
  return hex;
}

// ---- Inputs --------------------------------------------------------------

enum class Pattern { Random, AllOnes, WithP, BelowP };
const Pattern kPatterns[] = {Pattern::Random, Pattern::AllOnes, Pattern::WithP, Pattern::BelowP};

// Random rows; AllOnes maximises every product and carry; WithP plants rows
// of P and above (P itself first, where addModP(0, P) = P); BelowP keeps
// all rows below P.
Rows makeRows(size_t n, Pattern pattern, std::mt19937_64 &rng) {
  Rows v(n);
  for (size_t i = 0; i < n; i++) {
    const uint128_t r = block(rng(), rng());
    switch (pattern) {
      case Pattern::Random:
        v[i] = r;
        break;
      case Pattern::AllOnes:
        v[i] = kMax;
        break;
      case Pattern::WithP:
        v[i] = i % 97 == 0 ? kP + (uint128_t)(rng() % 159) : r;
        break;
      case Pattern::BelowP:
        v[i] = r % kP;
        break;
    }
  }
  return v;
}

const uint8_t *bytes(const Rows &v) { return (const uint8_t *)v.data(); }

// ---- Kernel tiers ----------------------------------------------------------

struct Tier {
  const char *name;
  bool aesni;
  dpf::AesTier aes;
  bool ifma;
};
const Tier kTiers[] = {{"Evp", false, dpf::AesTier::aesni, false},
                       {"Aesni", true, dpf::AesTier::aesni, false},
                       {"Vaes256", true, dpf::AesTier::vaes256, false},
                       {"Vaes512", true, dpf::AesTier::vaes512, false},
                       {"Vaes512Ifma", true, dpf::AesTier::vaes512, true}};

class AuditFast : public testing::TestWithParam<Tier> {
 protected:
  void SetUp() override {
    const Tier &t = GetParam();
    if (t.aesni && !dpf::aesniAvailable()) GTEST_SKIP() << "aesni is not on this CPU";
    if (!dpf::setAesTier(t.aes)) GTEST_SKIP() << dpf::aesTierName(t.aes) << " is not on this CPU";
    dpf::setAesniEnabled(t.aesni);
    dpf::setIfmaEnabled(t.ifma);
    if (t.ifma && !dpf::ifmaEnabled()) GTEST_SKIP() << "no IFMA on this CPU";
  }
  void TearDown() override {
    aes_tiers::useFastest();
    dpf::setIfmaEnabled(true);
  }
  EVP_CIPHER_CTX *ctx() { return prg.get(); }

  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
  std::mt19937_64 rng{2024};
};

// Sizes around the 8- and 32-block kernel groups, the EVP path's 64-block
// batches, the 1024-row runs and the 4096-row flush of the IFMA columns.
const int kSizes[] = {0, 1, 7, 8, 31, 33, 63, 64, 65, 1000, 1023, 1024, 1025, 4097, 9001};
// Large enough to split into 9 parts (parts take at least 4096 rows).
const int kThreadedSize = 40000;
const int kThreadCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 100};

void expectSketch(EVP_CIPHER_CTX *ctx, uint128_t seed, const Rows &v, int threads, uint128_t wantM,
                  uint128_t wantC) {
  uint8_t seedIn[16], m[16], c[16];
  std::memcpy(seedIn, &seed, 16);
  if (threads == 0)
    serverSetupProof(ctx, seedIn, (int)v.size(), bytes(v), m, c);
  else
    serverSetupProofThreads(ctx, seedIn, (int)v.size(), bytes(v), m, c, threads);
  EXPECT_EQ(toHex(m, 16), hex128(wantM)) << v.size() << " rows, " << threads << " threads";
  EXPECT_EQ(toHex(c, 16), hex128(wantC)) << v.size() << " rows, " << threads << " threads";
}

TEST_P(AuditFast, SketchEqualsRowByRow) {
  for (Pattern pattern : kPatterns) {
    for (int n : kSizes) {
      const uint128_t seed = block(rng(), rng());
      const Rows v = makeRows((size_t)n, pattern, rng);
      uint128_t m, c;
      referenceSketch(ctx(), seed, v, &m, &c);
      expectSketch(ctx(), seed, v, 0, m, c);
    }
  }
}

TEST_P(AuditFast, SketchEqualsRowByRowForEveryThreadCount) {
  for (Pattern pattern : kPatterns) {
    const uint128_t seed = block(rng(), rng());
    const Rows v = makeRows(kThreadedSize, pattern, rng);
    uint128_t m, c;
    referenceSketch(ctx(), seed, v, &m, &c);
    for (int threads : kThreadCounts) expectSketch(ctx(), seed, v, threads, m, c);
    // More threads than rows.
    const Rows few(v.begin(), v.begin() + 5);
    referenceSketch(ctx(), seed, few, &m, &c);
    expectSketch(ctx(), seed, few, 100, m, c);
  }
}

struct LayeredCase {
  int dbLayers, dbSize;
};

// threads 0 is serverVerify itself. Checks the pairs and the folded vector.
void expectLayered(EVP_CIPHER_CTX *ctx, uint128_t seed, LayeredCase lc, const Rows &v,
                   int threads) {
  Rows want = v;
  const Rows wantOut = referenceLayered(ctx, seed, lc.dbLayers, want);
  Rows got = v;
  Rows out(2 * (size_t)lc.dbLayers + 1, 77);
  uint8_t seedIn[16];
  std::memcpy(seedIn, &seed, 16);
  uint8_t *gotBytes = (uint8_t *)got.data(), *outBytes = (uint8_t *)out.data();
  if (threads == 0)
    serverVerify(ctx, seedIn, lc.dbLayers, lc.dbSize, gotBytes, outBytes);
  else
    serverVerifyThreads(ctx, seedIn, lc.dbLayers, lc.dbSize, gotBytes, outBytes, threads);
  const std::string where = std::to_string(lc.dbLayers) + " layers, " + std::to_string(lc.dbSize) +
                            " rows, " + std::to_string(threads) + " threads";
  for (int k = 0; k < 2 * lc.dbLayers; k++)
    ASSERT_EQ(hex128(out[k]), hex128(wantOut[k])) << where << ", output " << k;
  EXPECT_EQ(out[2 * lc.dbLayers], (uint128_t)77) << where << ": wrote past the pairs";
  for (int j = 0; j < lc.dbSize; j++)
    ASSERT_EQ(hex128(got[j]), hex128(want[j])) << where << ", folded row " << j;
}

TEST_P(AuditFast, LayeredEqualsRowByRow) {
  // Full and partial top halves, powers of two and not, and vectors shorter
  // than the layers are made for (read as if padded with zero rows).
  const LayeredCase cases[] = {{0, 4},     {1, 1},     {1, 2},     {3, 6},   {3, 8},
                               {4, 9},     {7, 65},    {7, 100},   {9, 257}, {10, 1000},
                               {13, 4097}, {14, 9001}, {12, 1000}, {3, 0}};
  for (Pattern pattern : kPatterns) {
    for (const LayeredCase &lc : cases) {
      const Rows v = makeRows((size_t)lc.dbSize, pattern, rng);
      expectLayered(ctx(), block(rng(), rng()), lc, v, 0);
    }
  }
}

TEST_P(AuditFast, LayeredEqualsRowByRowForEveryThreadCount) {
  const LayeredCase lc = {16, kThreadedSize};
  for (Pattern pattern : kPatterns) {
    const Rows v = makeRows((size_t)lc.dbSize, pattern, rng);
    const uint128_t seed = block(rng(), rng());
    for (int threads : kThreadCounts) expectLayered(ctx(), seed, lc, v, threads);
    expectLayered(ctx(), seed, {3, 5}, makeRows(5, pattern, rng), 100);
  }
}

void expectMasked(EVP_CIPHER_CTX *ctx, uint128_t seed, const Rows &v, int threads) {
  const Rows want = referenceMasked(ctx, seed, v);
  Rows got(v.size() + 1, 77);
  uint128_t cValue = 0;
  if (threads == 0)
    riposteServerVerify(ctx, seed, (int)v.size(), v.data(), got.data(), &cValue);
  else
    riposteServerVerifyThreads(ctx, seed, (int)v.size(), v.data(), got.data(), &cValue, threads);
  EXPECT_EQ(hex128(cValue), hex128(prf(ctx, seed, 1, 0)));
  for (size_t i = 0; i < v.size(); i++)
    ASSERT_EQ(hex128(got[i]), hex128(want[i]))
        << v.size() << " rows, " << threads << " threads, row " << i;
  EXPECT_EQ(got[v.size()], (uint128_t)77) << "wrote past the vector";
}

TEST_P(AuditFast, MaskedEqualsRowByRow) {
  for (int n : kSizes) {
    const uint128_t seed = block(rng(), rng());
    const Rows va = makeRows((size_t)n, Pattern::Random, rng);
    const Rows vb = makeRows((size_t)n, Pattern::WithP, rng);
    expectMasked(ctx(), seed, va, 0);
    uint8_t *digestA = nullptr, *digestB = nullptr;
    riposteClientVerify(ctx(), seed, n, va.data(), vb.data(), &digestA, &digestB);
    EXPECT_EQ(toHex(digestA, 32), digestHex(referenceMasked(ctx(), seed, va))) << n << " rows";
    EXPECT_EQ(toHex(digestB, 32), digestHex(referenceMasked(ctx(), seed, vb))) << n << " rows";
    std::free(digestA);
    std::free(digestB);
  }
}

TEST_P(AuditFast, MaskedEqualsRowByRowForEveryThreadCount) {
  const uint128_t seed = block(rng(), rng());
  const Rows v = makeRows(kThreadedSize, Pattern::Random, rng);
  for (int threads : kThreadCounts) expectMasked(ctx(), seed, v, threads);
  expectMasked(ctx(), seed, makeRows(3, Pattern::Random, rng), 100);
}

// The rounds' audit digests of a few keys, one pass over the rows, against
// the EVP path's, which makes the tags in memory and adds the products row
// by row. Ranges cut the 16- and 32-row tag groups and the 1024-row runs.
TEST_P(AuditFast, RowTagDigestsEqualEvp) {
  const std::vector<uint8_t> data(40, 0xab);
  std::vector<attack_keys::Key> keys;
  for (int row : {0, 700, 2499}) keys.push_back(attack_keys::genuinePair(ctx(), row, data).a);
  std::vector<const uint8_t *> keyPointers;
  std::vector<uint8_t> seeds, foldSeeds, corrections;
  for (const attack_keys::Key &key : keys) {
    keyPointers.push_back(key.data());
    for (std::vector<uint8_t> *bytes : {&seeds, &foldSeeds, &corrections})
      for (int j = 0; j < 16; j++) bytes->push_back((uint8_t)rng());
  }
  const int numKeys = (int)keys.size();
  const std::array<int, 3> kRuns[] = {{0, 2500, 1}, {3, 1040, 1}, {5, 37, 1}, {1024, 1041, 1}, {17, 9001, 3}};
  auto digests = [&](const std::array<int, 3> &run) {
    std::vector<uint8_t> out(16 * keys.size());
    std::vector<int> made(keys.size());
    EXPECT_EQ(serverRowTagDigestKeys(ctx(), keyPointers.data(), numKeys, seeds.data(), foldSeeds.data(),
                                     corrections.data(), run[0], run[1], out.data(), made.data(), run[2]),
              numKeys);
    return out;
  };
  std::vector<std::vector<uint8_t>> got;
  for (const auto &run : kRuns) got.push_back(digests(run));
  dpf::setAesniEnabled(false);
  dpf::setIfmaEnabled(false);
  for (size_t r = 0; r < got.size(); r++)
    EXPECT_EQ(got[r], digests(kRuns[r])) << "rows " << kRuns[r][0] << ".." << kRuns[r][1];
}

INSTANTIATE_TEST_SUITE_P(Tiers, AuditFast, testing::ValuesIn(kTiers),
                         [](const testing::TestParamInfo<Tier> &info) {
                           return std::string(info.param.name);
                         });

// ---- Pieces that random inputs cannot reach ------------------------------

// A first try of P or more (probability 2^-120) is redone by PRF: planted
// first tries are replaced, others kept, for weights and for masked rows.
TEST(RowPrfRejection, PlantedFirstTriesAreRedoneByPrf) {
  dpf::CipherCtxPtr prg(dpf::newPrgContext());
  const uint128_t seed = 0xfeed;
  const int layer = 3, first = 100;
  Rows values = {5, kP, kMax, kP - 1};
  dpf::redoRejectedTries(prg.get(), seed, layer, first, 4, nullptr, values.data());
  EXPECT_EQ(values[0], (uint128_t)5);
  EXPECT_EQ(hex128(values[1]), hex128(prf(prg.get(), seed, layer, first + 1)));
  EXPECT_EQ(hex128(values[2]), hex128(prf(prg.get(), seed, layer, first + 2)));
  EXPECT_EQ(values[3], kP - 1);

  const Rows rows = {0x11, 0x22};
  Rows masked = {rows[0] ^ kMax, rows[1] ^ 9};
  dpf::redoRejectedTries(prg.get(), seed, layer, first, 2, rows.data(), masked.data());
  EXPECT_EQ(hex128(masked[0]), hex128(rows[0] ^ prf(prg.get(), seed, layer, first)));
  EXPECT_EQ(masked[1], rows[1] ^ 9);
}

// Once the row-by-row sum has reached P (addModP(0, P) = P), a stretch of
// rows below P continues it with one addModP.
TEST(RowSum, ContinuesASumThatReachedP) {
  std::mt19937_64 rng(9);
  for (size_t n : {1, 2, 50}) {
    const Rows v = makeRows(n, Pattern::BelowP, rng);
    dpf::RowSum sum;
    sum.add(bytes(v), (int)n);
    ASSERT_TRUE(sum.allBelowP());
    uint128_t want = kP;
    for (uint128_t row : v) want = addModP(want, row);
    EXPECT_EQ(hex128(dpf::extendRowSum(kP, sum, bytes(v), (int64_t)n)), hex128(want));
    EXPECT_EQ(dpf::extendRowSum(kP, dpf::RowSum(), bytes(v), 0), kP) << "no rows";
  }
}

}  // namespace
