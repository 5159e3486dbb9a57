// The AES-instruction kernels (each tier: AES-NI, 256-bit and 512-bit
// vector AES) against EVP on
// random inputs, the choice of back end for a PRG context, and key
// generation and evaluation giving the same bytes on every back end.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include "internal/aesni.h"
#include "internal/cipher.h"
#include "internal/dpf_internal.h"
#include "internal/keystream.h"
#include "internal/prg_cipher.h"
#include "aes_tiers.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Each byte is the low 8 bits of its own draw, so len bytes advance rng by len draws and len 0
// leaves it untouched.
std::vector<uint8_t> randomBytes(std::mt19937_64 &rng, size_t len) {
  std::vector<uint8_t> out(len);
  for (uint8_t &b : out) b = (uint8_t)rng();
  return out;
}

// The reference for the block kernels. The input must be whole 16-byte blocks: there is no final
// call, so EVP would hold back a partial last block and its place in the result would stay zero.
std::vector<uint8_t> evpEcb(const uint8_t *key, const std::vector<uint8_t> &in) {
  dpf::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  std::vector<uint8_t> out(in.size());
  int len = 0;
  if (!in.empty()) EVP_EncryptUpdate(c.get(), out.data(), &len, in.data(), (int)in.size());
  return out;
}

// OpenSSL's own AES-128-CTR keystream of seed, counter block 0.
void evpCtr(uint128_t seed, uint8_t *out, int len) {
  // An empty stream may come with a null pointer from an empty vector, so nothing is touched.
  if (len == 0) return;
  uint8_t key[16], counter[16] = {0};
  std::memcpy(key, &seed, 16);
  dpf::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, key, counter);
  // Counter mode XORs its keystream into the input, so encrypting zeros in place leaves the bare
  // keystream.
  std::memset(out, 0, (size_t)len);
  int outLen = 0;
  EVP_EncryptUpdate(c.get(), out, &outLen, out, len);
}

// Each test runs on every tier; a tier the CPU lacks is skipped by name.
class Aesni : public testing::TestWithParam<dpf::AesTier> {
 protected:
  // Selecting the tier doubles as the availability check. A skip here keeps the test body from
  // running, but TearDown still runs.
  void SetUp() override {
    if (!dpf::setAesTier(GetParam())) GTEST_SKIP() << dpf::aesTierName(GetParam()) << " is not on this CPU";
  }
  // Tier and switch are global state. A test may end with the kernels off, as the key generation
  // test does, so both are restored for the next one.
  void TearDown() override { aes_tiers::useFastest(); }
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
  // GoogleTest builds a new fixture for each test, so the fixed seed gives every tier the same
  // inputs.
  std::mt19937_64 rng{2024};
};

TEST_P(Aesni, EcbEqualsEvp) {
  dpf::AesRoundKeys keys;
  std::vector<uint8_t> fips = fromHex("000102030405060708090a0b0c0d0e0f");
  dpf::aesniExpandKey(fips.data(), &keys);
  std::vector<uint8_t> in = fromHex("00112233445566778899aabbccddeeff"), out(16);
  dpf::aesniEncryptBlocks(keys, in.data(), out.data(), 1);
  EXPECT_EQ(toHex(out.data(), 16), "69c4e0d86a7b0430d8cdb78070b4c55a");  // FIPS-197 C.1

  // Counts on and around the 8- and 32-block groups, and mixtures that leave a tail: 41 = 32 + 8 +
  // 1.
  for (int numBlocks : {0, 1, 7, 8, 9, 16, 32, 41, 63, 100}) {
    std::vector<uint8_t> key = randomBytes(rng, 16), data = randomBytes(rng, 16 * (size_t)numBlocks);
    dpf::aesniExpandKey(key.data(), &keys);
    std::vector<uint8_t> got(data.size());
    dpf::aesniEncryptBlocks(keys, data.data(), got.data(), numBlocks);
    EXPECT_EQ(got, evpEcb(key.data(), data)) << numBlocks;
    // This overwrites the plaintext, so the EVP comparison has to come first.
    dpf::aesniEncryptBlocks(keys, data.data(), data.data(), numBlocks);  // in place
    EXPECT_EQ(data, got);
  }
}

TEST_P(Aesni, KeystreamsEqualEvpCounterMode) {
  for (int num : {1, 3, 4, 5, 9, 32, 45}) {
    for (int len : {0, 1, 15, 16, 17, 33, 70, 600}) {
      std::vector<uint128_t> seeds((size_t)num);
      for (uint128_t &s : seeds) s = block(rng(), rng());
      // One guard byte follows the streams. It is checked and then popped, so that the sizes match
      // for the comparison with want.
      std::vector<uint8_t> got((size_t)num * len + 1, 0xEE);
      dpf::aesniCtrKeystreams(seeds.data(), num, got.data(), len);
      EXPECT_EQ(got.back(), 0xEE) << "wrote past the streams";
      got.pop_back();
      std::vector<uint8_t> want((size_t)num * len), onEvp((size_t)num * len);
      // Streams are packed without rounding up to blocks: with len 17, seed 2 starts at byte 34.
      for (int i = 0; i < num; i++) evpCtr(seeds[i], want.data() + (size_t)i * len, len);
      dpf::setAesniEnabled(false);
      dpf::KeystreamWriter("init failed").write(seeds.data(), num, onEvp.data(), len);
      dpf::setAesniEnabled(true);
      ASSERT_EQ(got, want) << num << " seeds of " << len << " bytes";
      ASSERT_EQ(onEvp, want) << num << " seeds of " << len << " bytes, EVP path";
    }
  }
}

