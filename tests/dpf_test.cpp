// DPF key generation and evaluation: the key format, the point-function
// property over a grid of level counts and data lengths, known answers, the
// counter-mode data share, and rejection of malformed keys and arguments.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <tuple>

#include "internal/cipher.h"
#include "internal/dpf_internal.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Owns the two buffers that genDPF allocates and frees them at the end of the scope, also when an
// ASSERT leaves the test early. Do not copy it: both copies would free the same keys.
struct KeyPair {
  uint8_t *k0 = nullptr, *k1 = nullptr;
  ~KeyPair() {
    free(k0);
    free(k1);
  }
};

// A fixed byte pattern, taken modulo 256: 11, 48, 85 and so on. As 37 is odd, no value repeats
// within 256 bytes, so a shifted or swapped byte shows up.
std::vector<uint8_t> testData(int len) {
  std::vector<uint8_t> d((size_t)len);
  for (int i = 0; i < len; i++) d[i] = (uint8_t)(i * 37 + 11);
  return d;
}

struct Eval {
  uint128_t seed;
  std::vector<uint8_t> share;
};

// Runs evalDPF into a buffer larger than it needs, checks that nothing was written past the share,
// and returns the seed with the share cut to the bytes written.
Eval evaluate(EVP_CIPHER_CTX *c, const uint8_t *k, uint128_t x, int dataSize) {
  // Room for the rounded-up share plus a guard block that must stay untouched.
  std::vector<uint8_t> buf((size_t)dataSize + 48, 0xA5);
  Eval e;
  e.seed = evalDPF(c, k, x, dataSize, buf.data());
  // The share is written in whole 16-byte blocks. For 18 bytes, 17 | 15 is 31, and one more makes
  // 32; for 16 bytes the result stays 16.
  const size_t written = dataSize > 0 ? (size_t)(((dataSize - 1) | 15) + 1) : 0;
  for (size_t i = written; i < buf.size(); i++) EXPECT_EQ(buf[i], 0xA5) << "wrote past the share";
  buf.resize(written);
  e.share = buf;
  return e;
}

class DpfGrid : public testing::TestWithParam<std::tuple<int, int>> {
 protected:
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

TEST_P(DpfGrid, PointFunctionCarriesItsData) {
  const int n = std::get<0>(GetParam()), dataSize = std::get<1>(GetParam());
  // Seeding from the parameters gives each grid point its own numbers and makes a failure
  // repeatable.
  std::mt19937_64 rng((uint64_t)n * 1000 + dataSize);
  // Shifting a 128-bit value by 128 is undefined, so the full domain has its own branch. For n = 0
  // the mask is 0 and the index can only be 0.
  const uint128_t mask = n == 128 ? ~(uint128_t)0 : (((uint128_t)1 << n) - 1);
  const uint128_t index = block(rng(), rng()) & mask;
  const std::vector<uint8_t> data = testData(dataSize);
  KeyPair keys;
  genDPF(prg.get(), n, index, dataSize, data.data(), &keys.k0, &keys.k1);
  ASSERT_TRUE(keys.k0 && keys.k1);

  // A key is an 18-byte head (level count, 16-byte root seed, control bit), 18 bytes for each
  // level, and then the data correction. With 128 levels and 16 bytes of data that is 18 * 129 +
  // 16 = 2338.
  const int len = 18 * (n + 1) + dataSize;
  EXPECT_EQ(keys.k0[0], n);
  // The two roots start with opposite control bits; past the head the keys are the same byte for
  // byte.
  EXPECT_EQ(keys.k0[17], 0);
  EXPECT_EQ(keys.k1[17], 1);
  EXPECT_EQ(std::memcmp(keys.k0 + 18, keys.k1 + 18, (size_t)len - 18), 0);
  EXPECT_TRUE(checkDPFKey(keys.k0, len, n, dataSize));
  EXPECT_TRUE(checkDPFKey(keys.k1, len, n, dataSize));
  for (int j = 0; j < n; j++) EXPECT_EQ(keys.k0[18 + 18 * j] & 1, 0) << "seed correction " << j;

  // At the index: distinct seeds, data shares XOR to the data.
  Eval a = evaluate(prg.get(), keys.k0, index, dataSize), b = evaluate(prg.get(), keys.k1, index, dataSize);
  if (n > 0) {
    EXPECT_NE(a.seed, b.seed);
  }
  for (int m = 0; m < dataSize; m++) ASSERT_EQ(a.share[m] ^ b.share[m], data[m]) << m;

  // Bits above n do not count.
  if (n < 128) {
    // The index was masked to n bits, so bit n is clear and setting it really makes a different
    // number.
    Eval high = evaluate(prg.get(), keys.k0, index | ((uint128_t)1 << n), dataSize);
    EXPECT_EQ(high.seed, a.seed);
    EXPECT_EQ(high.share, a.share);
  }
  // Away from the index everything agrees (for n = 0 every point is the index).
  for (int i = 0; i < 6 && n > 0; i++) {
    uint128_t x = (block(rng(), rng()) & mask);
    if (i < 2) x = index ^ ((uint128_t)1 << (i == 0 ? 0 : n - 1));  // leaves the path last / first
    // In a small domain a random point often hits the index: with n = 1 there are only two points.
    if (x == index) continue;
    Eval c = evaluate(prg.get(), keys.k0, x, dataSize), d = evaluate(prg.get(), keys.k1, x, dataSize);
    EXPECT_EQ(c.seed, d.seed);
    EXPECT_EQ(c.share, d.share);
    // The lowest bit of a returned seed is cleared, so it does not give away the leaf's control
    // bit.
    EXPECT_EQ(c.seed & 1, (uint128_t)0);
  }
}

// Range leaves out its end, so the lengths run from 0 to 40 and cross the block borders at 16 and
// 32. With five level counts this makes 205 cases.
INSTANTIATE_TEST_SUITE_P(LevelsByDataLength, DpfGrid,
                         testing::Combine(testing::Values(0, 1, 8, 64, 128), testing::Range(0, 41)));

class Dpf : public testing::Test {
 protected:
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};
};

