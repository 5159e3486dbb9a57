// The client bridge: key pairs for a row drawn uniformly, rejected
// arguments, and the sketch proof of a write end to end, with the keys
// evaluated over the whole database as the servers would.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "test_support.h"

using namespace testing_support;

namespace {

// Owns the two keys that prepQuery hands out and releases them with free, which accepts null when
// no query was made. Copying is deleted because two owners would free the same keys twice.
struct Query {
  int size = -1;
  uint8_t *a = nullptr, *b = nullptr;
  Query() = default;
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;
  ~Query() {
    free(a);
    free(b);
  }
};

std::vector<uint8_t> testData(int len) {
  std::vector<uint8_t> d((size_t)len);
  // 13 is odd, so the pattern repeats only after 256 bytes, and shifted or swapped bytes show up
  // in a comparison.
  for (int i = 0; i < len; i++) d[i] = (uint8_t)(i * 13 + 7);
  return d;
}

// A server's vector: its key's outputs at rows 0 .. dbSize - 1.
std::vector<uint128_t> serverVector(const uint8_t *key, int dbSize) {
  std::vector<uint128_t> v((size_t)dbSize);
  // With a data size of 0 and no output buffer, only the 128-bit value at each row is computed.
  // The two servers' values are equal at every row but the written one.
  for (int row = 0; row < dbSize; row++) v[row] = evalDPF(ctx, key, (uint128_t)row, 0, nullptr);
  return v;
}

// Both servers' sketch answers under one seed, checked by the verifier.
int sketchVerdict(const uint8_t *seed, std::vector<uint128_t> va, std::vector<uint128_t> vb,
                  const uint8_t *proofA, const uint8_t *proofB) {
  uint8_t mA[16], cA[16], mB[16], cB[16], ansA[DPF_ANSWER_BYTES], ansB[DPF_ANSWER_BYTES];
  // Both servers must use the same seed here, and prepAudit must have made the proof shares under
  // it too. Each server condenses its vector into m and c, then combines them with its own proof
  // share into an answer; the verdict needs both answers.
  serverSetupProof(ctx, seed, (int)va.size(), reinterpret_cast<uint8_t *>(va.data()), mA, cA);
  serverSetupProof(ctx, seed, (int)vb.size(), reinterpret_cast<uint8_t *>(vb.data()), mB, cB);
  serverComputeQuery(ctx, seed, mA, cA, proofA, ansA);
  serverComputeQuery(ctx, seed, mB, cB, proofB, ansB);
  return serverVerifyProof(ansA, ansB);
}

class Bridge : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The context is global, so it is set up only if nothing before this suite has done so.
    if (!ctx) initializeCipher();
  }
  static void prepare(int dbSize, const std::vector<uint8_t> &data, Query &q) {
    prepQuery(dbSize, data.data(), (int)data.size(), &q.size, &q.a, &q.b);
  }
  const uint8_t seed[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
};

TEST_F(Bridge, KeysOf128LevelsForTheData) {
  Query q;
  prepare(1000, testData(100), q);
  ASSERT_TRUE(q.a && q.b);
  // 18 bytes of header, 128 levels of 18 bytes and 100 bytes of data: 18 + 2304 + 100 = 2422.
  EXPECT_EQ(q.size, 2422);
  EXPECT_TRUE(checkDPFKey(q.a, q.size, 128, 100));
  EXPECT_TRUE(checkDPFKey(q.b, q.size, 128, 100));
  EXPECT_EQ(q.a[0], 128);
  // Byte 17 is the root control bit, which must differ between the two keys.
  EXPECT_EQ(q.a[17], 0);
  EXPECT_EQ(q.b[17], 1);
  EXPECT_LT(position, (uint128_t)1000);
}

TEST_F(Bridge, RowIsUniformOverTheDatabase) {
  // A stale value outside the database, so the check below passes only if prepQuery really sets
  // position to 0.
  position = 77;
  Query single;
  prepare(1, testData(1), single);
  EXPECT_EQ(position, (uint128_t)0);

  // Three rows: a biased reduction of random bits would favour one row by
  // half again; 3000 draws put each count within a few hundred of 1000.
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 3000; i++) {
    Query q;
    prepare(3, testData(0), q);
    ASSERT_LT(position, (uint128_t)3);
    counts[(int)position]++;
  }
  // The standard deviation of a count is about 26, so limits 200 away from 1000 practically never
  // fail by chance. Two random bits taken modulo 3 would give row 0 about 1500 draws and be
  // caught.
  for (int c : counts) {
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }

  Query widest;
  prepare(INT_MAX, testData(0), widest);
  EXPECT_LT(position, (uint128_t)INT_MAX);
}

