// The messages between the ranks of a sharded server, read as a rank reads
// them (no MPI needed): what rank 0 sends reads back as sent, and what it
// would never send is refused before it is used. Before the decoders, a
// rank evaluated an Audit order's key past the end of a short payload and
// took rows from a part cut short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dpf/dpf.h"
#include "posting/common/protocol.h"
#include "posting/server/shard_orders.h"

using namespace posting;

namespace {

using server::ShardOrder;
using common::Bytes;

constexpr size_t kDataLen = 256;
// The length follows from the data length alone, so keys laid end to end are told apart by this
// stride.
const size_t kKeyLen = common::keyBytes(kDataLen);
const Bytes kBlock(16, 0x5a);

// Makes a key pair for the row and gives back a copy of the first key. The static's initialiser
// sets up the cipher once, before the first key is made, however many tests call this. genDPF
// hands over both buffers, so both are freed here, the unused one too.
Bytes genuineKey(int row) {
  static const bool cipherReady = (initializeCipher(), true);
  (void)cipherReady;
  const Bytes data(kDataLen, 0x61);
  uint8_t *a = nullptr, *b = nullptr;
  genDPF(ctx, DPF_MAX_LEVELS, static_cast<uint128_t>(row), static_cast<int>(kDataLen), data.data(), &a, &b);
  const Bytes key(a, a + kKeyLen);
  std::free(a);
  std::free(b);
  return key;
}

// One write's audit: seed, fold seed and correction of 16 bytes each, then the key. All three
// blocks hold the same bytes, so a test tells them apart by address and not by content.
Bytes audit(const Bytes &key) { return server::encodeAudit(kBlock.data(), kBlock.data(), kBlock.data(), key); }

// Lays the header out by hand so that it can carry orders, flags and lengths that are to be
// refused: header(2, 0, 101) is the bytes 2, 0, 0, 0, 0, 101.
server::OrderHeader header(uint8_t order, uint8_t flag, uint32_t payloadBytes) {
  server::OrderHeader bytes{order, flag};
  common::storeBigEndian(bytes.data() + 2, payloadBytes, 4);
  return bytes;
}

// Builds the message directly, past messageFor, so that decodeSettle alone judges how flag and
// keys go together.
server::ShardMessage settle(const Bytes &keys, bool flag) { return {ShardOrder::Settle, flag, keys}; }

// Two big-endian numbers of 4 bytes, then the tail as it stands: a marker byte and the key, or
// nothing when there is no key.
Bytes start(uint64_t rows, uint64_t dataLen, const Bytes &tail = {}) {
  Bytes payload;
  common::appendBigEndian(payload, rows, 4);
  common::appendBigEndian(payload, dataLen, 4);
  payload.insert(payload.end(), tail.begin(), tail.end());
  return payload;
}

TEST(ShardOrders, ReadBackAsRankZeroSendsThem) {
  // The announced length equals the bound, which is still accepted; the payload comes back already
  // sized to it.
  const server::ShardMessage message =
      server::messageFor(server::encodeOrderHeader(ShardOrder::Settle, true, 2 * kKeyLen), 2 * kKeyLen);
  EXPECT_EQ(message.order, ShardOrder::Settle);
  EXPECT_TRUE(message.flag);
  EXPECT_EQ(message.payload.size(), 2 * kKeyLen);

  // No key and a key must stay distinct after the round trip, hence an optional on both sides.
  for (const std::optional<std::string> &prgKey : {std::optional<std::string>(),
                                                  std::optional<std::string>("000102030405060708090a0b0c0d0e0f")}) {
    const server::StartOrder read = server::decodeStart(server::encodeStart({7, kDataLen, prgKey}));
    EXPECT_EQ(read.rows, 7);
    EXPECT_EQ(read.dataLen, kDataLen);
    EXPECT_EQ(read.prgKey, prgKey);
  }

  const Bytes key = genuineKey(3), other = genuineKey(5);
  Bytes payload = audit(key);
  const Bytes second = audit(other);
  payload.insert(payload.end(), second.begin(), second.end());
  const std::vector<server::AuditOrder> orders = server::decodeAudits(payload, kDataLen);
  ASSERT_EQ(orders.size(), 2u);
  // The decoded orders point into the payload and copy nothing, so the payload must outlive them
  // and must not be resized.
  EXPECT_EQ(orders[0].seed, payload.data());
  EXPECT_EQ(orders[0].correction, payload.data() + 32);
  EXPECT_EQ(Bytes(orders[0].key, orders[0].key + kKeyLen), key);
  EXPECT_EQ(orders[1].foldSeed, payload.data() + second.size() + 16);
  EXPECT_EQ(Bytes(orders[1].key, orders[1].key + kKeyLen), other);
  // The last key ends exactly where the payload does, with no byte left over.
  EXPECT_EQ(orders[1].key + kKeyLen, payload.data() + payload.size());

  Bytes two = key;
  two.insert(two.end(), other.begin(), other.end());
  // Held in a variable because the pointers decodeSettle returns lead into its payload.
  const server::ShardMessage accepted = settle(two, true);
  EXPECT_EQ(server::decodeSettle(accepted, kDataLen),
            (std::vector<const uint8_t *>{accepted.payload.data(), accepted.payload.data() + kKeyLen}));
  EXPECT_TRUE(server::decodeSettle(settle({}, false), kDataLen).empty());
}

TEST(ShardOrders, RefuseWhatRankZeroWouldNotSend) {
  const Bytes key = genuineKey(3);
  Bytes shortAudit = audit(key), longAudit = audit(key), badKeyAudit = audit(key);
  shortAudit.pop_back();
  longAudit.push_back(0);
  // The length stays right, so the refusal has to come from looking inside the key.
  badKeyAudit[server::kAuditHeadBytes + DPF_KEY_BYTES(0, 0) + 16] = 2;  // a control-bit byte
  const Bytes one = audit(key);
  Bytes tooMany, secondBad = one;
  // The bound itself is included in the loop, which gives one audit more than allowed, each of
  // them well formed.
  for (size_t i = 0; i <= server::kMaxAuditsPerOrder; ++i) tooMany.insert(tooMany.end(), one.begin(), one.end());
  // A sound audit comes first, so checking the first key alone would not be enough.
  secondBad.insert(secondBad.end(), badKeyAudit.begin(), badKeyAudit.end());
  Bytes partialKeys = key;
  // Growing by one zero byte leaves a length that is no multiple of kKeyLen.
  partialKeys.resize(kKeyLen + 1);
  Bytes badKey = key;
  badKey[0] = DPF_MAX_LEVELS - 1;
  // Each case breaks one rule and keeps the rest. The length 0x80000000 is one more than a signed
  // 32-bit int holds, and comes with SIZE_MAX as the bound so that the bound cannot be what
  // refuses it. The table of 2^20 rows of 2048 bytes makes 2 GiB, though its row length is
  // accepted elsewhere as a size between the two refused ones. The tail of 34 bytes is a marker
  // and a key of 33.
  const struct {
    const char *what;
    std::function<void()> read;
  } cases[] = {
      {"order 0", [] { server::messageFor(header(0, 0, 0), 100); }},
      {"order 8", [] { server::messageFor(header(8, 0, 0), 100); }},
      {"a Combine with a payload", [] { server::messageFor(header(7, 0, 1), 100); }},
      {"flag 2", [] { server::messageFor(header(3, 2, 0), 100); }},
      {"a Clear with a payload", [] { server::messageFor(header(4, 0, 1), 100); }},
      {"more than the bound", [] { server::messageFor(header(2, 0, 101), 100); }},
      {"past an MPI count", [] { server::messageFor(header(3, 1, 0x80000000u), SIZE_MAX); }},
      {"a Start of 7 bytes", [] { server::decodeStart(Bytes(7, 0)); }},
      {"no rows", [] { server::decodeStart(start(0, kDataLen)); }},
      {"rows past a signed int", [] { server::decodeStart(start(0x80000000u, kDataLen)); }},
      {"rows too short", [] { server::decodeStart(start(4, 1)); }},
      {"rows too long", [] { server::decodeStart(start(4, 65537)); }},
      {"a table past 1 GiB", [] { server::decodeStart(start(1 << 20, 2048)); }},
      {"no marker before the key", [] { server::decodeStart(start(4, kDataLen, {2, 'a'})); }},
      {"a key with a zero byte", [] { server::decodeStart(start(4, kDataLen, {1, 'a', 0, 'b'})); }},
      {"a key too long", [] { server::decodeStart(start(4, kDataLen, Bytes(34, 1))); }},
      {"an Audit a byte short", [&] { server::decodeAudits(shortAudit, kDataLen); }},
      {"an Audit a byte long", [&] { server::decodeAudits(longAudit, kDataLen); }},
      {"an Audit of no write", [] { server::decodeAudits({}, kDataLen); }},
      {"an Audit of one write too many", [&] { server::decodeAudits(tooMany, kDataLen); }},
      {"an Audit of a malformed key", [&] { server::decodeAudits(badKeyAudit, kDataLen); }},
      {"an Audit whose second key is malformed", [&] { server::decodeAudits(secondBad, kDataLen); }},
      {"a Settle of a key and a byte", [&] { server::decodeSettle(settle(partialKeys, true), kDataLen); }},
      {"keys without the flag", [&] { server::decodeSettle(settle(key, false), kDataLen); }},
      {"the flag without keys", [] { server::decodeSettle(settle({}, true), kDataLen); }},
      {"a Settle of a malformed key", [&] { server::decodeSettle(settle(badKey, true), kDataLen); }},
  };
  for (const auto &c : cases) EXPECT_THROW(c.read(), std::runtime_error) << c.what;
}

TEST(ShardOrders, RowsArriveInWholePartsOrNotAtAll) {
  Bytes handed;
  const server::RowsParts::Use keep = [&](const uint8_t *p, size_t n) { handed.insert(handed.end(), p, p + n); };
  const Bytes rows(250, 0x33);
  server::RowsParts whole(rows.size(), 100);
  // With 250 bytes in parts of 100, next() asks for 100, 100 and then 50. The offset steps past
  // the end after the last part, but done() stops the loop before it is used.
  for (size_t at = 0; !whole.done(); at += 100) whole.take(rows.data() + at, whole.next(), keep);
  EXPECT_EQ(handed, rows);

  // The first part is due at 100 bytes, so one less and one more are both refused, and the
  // callback must not have run by then. Each size gets its own RowsParts, and the bytes left from
  // the run above are cleared first.
  for (size_t received : {size_t{99}, size_t{101}}) {
    server::RowsParts parts(rows.size(), 100);
    handed.clear();
    EXPECT_THROW(parts.take(rows.data(), received, keep), std::runtime_error) << received;
    EXPECT_TRUE(handed.empty());
  }
}

}  // namespace