TEST_F(Dpf, SelfTestPairAt300) {
  // Seventeen characters and the closing zero fill the 18 bytes, which need two blocks, the second
  // only in part.
  const uint8_t data[18] = "this is the data!";
  KeyPair keys;
  genDPF(prg.get(), 128, 300, 18, data, &keys.k0, &keys.k1);
  Eval a = evaluate(prg.get(), keys.k0, 12, 18), b = evaluate(prg.get(), keys.k1, 12, 18);
  EXPECT_EQ(a.seed ^ b.seed, (uint128_t)0);
  EXPECT_EQ(a.share, b.share);
  a = evaluate(prg.get(), keys.k0, 300, 18);
  b = evaluate(prg.get(), keys.k1, 300, 18);
  EXPECT_NE(a.seed ^ b.seed, (uint128_t)0);
  EXPECT_EQ((a.seed ^ b.seed) & 1, (uint128_t)0);
  for (int m = 0; m < 18; m++) EXPECT_EQ(a.share[m] ^ b.share[m], data[m]);
  EXPECT_EQ(a.share.size(), 32u);
}

TEST_F(Dpf, LevelZeroReturnsTheRootSeedEverywhere) {
  const std::vector<uint8_t> data = testData(5);
  KeyPair keys;
  genDPF(prg.get(), 0, 0, 5, data.data(), &keys.k0, &keys.k1);
  uint128_t root;
  // The root seed follows the level count byte, so it lies in bytes 1 to 16. Without levels there
  // is nothing to walk, and it comes back unchanged for any x.
  std::memcpy(&root, keys.k0 + 1, 16);
  for (uint128_t x : {(uint128_t)0, (uint128_t)77, ~(uint128_t)0}) {
    Eval a = evaluate(prg.get(), keys.k0, x, 5), b = evaluate(prg.get(), keys.k1, x, 5);
    EXPECT_EQ(a.seed, root);
    for (int m = 0; m < 5; m++) EXPECT_EQ(a.share[m] ^ b.share[m], data[m]);
  }
}

TEST_F(Dpf, TwoCallsGiveDifferentKeysForTheSameFunction) {
  const std::vector<uint8_t> data = testData(16);
  KeyPair first, second;
  genDPF(prg.get(), 128, 9, 16, data.data(), &first.k0, &first.k1);
  genDPF(prg.get(), 128, 9, 16, data.data(), &second.k0, &second.k1);
  // The roots are drawn afresh in each call, so equal arguments must not give equal keys. The
  // second pair is then evaluated to show that it still carries the data.
  EXPECT_NE(std::memcmp(first.k0, second.k0, DPF_KEY_BYTES(128, 16)), 0);
  Eval a = evaluate(prg.get(), second.k0, 9, 16), b = evaluate(prg.get(), second.k1, 9, 16);
  for (int m = 0; m < 16; m++) EXPECT_EQ(a.share[m] ^ b.share[m], data[m]);
}