// The back end is fixed when a PrgCipher is constructed: slow is built with the switch off and
// still reports EVP after it is turned on again, so both can run side by side.
TEST_P(Aesni, NodeExpansionEqualsEvpAndDpfPrg) {
  const dpf::PrgCipher fast(prg.get());
  ASSERT_TRUE(fast.onAesni());
  dpf::setAesniEnabled(false);
  const dpf::PrgCipher slow(prg.get());
  dpf::setAesniEnabled(true);
  ASSERT_FALSE(slow.onAesni());
  for (int num : {1, 2, 3, 4, 5, 31, 32, 33, 100}) {
    std::vector<uint128_t> parents((size_t)num), a(2 * (size_t)num), b(2 * (size_t)num);
    for (uint128_t &p : parents) p = block(rng(), rng());
    const uint128_t cwLeft = block(rng(), rng()), cwRight = block(rng(), rng());
    fast.expandNodes(parents.data(), num, cwLeft, cwRight, a.data());
    slow.expandNodes(parents.data(), num, cwLeft, cwRight, b.data());
    ASSERT_EQ(a, b) << num;
    for (int i = 0; i < num; i++) {
      uint128_t s0, s1;
      int t0, t1;
      dpfPRG(prg.get(), parents[i], &s0, &s1, &t0, &t1);
      // Bit 0 of a parent is its control bit. Set, it gives an all-ones mask and the correction
      // words apply; clear, the mask is 0 and the children stay as dpfPRG made them.
      const uint128_t applied = (parents[i] & 1) ? ~(uint128_t)0 : 0;
      // Children are stored in pairs, left at 2i and right at 2i + 1, with the control bit in bit
      // 0. The correction is XORed in afterwards, so its own bit 0 can flip the child's control
      // bit.
      ASSERT_EQ(a[2 * i], (s0 | (uint128_t)t0) ^ (cwLeft & applied));
      ASSERT_EQ(a[2 * i + 1], (s1 | (uint128_t)t1) ^ (cwRight & applied));
    }
  }
}

// The kernels are enabled here, yet a context with a different key must keep its own key schedule
// and encrypt through EVP.
TEST_P(Aesni, ContextUnderAnotherKeyStaysOnEvp) {
  std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
  dpf::CipherCtxPtr other(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(other.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(other.get(), 0);
  const dpf::PrgCipher cipher(other.get());
  EXPECT_FALSE(cipher.onAesni());
  std::vector<uint8_t> in = randomBytes(rng, 48), out(48);
  cipher.encrypt(in.data(), out.data(), 3);
  EXPECT_EQ(out, evpEcb(key.data(), in));

  // With a null context the failure shows as printed text, so standard output is captured. Three
  // blocks must yield exactly one message.
  testing::internal::CaptureStdout();
  const dpf::PrgCipher missing(nullptr);
  EXPECT_FALSE(missing.onAesni());
  missing.encrypt(in.data(), out.data(), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "errors occured in encrypt\n");
}

TEST_P(Aesni, KeyGenerationAndEvaluationMatchEvp) {
  for (int dataSize : {0, 5, 16, 18, 100}) {
    const std::vector<uint8_t> data = randomBytes(rng, (size_t)dataSize);
    // Index and root seeds are drawn once, outside the back end loop, so both runs generate from
    // identical inputs and their keys can be compared byte for byte.
    const uint128_t index = block(rng(), rng()), root0 = block(rng(), rng()), root1 = block(rng(), rng());
    // First index: back end, 1 for the kernels and 0 for EVP. Second index: which key of the pair.
    std::vector<uint8_t> keys[2][2];
    for (bool aesni : {true, false}) {
      dpf::setAesniEnabled(aesni);
      uint8_t *k0, *k1;
      dpf::genDPFFromSeeds(prg.get(), 128, index, dataSize, data.data(), root0, root1, &k0, &k1);
      keys[aesni][0].assign(k0, k0 + DPF_KEY_BYTES(128, dataSize));
      keys[aesni][1].assign(k1, k1 + DPF_KEY_BYTES(128, dataSize));
      // The generator hands over malloc'ed keys, freed once copied.
      free(k0);
      free(k1);
    }
    EXPECT_EQ(keys[1][0], keys[0][0]);
    EXPECT_EQ(keys[1][1], keys[0][1]);
    // The written row, its sibling that differs only in the lowest index bit, and a random row.
    for (uint128_t x : {index, index ^ 1, block(rng(), rng())}) {
      std::vector<uint8_t> shares[2];
      uint128_t seeds[2];
      for (bool aesni : {true, false}) {
        dpf::setAesniEnabled(aesni);
        shares[aesni].resize((size_t)dpf::dataShareBytes(dataSize));
        // Both back ends evaluate the same EVP-made second key, so a difference in seed or share
        // can come only from evaluation.
        seeds[aesni] = evalDPF(prg.get(), keys[0][1].data(), x, dataSize, shares[aesni].data());
      }
      EXPECT_EQ(seeds[1], seeds[0]);
      EXPECT_EQ(shares[1], shares[0]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tiers, Aesni, testing::ValuesIn(dpf::kAesTiers),
                         [](const testing::TestParamInfo<dpf::AesTier> &info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes, so tier names must keep to them.
                           return std::string(dpf::aesTierName(info.param));
                         });

}  // namespace
