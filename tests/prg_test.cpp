// The PRG context, dpfPRG, PRF and the digest, against known answers and an
// independent AES-128.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>

#include "internal/cipher.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// One AES-128-ECB block through a fresh context.
uint128_t aesBlock(const unsigned char key[16], uint128_t in) {
  // The checks are EXPECT because ASSERT returns without a value, which this function cannot do.
  // Exactly one full block goes in, so EncryptUpdate delivers it at once and no final call
  // follows.
  dpf::CipherCtxPtr c(EVP_CIPHER_CTX_new());
  EXPECT_EQ(EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  uint8_t inBytes[16], out[16];
  std::memcpy(inBytes, &in, 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptUpdate(c.get(), out, &len, inBytes, 16), 1);
  uint128_t v;
  std::memcpy(&v, out, 16);
  return v;
}

// The string has 16 key characters; the 17th element holds its closing zero and is not part of the
// key.
const unsigned char kDefaultKey[17] = "7070818192920303";

class Prg : public testing::Test {
 protected:
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

TEST(Aes, Fips197KnownAnswer) {
  // FIPS-197 appendix C.1.
  std::vector<uint8_t> key = fromHex("000102030405060708090a0b0c0d0e0f");
  // Checks aesBlock itself against the standard, since tests below use it as their reference.
  uint128_t out = aesBlock(key.data(), u128("00112233445566778899aabbccddeeff"));
  EXPECT_EQ(hex128(out), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST_F(Prg, ContextUsesTheDefaultKey) {
  EXPECT_EQ(std::memcmp(dpf::prgKey(), kDefaultKey, 16), 0);
  uint128_t viaPrf;
  PRF(prg.get(), 0, 0, -1, &viaPrf);  // one raw try on the block with w0 = 0xffffffff
  // Seed 0 and layer 0 leave the upper bits zero, and count -1 fills the low 32 with ones, which
  // gives this block.
  const uint128_t in = 0xffffffffu;
  EXPECT_EQ(hex128(viaPrf), hex128(aesBlock(kDefaultKey, in) ^ in));
}

TEST_F(Prg, DpfPrgKnownAnswersAndIndependentAes) {
  for (auto &c : katCases("dpfPRG")) {
    uint128_t in = u128(c["args"]["input"]), o1, o2;
    int b1, b2;
    dpfPRG(prg.get(), in, &o1, &o2, &b1, &b2);
    auto &r = c["result"];
    EXPECT_EQ(hex128(o1), r["output1"].get<std::string>());
    EXPECT_EQ(hex128(o2), r["output2"].get<std::string>());
    EXPECT_EQ(b1, r["bit1"].get<int>());
    EXPECT_EQ(b2, r["bit2"].get<int>());
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; i++) {
    const uint128_t x = block(rng(), rng());
    uint128_t o1, o2, p1, p2;
    int b1, b2, c1, c2;
    dpfPRG(prg.get(), x, &o1, &o2, &b1, &b2);
    // Flipping bit 0 of the input must change nothing, because both calls expand the same pair of
    // blocks.
    dpfPRG(prg.get(), x ^ 1, &p1, &p2, &c1, &c2);
    ASSERT_TRUE(o1 == p1 && o2 == p2 && b1 == c1 && b2 == c2);
    // The left output comes from the input with bit 0 cleared, the right from it with bit 0 set.
    // Each XOR result gives up its own bit 0 as the returned bit: an s0 ending in 5 yields an o1
    // ending in 4 and b1 = 1.
    const uint128_t u0 = x & ~(uint128_t)1, s0 = aesBlock(kDefaultKey, u0) ^ u0,
                    s1 = aesBlock(kDefaultKey, u0 | 1) ^ (u0 | 1);
    ASSERT_EQ(o1, s0 & ~(uint128_t)1);
    ASSERT_EQ(o2, s1 & ~(uint128_t)1);
    ASSERT_EQ(b1, (int)(s0 & 1));
    ASSERT_EQ(b2, (int)(s1 & 1));
  }
}

TEST_F(Prg, PrfKnownAnswers) {
  auto cases = katCases("PRF");
  ASSERT_GE(cases.size(), 10u);
  for (auto &c : cases) {
    uint128_t out;
    PRF(prg.get(), u128(c["args"]["seed"]), c["args"]["layer"], c["args"]["count"], &out);
    EXPECT_EQ(hex128(out), c["result"].get<std::string>()) << c["args"].dump();
  }
}

TEST_F(Prg, PrfLayerAndCountActOnlyThroughTheInputBlock) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; i++) {
    const uint128_t seed = block(rng(), rng());
    const int layer = (int)rng(), count = (int)(rng() % 0x7fffffff);
    uint128_t a, b;
    PRF(prg.get(), seed, layer, count, &a);
    // Layer goes to bits 32 to 63 and count to bits 0 to 31, so layer 2 with count 5 XORs in
    // 0x200000005. Without the uint32_t cast a negative layer would sign-extend over the seed's
    // upper half.
    const uint128_t s2 = seed ^ (((uint128_t)(uint32_t)layer << 32) | (uint32_t)count);
    PRF(prg.get(), s2, 0, 0, &b);
    ASSERT_EQ(a, b);
    ASSERT_LT(a, kP);
  }
}

TEST(Digest, KnownAnswers) {
  for (auto &c : katCases("digest_message")) {
    std::vector<uint8_t> msg = fromHex(c["args"]["message"]);
    unsigned char *digest = nullptr;
    unsigned int len = 0;
    digest_message(msg.data(), msg.size(), &digest, &len);
    ASSERT_NE(digest, nullptr);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(toHex(digest, 32), c["result"]["digest"].get<std::string>());
    free(digest);
  }
}

TEST(Cipher, NullContextReportsEncryptErrors) {
  testing::internal::CaptureStdout();
  uint128_t out = 123, o2;
  int b1, b2;
  // Each of the two calls must print one line and return instead of crashing; the outputs are not
  // checked.
  PRF(nullptr, 0, 0, -1, &out);
  dpfPRG(nullptr, 0, &out, &o2, &b1, &b2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "errors occured in encrypt\nerrors occured in encrypt\n");
}

}  // namespace