TEST_F(Bridge, RejectedArgumentsHandOutNoKey) {
  // The largest data size is INT_MAX - 2322, as the key adds 2322 bytes and its length must fit an
  // int. One byte more is the last case.
  struct Case {
    int dbSize, dataSize;
    std::string line;
  } cases[] = {
      {0, 16, "invalid dbSize 0 (want at least 1 row); no query made\n"},
      {-5, 16, "invalid dbSize -5 (want at least 1 row); no query made\n"},
      {10, -1, "invalid dataSize -1 (want 0 to 2147481325 bytes); no query made\n"},
      {10, INT_MAX - 2321, "invalid dataSize 2147481326 (want 0 to 2147481325 bytes); no query made\n"},
  };
  const std::vector<uint8_t> data = testData(16);
  for (const Case &c : cases) {
    int size = 99;
    uint8_t stale = 0;
    // The outputs start out stale to show that a rejected call clears them. Plain pointers are
    // used because a Query would pass the address of stale to free if they were left alone.
    uint8_t *a = &stale, *b = &stale;
    testing::internal::CaptureStdout();
    prepQuery(c.dbSize, data.data(), c.dataSize, &size, &a, &b);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
  }
}

TEST_F(Bridge, WriteAuditsEndToEnd) {
  const int dbSize = 20;
  const std::vector<uint8_t> data = testData(100);
  Query q;
  prepare(dbSize, data, q);
  ASSERT_TRUE(q.a && q.b);
  uint8_t proofA[DPF_PROOF_SHARE_BYTES], proofB[DPF_PROOF_SHARE_BYTES];
  prepAudit(seed, proofA, proofB, q.a, q.b);

  const std::vector<uint128_t> va = serverVector(q.a, dbSize), vb = serverVector(q.b, dbSize);
  // The vectors must differ at the written row and nowhere else.
  for (int row = 0; row < dbSize; row++) EXPECT_EQ(va[row] != vb[row], (uint128_t)row == position) << row;

  // 100 bytes rounded up to whole 16-byte blocks is 112; only the first 100 are compared.
  uint8_t shareA[112], shareB[112];
  evalDPF(ctx, q.a, position, 100, shareA);
  evalDPF(ctx, q.b, position, 100, shareB);
  for (int m = 0; m < 100; m++) ASSERT_EQ(shareA[m] ^ shareB[m], data[m]) << m;

  EXPECT_EQ(sketchVerdict(seed, va, vb, proofA, proofB), 1);
  EXPECT_EQ(sketchVerdict(seed, va, vb, proofB, proofA), 0) << "proof shares crosswise";
}

TEST_F(Bridge, KeysOfAnEarlierWriteFail) {
  const int dbSize = 16;
  Query earlier;
  prepare(dbSize, testData(16), earlier);
  // Saved now, because the next prepQuery overwrites position.
  const uint128_t earlierRow = position;
  std::unique_ptr<Query> latest;
  // Draws again until the row differs, since one draw in 16 on average hits the same row. The
  // earlier keys must then fail, so a write has to be audited before the next query is prepared.
  do {
    latest.reset(new Query);
    prepare(dbSize, testData(16), *latest);
  } while (position == earlierRow);

  uint8_t proofA[DPF_PROOF_SHARE_BYTES], proofB[DPF_PROOF_SHARE_BYTES];
  prepAudit(seed, proofA, proofB, earlier.a, earlier.b);
  EXPECT_EQ(sketchVerdict(seed, serverVector(earlier.a, dbSize), serverVector(earlier.b, dbSize), proofA, proofB),
            0);
}

// Keys carrying fewer than 16 data bytes, in buffers of exactly their
// length: the sanitizer build catches any read past them.
TEST_F(Bridge, AuditOfKeysWithShortData) {
  const int dbSize = 9;
  for (int dataSize : {0, 1, 15}) {
    Query q;
    prepare(dbSize, testData(dataSize), q);
    ASSERT_EQ(q.size, 2322 + dataSize);
    // The copies have no slack: with 1 data byte the key is 2323 bytes, and reading a full 16-byte
    // block at offset 2322 would run 15 bytes past the end.
    std::unique_ptr<uint8_t[]> a(new uint8_t[q.size]), b(new uint8_t[q.size]);
    std::memcpy(a.get(), q.a, q.size);
    std::memcpy(b.get(), q.b, q.size);
    uint8_t proofA[DPF_PROOF_SHARE_BYTES], proofB[DPF_PROOF_SHARE_BYTES];
    prepAudit(seed, proofA, proofB, a.get(), b.get());
    EXPECT_EQ(sketchVerdict(seed, serverVector(a.get(), dbSize), serverVector(b.get(), dbSize), proofA, proofB), 1)
        << dataSize;
  }
}

}  // namespace
