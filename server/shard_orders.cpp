/*
 * Turns orders into bytes on rank 0 and back into checked values on the other ranks. The header
 * comes first and fixes how much payload is allocated; the decoder for that order then checks the
 * bytes themselves. The Audit and Settle decoders return pointers into the payload, not copies, so
 * the message must outlive their results. RowsParts serves the other direction, holding each part
 * a rank sends to its exact length.
 */
#include "shard_orders.h"

#include <algorithm>
#include <stdexcept>

#include "dpf/dpf.h"
#include "posting/common/client_error.h"
#include "posting/common/protocol.h"

namespace posting::server {

namespace {

constexpr size_t kLengthBytes = 4;

[[noreturn]] void refuse(const std::string &what) { throw std::runtime_error("rank 0 sent " + what); }

// Sized for DPF_MAX_LEVELS whatever the number of rows, so the data length alone fixes it and keys
// can lie back to back with no lengths between them.
size_t keyLength(size_t dataLen) { return DPF_KEY_BYTES(DPF_MAX_LEVELS, dataLen); }

// Reads keyLength(dataLen) bytes at key, so both callers check the payload's size first.
void requireKey(const uint8_t *key, size_t dataLen, const char *order) {
  if (checkDPFKey(key, static_cast<int>(keyLength(dataLen)), DPF_MAX_LEVELS, static_cast<int>(dataLen)) != 1)
    refuse(std::string("a malformed key in its ") + order + " order");
}

}  // namespace

// A Settle order with its flag set and 300 payload bytes gives 3, 1, 0, 0, 1, 44.
OrderHeader encodeOrderHeader(ShardOrder order, bool flag, size_t payloadBytes) {
  OrderHeader header{static_cast<uint8_t>(order), static_cast<uint8_t>(flag)};
  common::storeBigEndian(header.data() + 2, payloadBytes, kLengthBytes);
  return header;
}

ShardMessage messageFor(const OrderHeader &header, size_t maxPayload) {
  const uint8_t order = header[0];
  // Relies on the orders being numbered without gaps from Start (1) to Combine (7).
  if (order < static_cast<uint8_t>(ShardOrder::Start) || order > static_cast<uint8_t>(ShardOrder::Combine))
    refuse("an unknown order " + std::to_string(order));
  if (header[1] > 1) refuse("an order with the flag " + std::to_string(header[1]));
  const size_t payloadBytes = common::loadBigEndian(header.data() + 2, kLengthBytes);
  // Start, Audit and Settle are 1 to 3, the orders without a payload 4 to 7; a new order must be
  // numbered on the right side of Settle.
  const bool carriesPayload = order <= static_cast<uint8_t>(ShardOrder::Settle);
  if (!carriesPayload && payloadBytes > 0)
    refuse("a payload of " + std::to_string(payloadBytes) + " bytes with order " + std::to_string(order) +
           ", which has none");
  if (payloadBytes > std::min(maxPayload, kMaxOrderPayload))
    refuse("an order of " + std::to_string(payloadBytes) + " bytes, more than the " +
           std::to_string(std::min(maxPayload, kMaxOrderPayload)) + " it may have");
  ShardMessage message;
  message.order = static_cast<ShardOrder>(order);
  message.flag = header[1] == 1;
  message.payload.resize(payloadBytes);
  return message;
}

std::vector<uint8_t> encodeStart(const StartOrder &start) {
  std::vector<uint8_t> payload;
  common::appendBigEndian(payload, static_cast<uint64_t>(start.rows), 4);
  common::appendBigEndian(payload, start.dataLen, 4);
  // Without a key the payload is 8 bytes; with one of 32 characters it is 8 + 1 + 32 = 41, the
  // most decodeStart takes.
  if (start.prgKey) {
    payload.push_back(kPrgKeyFollows);
    payload.insert(payload.end(), start.prgKey->begin(), start.prgKey->end());
  }
  return payload;
}

StartOrder decodeStart(const std::vector<uint8_t> &payload) {
  if (payload.size() < kStartBytes || payload.size() > kMaxStartBytes)
    refuse("a Start order of " + std::to_string(payload.size()) + " bytes");
  const uint64_t rows = common::loadBigEndian(payload.data(), 4);
  StartOrder start;
  start.dataLen = common::loadBigEndian(payload.data() + 4, 4);
  try {
    // Any 4-byte value fits int64_t unchanged; rows is narrowed to int only once this check has
    // passed.
    common::checkRoundSettings(static_cast<int64_t>(rows), static_cast<int64_t>(start.dataLen));
  } catch (const common::ClientError &refusal) {
    refuse(std::string("a share the rounds cannot run: ") + refusal.what());
  }
  start.rows = static_cast<int>(rows);
  if (payload.size() == kStartBytes) return start;
  if (payload[kStartBytes] != kPrgKeyFollows) refuse("a Start order with no PRG key after its shape");
  start.prgKey.emplace(payload.begin() + kStartBytes + 1, payload.end());
  // The worker passes this text to setenv as a C string, which would end at the zero byte and give
  // it another key than rank 0's.
  if (start.prgKey->find('\0') != std::string::npos) refuse("a PRG key with a zero byte");
  return start;
}

std::vector<uint8_t> encodeAudit(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *correction,
                                 const std::vector<uint8_t> &key) {
  std::vector<uint8_t> payload(seed, seed + DPF_BLOCK_BYTES);
  payload.insert(payload.end(), foldSeed, foldSeed + DPF_BLOCK_BYTES);
  payload.insert(payload.end(), correction, correction + DPF_ROW_TAG_CORRECTION_BYTES);
  payload.insert(payload.end(), key.begin(), key.end());
  return payload;
}

std::vector<AuditOrder> decodeAudits(const std::vector<uint8_t> &payload, size_t dataLen) {
  const size_t writeBytes = kAuditHeadBytes + keyLength(dataLen);
  const size_t writes = payload.size() / writeBytes;
  // An empty payload leaves no remainder, hence the separate test for no writes.
  if (payload.size() % writeBytes != 0 || writes == 0 || writes > kMaxAuditsPerOrder)
    refuse("an Audit order of " + std::to_string(payload.size()) + " bytes, not 1 to " +
           std::to_string(kMaxAuditsPerOrder) + " writes of " + std::to_string(writeBytes));
  std::vector<AuditOrder> audits;
  for (const uint8_t *p = payload.data(); p != payload.data() + payload.size(); p += writeBytes) {
    // With 16-byte blocks, a write has its seed at 0, fold seed at 16, correction at 32 and key at
    // 48.
    audits.push_back({p, p + DPF_BLOCK_BYTES, p + 2 * DPF_BLOCK_BYTES, p + kAuditHeadBytes});
    requireKey(audits.back().key, dataLen, "Audit");
  }
  return audits;
}

std::vector<const uint8_t *> decodeSettle(const ShardMessage &message, size_t dataLen) {
  const size_t keyLen = keyLength(dataLen);
  if (message.payload.size() % keyLen != 0)
    refuse("a Settle order of " + std::to_string(message.payload.size()) + " bytes, not a whole number of keys");
  // Equal values contradict each other: a set flag with no keys, or a clear flag with some. A
  // clear flag and no keys is valid and gives an empty list.
  if (message.flag == message.payload.empty()) refuse("a Settle order whose flag does not say whether keys follow");
  std::vector<const uint8_t *> keys;
  for (size_t at = 0; at < message.payload.size(); at += keyLen) {
    requireKey(message.payload.data() + at, dataLen, "Settle");
    keys.push_back(message.payload.data() + at);
  }
  return keys;
}

size_t maxOrderPayload(size_t dataLen, size_t maxKeys) {
  return std::max(kMaxAuditsPerOrder * (kAuditHeadBytes + keyLength(dataLen)), maxKeys * keyLength(dataLen));
}

size_t RowsParts::next() const { return std::min(partBytes_, bytes_ - at_); }

// For 10 bytes in parts of 4, next() gives 4, 4, then 2. The position moves only after use
// returns, so a part whose use throws does not count as taken.
void RowsParts::take(const uint8_t *part, size_t received, const Use &use) {
  if (received != next())
    throw std::runtime_error("a rank sent a part of its rows of " + std::to_string(received) + " bytes, not " +
                             std::to_string(next()));
  use(part, received);
  at_ += received;
}

}  // namespace posting::server
