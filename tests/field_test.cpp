// Blocks and arithmetic modulo P: the defined results (also for operands of P
// or more), the known answers, and random cross-checks against an
// independent long-division reduction.
#include <gtest/gtest.h>

#include <random>

#include "test_support.h"

using namespace testing_support;

namespace {

// expected is an exact 128-bit value, not a residue class: some cases want P itself or a value
// above it.
struct BinaryCase {
  uint128_t a, b, expected;
};

const uint128_t kTwo64 = (uint128_t)1 << 64;

// Operands are not reduced first; at most one P comes off, in 128 bits. kMax + kMax wraps to 2^128
// - 2, and taking P = 2^128 - 159 from that wraps again to 157.
TEST(Field, AddModPDefinedResults) {
  const BinaryCase cases[] = {
      {kP - 1, 1, 0}, {kP - 1, kP - 1, kP - 2}, {0, 0, 0}, {0, kP, kP}, {kMax, kMax, 157},
      {kP, 0, 0},  // out > P fails, out == P with in1 != 0 wraps to 0
  };
  for (const auto &c : cases) EXPECT_EQ(hex128(addModP(c.a, c.b)), hex128(c.expected));
}

// A borrow adds P once: 0 - kMax wraps to 1, giving P + 1, which is kMax - 157. Without a borrow
// nothing is reduced, so P - 0 stays P.
TEST(Field, SubModPDefinedResults) {
  const BinaryCase cases[] = {
      {0, 1, kP - 1}, {5, 7, kP - 2}, {12345, 12345, 0}, {kP, 0, kP}, {0, kMax, kMax - 157},
  };
  for (const auto &c : cases) EXPECT_EQ(hex128(subModP(c.a, c.b)), hex128(c.expected));
}

// Products are fully reduced, even for operands of P or more: kMax is P + 158, so its square gives
// 158 * 158 = 24964.
TEST(Field, MultModPDefinedResults) {
  const BinaryCase cases[] = {
      {kTwo64, kTwo64, 159}, {kP - 1, kP - 1, 1}, {kMax, kMax, 24964}, {0, kMax, 0},
      {kMax, 1, 158}, {kP, 1, 0}, {kP + 5, 1, 5},
  };
  for (const auto &c : cases) EXPECT_EQ(hex128(multModP(c.a, c.b)), hex128(c.expected));
}

TEST(Field, KnownAnswers) {
  for (const char *op : {"addModP", "subModP", "multModP"}) {
    // An empty list would let the loop below pass without checking anything.
    auto cases = katCases(op);
    ASSERT_FALSE(cases.empty()) << op;
    for (auto &c : cases) {
      uint128_t a = u128(c["args"]["in1"]), b = u128(c["args"]["in2"]);
      uint128_t got = std::string(op) == "addModP"   ? addModP(a, b)
                      : std::string(op) == "subModP" ? subModP(a, b)
                                                     : multModP(a, b);
      EXPECT_EQ(hex128(got), c["result"].get<std::string>()) << op << " " << c["args"].dump();
    }
  }
}

// Random operands, biased towards the edges where carries and reductions happen.
uint128_t randomOperand(std::mt19937_64 &rng) {
  const uint128_t r = block(rng(), rng());
  // Cases 0 to 3 are edges and the other two draws stay uniform. Case 0 straddles P, since kMax -
  // 158 is P; case 1 stays just below it.
  switch (rng() % 6) {
    case 0: return kMax - (r % 512);
    case 1: return kP - 1 - (r % 512);
    case 2: return r % 512;
    case 3: return (uint128_t)(uint64_t)r << 64;
    default: return r;
  }
}

TEST(Field, RandomAgainstReference) {
  std::mt19937_64 rng(20261220);
  for (int i = 0; i < 200000; i++) {
    const uint128_t a = randomOperand(rng), b = randomOperand(rng);
    ASSERT_EQ(hex128(multModP(a, b)), hex128(referenceMulMod(a, b))) << hex128(a) << " " << hex128(b);
    // Only operands below P have a sum that one subtraction reduces fully, so larger ones are
    // checked for multiplication alone.
    if (a < kP && b < kP) {
      const uint128_t sum = a + b;  // below 2P, may wrap 2^128
      const bool wrapped = sum < b;
      // After a wrap, subtracting P in 128 bits adds 159: (P - 1) + (P - 1) is stored as P - 161
      // and becomes P - 2.
      const uint128_t expectedSum = (wrapped || sum >= kP) ? sum - kP : sum;
      ASSERT_EQ(hex128(addModP(a, b)), hex128(expectedSum));
      ASSERT_EQ(hex128(addModP(subModP(a, b), b)), hex128(a));
    }
  }
}

TEST(Bits, LowestBitHelpers) {
  EXPECT_EQ(dpf_reverse_lsb(6), (uint128_t)7);
  EXPECT_EQ(dpf_reverse_lsb(7), (uint128_t)6);
  EXPECT_EQ(dpf_lsb((uint128_t)1 << 127), (uint128_t)0);
  EXPECT_EQ(dpf_lsb(kMax), (uint128_t)1);
  EXPECT_EQ(dpf_set_lsb_zero(kMax - 1), kMax - 1);
  EXPECT_EQ(dpf_set_lsb_zero(kMax), kMax - 1);
}

// Position b of an n-bit value is bit n - b, so b = 1 is the top bit and b = n is bit 0.
TEST(Bits, GetbitReadsFromTheTop) {
  const uint128_t x = ((uint128_t)1 << 127) | 1;
  EXPECT_EQ(getbit(x, 128, 1), 1);
  EXPECT_EQ(getbit(x, 128, 2), 0);
  EXPECT_EQ(getbit(x, 128, 128), 1);
  EXPECT_EQ(getbit(x, 7, 7), 1);
  for (auto &c : katCases("getbit"))
    EXPECT_EQ(getbit(u128(c["args"]["x"]), c["args"]["n"], c["args"]["b"]), c["result"].get<int>());
}

std::string printed(uint128_t v) {
  testing::internal::CaptureStdout();
  print_block(v);
  // Pushes buffered text out to the captured stream before it is read back.
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(Bits, PrintBlockLeastSignificantFirst) {
  EXPECT_EQ(printed(1), "1" + std::string(127, '0') + "\n");
  EXPECT_EQ(printed((uint128_t)1 << 127), std::string(127, '0') + "1\n");
  for (auto &c : katCases("print_block"))
    EXPECT_EQ(printed(u128(c["args"]["input"])), c["result"].get<std::string>());
  testing::internal::CaptureStdout();
  // Prints 64 bits, lowest first, with no newline.
  _output_bit_to_bit(5);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "101" + std::string(61, '0'));
}

}  // namespace