TEST_F(Dpf, GenerationKnownAnswer) {
  auto cases = katCases("genDPF");
  ASSERT_EQ(cases.size(), 1u);
  auto &args = cases[0]["args"];
  std::vector<uint8_t> data = fromHex(args["data"]);
  KeyPair keys;
  // genDPF draws random roots, so a known answer needs the entry point that takes them as
  // arguments.
  dpf::genDPFFromSeeds(prg.get(), args["domainSize"], u128(args["index"]), (int)data.size(), data.data(),
                       u128(args["root_seed0"]), u128(args["root_seed1"]), &keys.k0, &keys.k1);
  const size_t len = DPF_KEY_BYTES(args["domainSize"].get<int>(), data.size());
  EXPECT_EQ(toHex(keys.k0, len), cases[0]["result"]["k0"].get<std::string>());
  EXPECT_EQ(toHex(keys.k1, len), cases[0]["result"]["k1"].get<std::string>());
}

TEST_F(Dpf, EvaluationKnownAnswers) {
  auto cases = katCases("evalDPF");
  ASSERT_FALSE(cases.empty());
  for (auto &c : cases) {
    std::vector<uint8_t> key = fromHex(c["args"]["key"]);
    const int dataSize = c["args"]["dataSize"];
    Eval e = evaluate(prg.get(), key.data(), u128(c["args"]["x"]), dataSize);
    EXPECT_EQ(hex128(e.seed), c["result"]["seed"].get<std::string>()) << c["args"]["case"];
    EXPECT_EQ(toHex(e.share.data(), e.share.size()), c["result"]["dataShare"].get<std::string>());
  }
}

// The data share away from the index is the bare keystream of the leaf seed:
// AES-128 of the big-endian block counter 0, 1, 2, ... under that seed.
TEST_F(Dpf, DataShareIsCounterModeKeystreamOfTheLeafSeed) {
  // Forty bytes are two and a half blocks, so the third block holds both corrected and uncorrected
  // bytes.
  const std::vector<uint8_t> data = testData(40);
  KeyPair keys;
  genDPF(prg.get(), 16, 1000, 40, data.data(), &keys.k0, &keys.k1);
  // 3 lies off the index and 1000 is the index, where the two leaves differ in their control bits.
  for (uint128_t x : {(uint128_t)3, (uint128_t)1000}) {
    for (const uint8_t *key : {keys.k0, keys.k1}) {
      Eval e = evaluate(prg.get(), key, x, 40);
      uint8_t seedKey[16];
      std::memcpy(seedKey, &e.seed, 16);
      dpf::CipherCtxPtr ecb(EVP_CIPHER_CTX_new());
      EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr, seedKey, nullptr);
      EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
      uint8_t counters[48] = {0}, stream[48];
      // Three counter blocks, 0, 1 and 2, each big-endian with its low byte last. Encrypting them
      // in ECB mode gives the keystream that counter mode would produce.
      counters[15] = 0;
      counters[31] = 1;
      counters[47] = 2;
      int len;
      EVP_EncryptUpdate(ecb.get(), stream, &len, counters, 48);
      // Bytes 40..47 are never corrected; the first 40 are when the leaf bit is 1.
      EXPECT_EQ(std::memcmp(e.share.data() + 40, stream + 40, 8), 0);
      bool bare = std::memcmp(e.share.data(), stream, 40) == 0;
      bool corrected = true;
      // The data correction follows the head and 16 levels, at 18 * 17 = 306. Which key applies it
      // at the index depends on the random roots, so either form is accepted.
      for (int m = 0; m < 40; m++) corrected &= (e.share[m] ^ stream[m]) == key[18 * 17 + m];
      EXPECT_TRUE(bare || corrected);
    }
  }
  for (auto &c : katCases("aes128_ctr_keystream")) {
    const int len = c["args"]["length"];
    std::vector<uint8_t> key = fromHex(c["args"]["key_seed"]);
    dpf::CipherCtxPtr ctr(EVP_CIPHER_CTX_new());
    uint8_t iv[16] = {0}, out[64] = {0};
    EVP_EncryptInit_ex(ctr.get(), EVP_aes_128_ctr(), nullptr, key.data(), iv);
    int outLen;
    // The input is all zeros, so encrypting it in place leaves the bare keystream.
    EVP_EncryptUpdate(ctr.get(), out, &outLen, out, len);
    EXPECT_EQ(toHex(out, (size_t)len), c["result"].get<std::string>());
  }
}

