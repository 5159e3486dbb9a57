// The masked-digest audit: known answers of the three sides, the streamed
// client digests against the digest of the whole masked vector, the
// auditor's lines for each way an audit can fail, and the row limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "internal/cipher.h"
#include "test_support.h"

using namespace testing_support;

namespace {

// Owns the two digests that riposteClientVerify allocates through its out-pointers and frees them
// even when a failed ASSERT leaves a test early. Both start null, and free(nullptr) does nothing.
// Do not copy one: both copies would free the same buffers.
struct Digests {
  uint8_t *a = nullptr, *b = nullptr;
  ~Digests() {
    free(a);
    free(b);
  }
};

// Hashes the raw bytes in one call, 16 per element in memory order, as the reference for the
// client's streamed digests. digest_message allocates d, so it is freed once the hex text exists.
std::string digestOf(const std::vector<uint128_t> &v) {
  unsigned char *d = nullptr;
  unsigned int len = 0;
  digest_message(reinterpret_cast<const unsigned char *>(v.data()), v.size() * 16, &d, &len);
  std::string hex = toHex(d, len);
  free(d);
  return hex;
}

// The digest line's first number is memcmp's, of which C fixes only the
// sign: the number, and the text with a nonzero number written as "N".
const std::string kDigestLine = "failed audit, digest mismatch ";

// Returns 0 both when the line is absent and when its number is 0, so callers also compare the
// text. std::stoi stops at the space before the second number.
int memcmpNumber(const std::string &text) {
  const size_t at = text.find(kDigestLine);
  return at == std::string::npos ? 0 : std::stoi(text.substr(at + kDigestLine.size()));
}

// A first number of -7 becomes N while a 0 stays 0, so a match on side A cannot pass for a
// mismatch. The second number is kept as printed.
std::string withNonzeroAsN(std::string text) {
  const size_t at = text.find(kDigestLine);
  if (at == std::string::npos || memcmpNumber(text) == 0) return text;
  const size_t start = at + kDigestLine.size();
  return text.replace(start, text.find(' ', start) - start, "N");
}

int sign(int v) { return (v > 0) - (v < 0); }

class Masked : public testing::Test {
 protected:
  dpf::CipherCtxPtr prg{dpf::newPrgContext()};

