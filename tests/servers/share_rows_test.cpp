// A server's share split by row range, as the ranks of a sharded server
// hold it: for every split, the ranges' audit parts add up to what one
// ServerShare answers for the whole table, and the ranges' rows after an
// accepted write are its table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "dpf/dpf.h"
#include "posting/common/protocol.h"
#include "posting/server/server_share.h"
#include "posting/server/share_rows.h"

using namespace posting;

namespace {

using common::Bytes;

constexpr int kRows = 37;
constexpr size_t kDataLen = 130;

struct Write {
  Bytes key, proof;  // key A, and proof share A followed by the row-tag correction
};

Write writeOf(const Bytes &seed) {
  const Bytes data(kDataLen, 0x6b);
  int keyLen = 0;
  uint8_t *a = nullptr, *b = nullptr;
  prepQuery(kRows, data.data(), static_cast<int>(kDataLen), &keyLen, &a, &b);
  Write w{Bytes(a, a + keyLen), Bytes(common::kServerProofBytes)};
  Bytes proofB(DPF_PROOF_SHARE_BYTES);
  prepAudit(seed.data(), w.proof.data(), proofB.data(), a, b);
  EXPECT_EQ(prepRowTag(seed.data(), w.proof.data() + DPF_PROOF_SHARE_BYTES, a, b), 1);
  std::free(a);
  std::free(b);
  return w;
}

TEST(ShardedRows, EverySplitAddsUpToTheWholeTablesAuditAndTable) {
  initializeCipher();
  const Bytes seed(common::kSeedBytes, 0x21), foldSeed(common::kSeedBytes, 0x43);
  const Write w = writeOf(seed);
  const uint8_t *correction = w.proof.data() + DPF_PROOF_SHARE_BYTES;

  server::ServerShare whole(kRows, kDataLen, 1);
  server::TableShare::Audit expected;
  ASSERT_TRUE(whole.takeKey(1, w.key.data(), w.key.size()));
  ASSERT_TRUE(whole.audit(1, seed.data(), foldSeed.data(), w.proof.data(), w.proof.size(), expected));
  whole.settle(1, true);

  for (int parts : {1, 2, 3, 5, kRows, kRows + 3}) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    server::AuditPart sum;
    Bytes table;
    int nextRow = 0;
    for (int part = 0; part < parts; ++part) {
      const server::RowRange range = server::rowRangeOf(kRows, parts, part);
      EXPECT_EQ(range.lo, nextRow);
      EXPECT_LE(range.rows(), kRows / parts + 1);
      nextRow = range.hi;
      server::ShareRows rows(range, kDataLen, 2);
      server::AuditPart mine;
      ASSERT_TRUE(rows.auditPart(w.key.data(), seed.data(), foldSeed.data(), correction, mine));
      server::addAuditPart(sum, mine);
      rows.apply({w.key.data()});
      table.insert(table.end(), rows.rows().begin(), rows.rows().end());
    }
    EXPECT_EQ(nextRow, kRows);
    uint8_t answer[DPF_ANSWER_BYTES];
    serverComputeQuery(ctx, seed.data(), sum.m(), sum.c(), w.proof.data(), answer);
    EXPECT_EQ(Bytes(answer, answer + sizeof answer), Bytes(expected.answer.begin(), expected.answer.end()));
    EXPECT_EQ(Bytes(sum.tagDigest(), sum.tagDigest() + DPF_ROW_TAG_DIGEST_BYTES),
              Bytes(expected.tagDigest.begin(), expected.tagDigest.end()));
    EXPECT_EQ(table, whole.table());
  }
}

// Several keys applied in one pass give the rows that applying them one by
// one gives, whatever their order.
TEST(ShardedRows, KeysAppliedInOnePassGiveWhatOneByOneGives) {
  initializeCipher();
  const Bytes seed(common::kSeedBytes, 0x21);
  const Write first = writeOf(seed), second = writeOf(seed), third = writeOf(seed);
  const server::RowRange range = server::rowRangeOf(kRows, 3, 1);
  server::ShareRows together(range, kDataLen, 2), oneByOne(range, kDataLen, 1);
  together.apply({third.key.data(), first.key.data(), second.key.data()});
  for (const Write *w : {&first, &second, &third}) oneByOne.apply({w->key.data()});
  EXPECT_NE(together.rows(), Bytes(together.rows().size(), 0));
  EXPECT_EQ(together.rows(), oneByOne.rows());
  together.apply({});
  EXPECT_EQ(together.rows(), oneByOne.rows());
}

// Writers whose audits arrive at once are audited in batches: each gets the
// audit it gets alone, a writer audited twice at once gets one, and a
// range's parts of several writes made together equal those made one by one.
TEST(ShardedRows, WritesAuditedTogetherGetTheirOwnAudits) {
  initializeCipher();
  constexpr int kWriters = 12;
  std::vector<Bytes> seeds, foldSeeds;
  std::vector<Write> writes;
  for (int i = 0; i < kWriters; ++i) {
    seeds.emplace_back(common::kSeedBytes, static_cast<uint8_t>(i));
    foldSeeds.emplace_back(common::kSeedBytes, static_cast<uint8_t>(100 + i));
    writes.push_back(writeOf(seeds.back()));
  }
  server::ServerShare alone(kRows, kDataLen, 1), together(kRows, kDataLen, 2);
  std::vector<server::TableShare::Audit> want(kWriters), got(kWriters), again(kWriters);
  for (uint32_t i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(alone.takeKey(i, writes[i].key.data(), writes[i].key.size()));
    ASSERT_TRUE(together.takeKey(i, writes[i].key.data(), writes[i].key.size()));
    ASSERT_TRUE(alone.audit(i, seeds[i].data(), foldSeeds[i].data(), writes[i].proof.data(), writes[i].proof.size(),
                            want[i]));
  }
  std::vector<int> audited(2 * kWriters);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kWriters; ++t)
    threads.emplace_back([&, t] {
      const uint32_t i = static_cast<uint32_t>(t % kWriters);
      server::TableShare::Audit &out = t < kWriters ? got[i] : again[i];
      audited[t] = together.audit(i, seeds[i].data(), foldSeeds[i].data(), writes[i].proof.data(),
                                  writes[i].proof.size(), out);
    });
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(audited[i] + audited[i + kWriters], 1);
    const server::TableShare::Audit &mine = audited[i] ? got[i] : again[i];
    EXPECT_EQ(mine.answer, want[i].answer);
    EXPECT_EQ(mine.tagDigest, want[i].tagDigest);
    EXPECT_EQ(mine.correctionDigest, want[i].correctionDigest);
  }

  server::ShareRows rows(server::rowRangeOf(kRows, 3, 1), kDataLen, 2);
  std::vector<server::PartAudit> parts;
  for (int i = 0; i < kWriters; ++i)
    parts.push_back({writes[i].key.data(), seeds[i].data(), foldSeeds[i].data(),
                     writes[i].proof.data() + DPF_PROOF_SHARE_BYTES, {}, false});
  rows.auditParts(parts);
  for (int i = 0; i < kWriters; ++i) {
    server::AuditPart one;
    ASSERT_TRUE(rows.auditPart(parts[i].key, parts[i].seed, parts[i].foldSeed, parts[i].correction, one));
    EXPECT_TRUE(parts[i].made);
    for (size_t b = 0; b < server::kAuditPartBlocks; ++b)
      EXPECT_EQ(Bytes(one.blocks[b], one.blocks[b] + 16), Bytes(parts[i].part.blocks[b], parts[i].part.blocks[b] + 16));
  }
}

}  // namespace