TEST_F(Dpf, RejectsLevelCountsOutsideTheFormat) {
  const uint8_t data[4] = {1, 2, 3, 4};
  // -1 and 129 lie just outside the accepted range.
  for (int n : {-1, 129, 1000}) {
    KeyPair keys;
    keys.k0 = (uint8_t *)1;  // must be overwritten
    keys.k1 = (uint8_t *)1;
    testing::internal::CaptureStdout();
    genDPF(prg.get(), n, 0, 4, data, &keys.k0, &keys.k1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "invalid dpf domain size " + std::to_string(n) + " (want 0 to 128)\n");
    // A refusal must leave null pointers behind: KeyPair frees whatever is there, and the marker
    // value 1 set above is no heap address.
    EXPECT_EQ(keys.k0, nullptr);
    EXPECT_EQ(keys.k1, nullptr);
  }
  KeyPair keys;
  testing::internal::CaptureStdout();
  genDPF(prg.get(), 8, 0, -1, data, &keys.k0, &keys.k1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid dpf data size -1\n");
  EXPECT_EQ(keys.k0, nullptr);
}

TEST_F(Dpf, EvaluationRejectsLevelCountAbove128BeforeReadingMore) {
  // Only byte 0 is readable: the sanitizer build catches any further read.
  std::unique_ptr<uint8_t[]> key(new uint8_t[1]{129});
  uint8_t share[16];
  // The fill shows that a refused key leaves the caller's share buffer untouched.
  std::memset(share, 0x5A, sizeof share);
  testing::internal::CaptureStdout();
  EXPECT_EQ(evalDPF(prg.get(), key.get(), 0, 16, share), (uint128_t)0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid dpf key\n");
  for (uint8_t b : share) EXPECT_EQ(b, 0x5A);
}

TEST_F(Dpf, KeyCheckRejectsMalformedKeys) {
  const std::vector<uint8_t> data = testData(16);
  KeyPair keys;
  genDPF(prg.get(), 128, 5, 16, data.data(), &keys.k0, &keys.k1);
  const int len = DPF_KEY_BYTES(128, 16);
  std::vector<uint8_t> good(keys.k1, keys.k1 + len);
  EXPECT_TRUE(checkDPFKey(good.data(), len, 128, 16));
  // A level count of -1 means that the caller expects no particular one; the count in the key's
  // first byte is then used.
  EXPECT_TRUE(checkDPFKey(good.data(), len, -1, 16));

  EXPECT_FALSE(checkDPFKey(good.data(), len - 1, 128, 16));  // short
  EXPECT_FALSE(checkDPFKey(good.data(), len, 128, 15));      // long for the data length
  EXPECT_FALSE(checkDPFKey(good.data(), len, 64, 16));       // other level count
  EXPECT_FALSE(checkDPFKey(good.data(), len, 128, -1));
  EXPECT_FALSE(checkDPFKey(nullptr, 0, -1, 0));
  // Seventeen bytes are one short of the head.
  EXPECT_FALSE(checkDPFKey(good.data(), 17, -1, 0));
  // Bytes that hold a single control bit, where 2 is not allowed: 17 in the head, 34 and 35 at the
  // end of the first level, and 2321, the last byte of the last level.
  for (size_t offset : {(size_t)17, (size_t)34, (size_t)35, (size_t)(18 + 18 * 127 + 17)}) {
    std::vector<uint8_t> bad = good;
    bad[offset] = 2;
    EXPECT_FALSE(checkDPFKey(bad.data(), len, 128, 16)) << offset;
  }
  std::vector<uint8_t> tooDeep = good;
  tooDeep[0] = 129;
  // The key is grown to the length that 129 levels call for, and the new bytes are zero, so only
  // the level count itself is left to refuse.
  tooDeep.resize(DPF_KEY_BYTES(129, 16));
  EXPECT_FALSE(checkDPFKey(tooDeep.data(), (int)tooDeep.size(), -1, 16));
}

}  // namespace