  // Plays one server: returns the masked vector and writes the check value to cValue. The result
  // hashes to the client's digest when seed and rows are the client's.
  std::vector<uint128_t> mask(uint128_t seed, const std::vector<uint128_t> &v, uint128_t *cValue) {
    std::vector<uint128_t> out(v.size());
    riposteServerVerify(prg.get(), seed, (int)v.size(), v.data(), out.data(), cValue);
    return out;
  }
};

TEST_F(Masked, KnownAnswers) {
  for (auto &c : katCases("riposteClientVerify")) {
    auto &a = c["args"];
    std::vector<uint128_t> va = u128List(a["va"]), vb = u128List(a["vb"]);
    Digests d;
    riposteClientVerify(prg.get(), u128(a["seed"]), a["dbSize"], va.data(), vb.data(), &d.a, &d.b);
    EXPECT_EQ(toHex(d.a, 32), c["result"]["digestA"].get<std::string>());
    EXPECT_EQ(toHex(d.b, 32), c["result"]["digestB"].get<std::string>());
  }
  for (auto &c : katCases("riposteServerVerify")) {
    auto &a = c["args"];
    uint128_t cValue = 0;
    std::vector<uint128_t> masked = mask(u128(a["seed"]), u128List(a["vector"]), &cValue);
    EXPECT_EQ(masked, u128List(c["result"]["mVector"]));
    EXPECT_EQ(hex128(cValue), c["result"]["cValue"].get<std::string>());
  }
  auto auditorCases = katCases("riposteAuditorVerify");
  ASSERT_EQ(auditorCases.size(), 2u);
  for (auto &c : auditorCases) {
    auto &a = c["args"];
    std::vector<uint8_t> da = fromHex(a["digestA"]), db = fromHex(a["digestB"]);
    std::vector<uint128_t> ma = u128List(a["ma"]), mb = u128List(a["mb"]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(riposteAuditorVerify(da.data(), db.data(), ma.data(), mb.data(), u128(a["ca"]), u128(a["cb"]),
                                   a["dbSize"]),
              c["result"]["pass"].get<int>());
    const std::string text = testing::internal::GetCapturedStdout(), expected = c["result"]["text"];
    EXPECT_EQ(withNonzeroAsN(text), withNonzeroAsN(expected)) << a["case"];
    // Writing N drops the sign, so it is compared separately: 5 and 120 agree, 5 and -5 do not.
    EXPECT_EQ(sign(memcmpNumber(text)), sign(memcmpNumber(expected))) << a["case"];
  }
}

TEST_F(Masked, StreamedDigestsEqualTheDigestOfTheWholeMaskedVector) {
  std::mt19937_64 rng(5);
  // Lengths on both sides of 64 rows, one past 128, and 1000 = 15 * 64 + 40 would expose a piece
  // lost or repeated in streaming.
  for (int dbSize : {0, 1, 63, 64, 65, 129, 1000}) {
    std::vector<uint128_t> va(dbSize), vb(dbSize);
    for (int i = 0; i < dbSize; i++) va[i] = vb[i] = block(rng(), rng());
    if (dbSize > 0) vb[dbSize - 1] ^= 1;
    const uint128_t seed = block(rng(), rng());
    Digests d;
    riposteClientVerify(prg.get(), seed, dbSize, va.data(), vb.data(), &d.a, &d.b);
    uint128_t cValue;
    EXPECT_EQ(toHex(d.a, 32), digestOf(mask(seed, va, &cValue))) << dbSize;
    EXPECT_EQ(toHex(d.b, 32), digestOf(mask(seed, vb, &cValue))) << dbSize;
  }
  Digests empty;
  riposteClientVerify(prg.get(), 1, 0, nullptr, nullptr, &empty.a, &empty.b);
  EXPECT_EQ(toHex(empty.a, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Masked, ServerWithNoRowsWritesOnlyTheCheckValue) {
  uint128_t cValue = 0, expected;
  // The null vector pointers would make a stray row access crash, while the check value must still
  // be written.
  riposteServerVerify(prg.get(), 77, 0, nullptr, nullptr, &cValue);
  PRF(prg.get(), 77, 1, 0, &expected);
  EXPECT_EQ(cValue, expected);
}

// One audit scenario, described as departures from an honest run in which the client's vectors and
// seed are the servers' own.
struct MaskedCase {
  const char *name;
  int dbSize;
  std::vector<int> rowsOfB;  // rows where server B's vector differs from A's
  int clientRowA, clientRowB;  // a row where the client's expected vector is off, or -1
  bool otherSeedB;
  // What the auditor gets as digests A and B: kAsMade gives a, b; kSwapped gives b, a; kAInBoth
  // gives a, a.
  enum DigestOrder { kAsMade, kSwapped, kAInBoth } digests;
  int expected;
  const char *lines;  // the whole output, a nonzero memcmp number as "N"
};

class MaskedVerdict : public Masked, public testing::WithParamInterface<MaskedCase> {};

TEST_P(MaskedVerdict, AuditorLines) {
  const MaskedCase &t = GetParam();
  std::mt19937_64 rng(t.dbSize + 17);
  std::vector<uint128_t> va(t.dbSize);
  for (auto &v : va) v = block(rng(), rng());
  std::vector<uint128_t> vb = va;
  // OR-ing in 1 keeps the change from being zero, so a listed row surely differs and the expected
  // difference count is exact.
  for (int row : t.rowsOfB) vb[row] ^= block(rng(), rng()) | 1;
  // Copied after B's rows are changed, so the client agrees with both servers until the next two
  // lines alter its copy. That reaches only the digests and leaves the difference count alone.
  std::vector<uint128_t> clientA = va, clientB = vb;
  if (t.clientRowA >= 0) clientA[t.clientRowA] ^= 2;
  if (t.clientRowB >= 0) clientB[t.clientRowB] ^= 2;
  // Another seed gives server B other masks, so rows equal in va and vb differ once masked: with 6
  // rows and one real difference the auditor counts 6.
  const uint128_t seed = block(rng(), rng()), seedB = t.otherSeedB ? seed ^ 8 : seed;

  Digests d;
  riposteClientVerify(prg.get(), seed, t.dbSize, clientA.data(), clientB.data(), &d.a, &d.b);
  uint128_t ca = 0, cb = 0;
  std::vector<uint128_t> ma = mask(seed, va, &ca), mb = mask(seedB, vb, &cb);
  const uint8_t *digestA = t.digests == MaskedCase::kSwapped ? d.b : d.a;
  const uint8_t *digestB = t.digests == MaskedCase::kAsMade ? d.b : d.a;

  testing::internal::CaptureStdout();
  EXPECT_EQ(riposteAuditorVerify(digestA, digestB, ma.data(), mb.data(), ca, cb, t.dbSize), t.expected);
  EXPECT_EQ(withNonzeroAsN(testing::internal::GetCapturedStdout()), t.lines);
}

const char kCount0[] = "failed audit, difference count incorrect 0\n";

// A pass needs exactly one differing row, equal check values and two matching digests. The auditor
// goes on after a failed check, so several lines can appear, in the order seeds, count, digest.
// The digest line's two numbers belong to A and B, with 0 for a match.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskedVerdict,
    testing::Values(
        MaskedCase{"OneRowDiffers", 6, {4}, -1, -1, false, MaskedCase::kAsMade, 1, ""},
        MaskedCase{"SingleRow", 1, {0}, -1, -1, false, MaskedCase::kAsMade, 1, ""},
        MaskedCase{"IdenticalVectors", 6, {}, -1, -1, false, MaskedCase::kAsMade, 0, kCount0},
        MaskedCase{"NoRows", 0, {}, -1, -1, false, MaskedCase::kAsMade, 0, kCount0},
        MaskedCase{"TwoRowsDiffer", 6, {1, 4}, -1, -1, false, MaskedCase::kAsMade, 0,
                   "failed audit, difference count incorrect 2\n"},
        MaskedCase{"ServerBOtherSeed", 6, {4}, -1, -1, true, MaskedCase::kAsMade, 0,
                   "failed audit, masked seeds unequal\n"
                   "failed audit, difference count incorrect 6\n"
                   "failed audit, digest mismatch 0 1\n"},
        MaskedCase{"ClientDigestBOfAnotherVector", 6, {4}, -1, 2, false, MaskedCase::kAsMade, 0,
                   "failed audit, digest mismatch 0 1\n"},
        MaskedCase{"ClientDigestAOfAnotherVector", 6, {4}, 2, -1, false, MaskedCase::kAsMade, 0,
                   "failed audit, digest mismatch N 0\n"},
        MaskedCase{"DigestsSwapped", 6, {4}, -1, -1, false, MaskedCase::kSwapped, 0,
                   "failed audit, digest mismatch N 1\n"},
        MaskedCase{"DigestAWithServerB", 6, {4}, -1, -1, false, MaskedCase::kAInBoth, 0,
                   "failed audit, digest mismatch 0 1\n"},
        MaskedCase{"AllThreeChecksFail", 6, {1, 4}, 0, -1, true, MaskedCase::kAsMade, 0,
                   "failed audit, masked seeds unequal\n"
                   "failed audit, difference count incorrect 6\n"
                   "failed audit, digest mismatch N 1\n"}),
    [](const testing::TestParamInfo<MaskedCase> &info) { return std::string(info.param.name); });

// Byte lengths are signed 32-bit: beyond the limit the client makes no
// digest and the auditor fails, both reading no row.
TEST_F(Masked, SizesAboveTheRowLimitAreRejected) {
  // At 16 bytes a row, 134217727 rows take 2147483632 bytes, which fits a signed 32-bit int; one
  // more row takes 2147483648, which does not. The second size is the largest int.
  for (int dbSize : {DPF_MAX_MASKED_ROWS + 1, 2147483647}) {
    const std::string line =
        "masked-digest audit rejected: dbSize " + std::to_string(dbSize) + " exceeds 134217727 rows\n";
    // Digests is not used here: its destructor would free this variable's address if the call left
    // the pointers unchanged.
    uint8_t stale = 0;
    uint8_t *digestA = &stale, *digestB = &stale;  // must be overwritten
    testing::internal::CaptureStdout();
    riposteClientVerify(prg.get(), 1, dbSize, nullptr, nullptr, &digestA, &digestB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
    EXPECT_EQ(digestA, nullptr);
    EXPECT_EQ(digestB, nullptr);

    testing::internal::CaptureStdout();
    // The null arguments show that the size is judged before any digest or row is read.
    EXPECT_EQ(riposteAuditorVerify(nullptr, nullptr, nullptr, nullptr, 1, 1, dbSize), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), line);
  }
}

}  // namespace
