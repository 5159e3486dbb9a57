// prfBatch against PRF, call by call, on both cipher back ends; and the
// redo of a rejected first try.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "internal/aesni.h"
#include "internal/cipher.h"
#include "internal/prf_batch.h"
#include "test_support.h"

using namespace testing_support;

namespace {

class PrfBatch : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !dpf::aesniAvailable()) GTEST_SKIP() << "no AES instructions";
    dpf::setAesniEnabled(GetParam());
  }
  void TearDown() override { dpf::setAesniEnabled(true); }
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

TEST_P(PrfBatch, EqualsPrfForEveryCount) {
  struct Run {
    int firstCount, num;
  };
  // Single values, whole and partial batches, the last counts below
  // INT_MAX, and runs through -1 and INT_MIN.
  const Run runs[] = {{0, 1},          {0, 64},     {5, 63},     {5, 65},
                      {1000, 1000},    {INT_MAX - 70, 71},       {-10, 20},
                      {INT_MIN, 130},  {12345, 0}};
  std::mt19937_64 rng(11);
  for (const Run &run : runs) {
    for (int trial = 0; trial < 3; trial++) {
      const uint128_t seed = block(rng(), rng());
      const int layer = trial == 0 ? 0 : trial == 1 ? -1 : (int)rng();
      std::vector<uint128_t> got((size_t)run.num + 1, 77);
      dpf::prfBatch(prg.get(), seed, layer, run.firstCount, run.num, got.data());
      for (int i = 0; i < run.num; i++) {
        uint128_t want;
        PRF(prg.get(), seed, layer, (int)((unsigned)run.firstCount + (unsigned)i), &want);
        ASSERT_EQ(hex128(got[i]), hex128(want)) << "count " << run.firstCount << " + " << i;
      }
      EXPECT_EQ(got[run.num], (uint128_t)77) << "wrote past the run";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PrfBatch, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("Aesni") : std::string("Evp");
                         });

// A try is rejected with probability 2^-120, too rare to meet. A counter-mode
// context in place of the PRG context makes each result the keystream block
// used (AES(in) ^ in becomes (in ^ ks) ^ in), so choosing the counter block
// puts a value above P where we want it.
TEST(PrfBatchRejection, RejectedTryIsRedoneByPrf) {
  dpf::setAesniEnabled(false);  // keeps the batch to one EVP call of all its blocks
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint128_t rejected = kMax - 3;  // above P
  uint8_t block1[16], counter0[16];
  std::memcpy(block1, &rejected, 16);
  // Counter block whose successor encrypts to `rejected`: keystream block 1.
  dpf::CipherCtxPtr dec(EVP_CIPHER_CTX_new());
  EVP_DecryptInit_ex(dec.get(), EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(dec.get(), 0);
  int len = 0;
  ASSERT_EQ(EVP_DecryptUpdate(dec.get(), counter0, &len, block1, 16), 1);
  for (int i = 15; i >= 0 && counter0[i]-- == 0; i--) {
  }
  auto keystream = [&](int blocks) {
    dpf::CipherCtxPtr c(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key, counter0);
    std::vector<uint128_t> ks((size_t)blocks, 0);
    int outLen = 0;
    EVP_EncryptUpdate(c.get(), (uint8_t *)ks.data(), &outLen, (uint8_t *)ks.data(), 16 * blocks);
    return ks;
  };
  const std::vector<uint128_t> ks = keystream(4);
  ASSERT_EQ(ks[1], rejected);
  ASSERT_TRUE(ks[0] < kP && ks[2] < kP && ks[3] < kP);

  dpf::CipherCtxPtr ctr(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctr.get(), EVP_aes_128_ctr(), nullptr, key, counter0);
  uint128_t out[3];
  dpf::prfBatch(ctr.get(), 0x1234, 2, 40, 3, out);
  dpf::setAesniEnabled(true);
  // The batch takes blocks 0..2; count 41 is redone by PRF with block 3.
  EXPECT_EQ(hex128(out[0]), hex128(ks[0]));
  EXPECT_EQ(hex128(out[1]), hex128(ks[3]));
  EXPECT_EQ(hex128(out[2]), hex128(ks[2]));
}

}  // namespace
