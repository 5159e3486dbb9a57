// The bytes of the messages between rank 0 of a sharded server and its
// other ranks, apart from MPI (shard_channel.h sends them): the orders rank 0
// broadcasts, each a header then its payload, and the parts in which a
// rank's rows reach rank 0. Every decoder checks the lengths and values it
// reads before anything is used or allocated, and throws
// std::runtime_error, naming what is wrong, on a message rank 0 would not
// send.
#ifndef SERVER_SHARD_ORDERS_H
#define SERVER_SHARD_ORDERS_H

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace posting::server {

enum class ShardOrder : uint8_t {
  Start = 1,  // rows, data length and PRG key of the share
  Audit,      // the audit parts of one or more pending writes, each its audit
              // seed, fold seed, correction, then its key (checked by rank 0)
  Settle,     // apply the accepted keys that follow, back to back, in one
              // pass (flag: there are some)
  Clear,      // zero the rows
  Read,       // send the rows to rank 0
  Stop,       // end the worker loop
  Combine,    // XOR the rows into rank 0's table in place (one-sided), then
              // zero them
};

struct ShardMessage {
  ShardOrder order = ShardOrder::Stop;
  bool flag = false;
  std::vector<uint8_t> payload;
};

// An order's header, broadcast before its payload: the order (1 byte), the
// flag (1 byte, 0 or 1), the payload's length (4 bytes, most significant
// first), at most kMaxOrderPayload (an MPI count is an int).
constexpr size_t kOrderHeaderBytes = 6;
constexpr size_t kMaxOrderPayload = INT_MAX;
using OrderHeader = std::array<uint8_t, kOrderHeaderBytes>;

OrderHeader encodeOrderHeader(ShardOrder order, bool flag, size_t payloadBytes);
// The message the header announces, its payload as many zero bytes as it
// announces. Throws on an unknown order, a flag other than 0 or 1, a
// payload for Clear, Read, Stop or Combine (which have none), or a payload
// longer than maxPayload (at most kMaxOrderPayload): the caller's bound, so
// that a header cannot make it allocate more.
ShardMessage messageFor(const OrderHeader &header, size_t maxPayload);

// The Start order's payload: rows (4 bytes), data length (4 bytes), each
// most significant first; then, when rank 0 has DPF_PRG_KEY set, the byte 1
// and its text.
struct StartOrder {
  int rows = 0;
  size_t dataLen = 0;
  std::optional<std::string> prgKey;
};
constexpr size_t kStartBytes = 8;
constexpr uint8_t kPrgKeyFollows = 1;
// The longest Start payload: a PRG key setting is 32 hex digits.
constexpr size_t kMaxStartBytes = kStartBytes + 1 + 32;

std::vector<uint8_t> encodeStart(const StartOrder &start);
// Throws unless the payload is laid out as above, its rows and data length
// are settings the rounds run with (common::checkRoundSettings), and the
// key's text, if any, is at most 32 bytes and holds no zero byte.
StartOrder decodeStart(const std::vector<uint8_t> &payload);

// The Audit order's payload: one or more writes back to back, each the
// audit seed, the fold seed and the row-tag correction (16 bytes each), then
// the key; at most kMaxAuditsPerOrder writes, whose audits are made in one
// pass over the rows.
struct AuditOrder {
  const uint8_t *seed = nullptr;
  const uint8_t *foldSeed = nullptr;
  const uint8_t *correction = nullptr;
  const uint8_t *key = nullptr;
};
constexpr size_t kAuditHeadBytes = 3 * 16;
constexpr size_t kMaxAuditsPerOrder = 16;

// One write's bytes in an Audit order's payload.
std::vector<uint8_t> encodeAudit(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *correction,
                                 const std::vector<uint8_t> &key);
// Pointers into payload, a write after another; throws unless it holds
// 1 to kMaxAuditsPerOrder writes, each exactly the three blocks and one key
// of dataLen that checkDPFKey accepts.
std::vector<AuditOrder> decodeAudits(const std::vector<uint8_t> &payload, size_t dataLen);

// The Settle order: the accepted keys back to back, the flag set when there
// are some. The keys of dataLen in message's payload; throws unless its
// length is a whole number of keys, the flag says whether there are any,
// and checkDPFKey accepts each.
std::vector<const uint8_t *> decodeSettle(const ShardMessage &message, size_t dataLen);

// The longest payload of an order to a share of dataLen once it has
// started: an Audit order of kMaxAuditsPerOrder writes, or a Settle order
// of up to maxKeys keys.
size_t maxOrderPayload(size_t dataLen, size_t maxKeys);

// A rank's rows as rank 0 receives them: parts of partBytes, the last one
// the rest, each of which must arrive whole.
class RowsParts {
 public:
  using Use = std::function<void(const uint8_t *, size_t)>;

  RowsParts(size_t bytes, size_t partBytes) : bytes_(bytes), partBytes_(partBytes) {}
  bool done() const { return at_ == bytes_; }
  // The length of the next part.
  size_t next() const;
  // Hands the next part, received bytes long, to use; throws when it is
  // not next() bytes long.
  void take(const uint8_t *part, size_t received, const Use &use);

 private:
  size_t bytes_;
  size_t partBytes_;
  size_t at_ = 0;
};

}  // namespace posting::server

#endif
