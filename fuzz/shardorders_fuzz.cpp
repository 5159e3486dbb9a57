// Feeds arbitrary bytes to the decoders of the messages between the ranks of
// a sharded server, as a rank other than 0 reads rank 0's orders (with the
// bounds it reads them under) and as rank 0 reads a rank's rows in parts
// (see shardorders_input.h). A decoder may only throw std::runtime_error
// (the rank would end the job); what it accepts must encode again to the
// bytes it read, point inside them, and hold only keys checkDPFKey accepts;
// the parts of the rows must be handed on whole and in order, and never
// more than the rows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "dpf/dpf.h"
#include "posting/common/protocol.h"
#include "refusal.h"
#include "posting/server/server_link.h"
#include "posting/server/shard_orders.h"
#include "shardorders_input.h"

using namespace posting;

namespace {

using namespace server;
using Bytes = std::vector<uint8_t>;

class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  size_t left() const { return size_ - at_; }
  const uint8_t *take(size_t n) {
    const uint8_t *at = data_ + at_;
    at_ += n;
    return at;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// The next order, read under maxPayload; false when the input ends first.
bool nextOrder(Input &in, size_t maxPayload, ShardMessage &message) {
  if (in.left() < kOrderHeaderBytes) return false;
  OrderHeader header;
  std::copy_n(in.take(kOrderHeaderBytes), kOrderHeaderBytes, header.begin());
  const size_t announced = common::loadBigEndian(header.data() + 2, 4);
  if (announced <= maxPayload && announced > in.left()) return false;
  message = messageFor(header, maxPayload);
  if (message.payload.size() != announced || message.payload.size() > maxPayload) std::abort();
  if (encodeOrderHeader(message.order, message.flag, announced) != header) std::abort();
  std::copy_n(in.take(announced), announced, message.payload.begin());
  return true;
}

bool wellFormed(const uint8_t *key, size_t dataLen) {
  const int keyLen = DPF_KEY_BYTES(DPF_MAX_LEVELS, static_cast<int>(dataLen));
  return checkDPFKey(key, keyLen, DPF_MAX_LEVELS, static_cast<int>(dataLen)) == 1;
}

void checkAudits(const ShardMessage &message, size_t dataLen) {
  const std::vector<AuditOrder> audits = decodeAudits(message.payload, dataLen);
  const size_t writeBytes = kAuditHeadBytes + DPF_KEY_BYTES(DPF_MAX_LEVELS, dataLen);
  if (audits.empty() || audits.size() > kMaxAuditsPerOrder) std::abort();
  Bytes encoded;
  for (size_t i = 0; i < audits.size(); ++i) {
    const AuditOrder &audit = audits[i];
    const uint8_t *p = message.payload.data() + i * writeBytes;
    if (audit.seed != p || audit.foldSeed != p + 16 || audit.correction != p + 32 ||
        audit.key != p + kAuditHeadBytes || !wellFormed(audit.key, dataLen))
      std::abort();
    const Bytes write = encodeAudit(audit.seed, audit.foldSeed, audit.correction, Bytes(audit.key, p + writeBytes));
    encoded.insert(encoded.end(), write.begin(), write.end());
  }
  if (encoded != message.payload) std::abort();
}

void checkSettle(const ShardMessage &message, size_t dataLen) {
  const std::vector<const uint8_t *> keys = decodeSettle(message, dataLen);
  const size_t keyLen = DPF_KEY_BYTES(DPF_MAX_LEVELS, dataLen);
  if (keys.size() * keyLen != message.payload.size() || message.flag != !keys.empty()) std::abort();
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != message.payload.data() + i * keyLen || !wellFormed(keys[i], dataLen)) std::abort();
}

// As the worker loop reads them: a Start order, then orders for its share.
void readOrders(Input &in) {
  ShardMessage message;
  if (!nextOrder(in, kMaxStartBytes, message) || message.order != ShardOrder::Start) return;
  const StartOrder start = decodeStart(message.payload);
  const auto dataLen = static_cast<int64_t>(start.dataLen);
  if (!testing_support::refusalOf([&] { common::checkRoundSettings(start.rows, dataLen); }).empty() ||
      encodeStart(start) != message.payload)
    std::abort();
  const size_t maxPayload = maxOrderPayload(start.dataLen, maxVerdictsPerRequest(start.dataLen));
  while (nextOrder(in, maxPayload, message)) {
    switch (message.order) {
      case ShardOrder::Audit:
        checkAudits(message, start.dataLen);
        break;
      case ShardOrder::Settle:
        checkSettle(message, start.dataLen);
        break;
      case ShardOrder::Clear:
      case ShardOrder::Read:
      case ShardOrder::Combine:
        if (!message.payload.empty()) std::abort();
        break;
      case ShardOrder::Start:
      case ShardOrder::Stop:
        return;
    }
  }
}

void readRowsParts(Input &in) {
  if (in.left() < shardorders_fuzz::kRowsHeadBytes) return;
  const uint8_t *head = in.take(shardorders_fuzz::kRowsHeadBytes);
  const size_t bytes = size_t{head[0]} << 8 | head[1];
  RowsParts parts(bytes, 1 + size_t{head[2]});
  Bytes sent, handed;
  while (!parts.done() && in.left() >= shardorders_fuzz::kPartLengthBytes) {
    const size_t received = common::loadBigEndian(in.take(shardorders_fuzz::kPartLengthBytes), 2);
    if (received > in.left()) return;
    const size_t expected = parts.next();
    const uint8_t *part = in.take(received);
    try {
      parts.take(part, received, [&](const uint8_t *p, size_t n) { handed.insert(handed.end(), p, p + n); });
    } catch (const std::runtime_error &) {
      if (received == expected) std::abort();
      return;
    }
    if (received != expected) std::abort();
    sent.insert(sent.end(), part, part + received);
    if (handed != sent || handed.size() > bytes) std::abort();
  }
  if (parts.done() && handed.size() != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  Input in(data + 1, size - 1);
  try {
    if (data[0] % 2 == shardorders_fuzz::kOrders)
      readOrders(in);
    else
      readRowsParts(in);
  } catch (const std::runtime_error &) {
    // A message rank 0 would not send: the rank ends the job.
  }
  return 0;
}
