/*
 * Runs the receiving side of a sharded table: startFrom takes one Start order and builds the rows
 * it describes, then serveOrders carries out the orders that follow on them. Each order must be
 * met with the MPI calls rank 0 makes for it (a sum for Audit, a barrier for Settle, row messages
 * for Read, none for Clear), or the two sides fall out of step.
 */
#include "shard_worker.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "protocol.h"
#include "share_rows.h"

namespace devserver {

namespace {

bool exitsOnAccept(const ShardChannel &channel) {
  const char *fault = std::getenv("DPF_SHARD_FAULT");
  return fault && std::string(fault) == "exit-on-accept" && channel.rank() == channel.ranks() - 1;
}

// The rows of this rank from rank 0's Start order, with the PRG key set.
ShareRows startFrom(ShardChannel &channel, int threads) {
  const ShardMessage start = channel.awaitOrder();
  if (start.order != ShardOrder::Start || start.payload.size() < 8)
    throw std::runtime_error("rank 0 did not start the share");
  // The payload is two four-byte numbers, then, if rank 0 has the variable, a marker byte and the
  // variable's text, which therefore starts at index 9. The marker keeps a set but empty variable
  // apart from an unset one.
  const int rows = static_cast<int>(protocol::loadBigEndian(start.payload.data(), 4));
  const size_t dataLen = protocol::loadBigEndian(start.payload.data() + 4, 4);
  if (start.payload.size() > 8)
    setenv("DPF_PRG_KEY", std::string(start.payload.begin() + 9, start.payload.end()).c_str(), 1);
  else
    unsetenv("DPF_PRG_KEY");
  return ShareRows(rowRangeOf(rows, channel.ranks(), channel.rank()), dataLen, threads);
}

// The keys back to back in bytes, keyLen each.
std::vector<const uint8_t *> keysIn(const std::vector<uint8_t> &bytes, size_t keyLen) {
  // The pointers lead into bytes, which must outlive them unchanged. A tail shorter than keyLen is
  // left out: two and a half keys give two pointers.
  std::vector<const uint8_t *> keys;
  for (size_t at = 0; at + keyLen <= bytes.size(); at += keyLen) keys.push_back(bytes.data() + at);
  return keys;
}

void serveOrders(ShardChannel &channel, ShareRows &rows, const std::function<void(const std::string &)> &report) {
  const bool faultOnAccept = exitsOnAccept(channel);
  const size_t keyLen = DPF_KEY_BYTES(DPF_MAX_LEVELS, rows.dataLen());
  for (;;) {
    ShardMessage message = channel.awaitOrder();
    switch (message.order) {
      case ShardOrder::Audit: {
        AuditPart part;
        const uint8_t *p = message.payload.data();
        constexpr size_t head = 3 * DPF_BLOCK_BYTES;
        // A payload that is too short skips the work and leaves part zero, but the sum below is
        // still made, since rank 0 waits in the same reduction.
        const bool ok = message.payload.size() > head &&
                        rows.auditPart(p + head, p, p + DPF_BLOCK_BYTES, p + 2 * DPF_BLOCK_BYTES, part);
        channel.sumAtRankZero(part, ok);
        break;
      }
      case ShardOrder::Settle:
        if (message.flag && faultOnAccept) {
          report("rank " + std::to_string(channel.rank()) + " of " + std::to_string(channel.ranks()) +
                 ": ending before it applies a write, as asked");
          _exit(3);
        }
        rows.apply(keysIn(message.payload, keyLen));
        // Wiping has to follow apply, which reads the keys in place from this payload.
        OPENSSL_cleanse(message.payload.data(), message.payload.size());
        channel.allDone();
        break;
      case ShardOrder::Clear:
        rows.clear();
        break;
      case ShardOrder::Read:
        channel.sendRows(rows.rows());
        break;
      case ShardOrder::Stop:
        return;
      default:
        throw std::runtime_error("rank 0 sent an unknown order " + std::to_string(static_cast<int>(message.order)));
    }
  }
}

}  // namespace

void runShardWorker(ShardChannel &channel, int threads, const std::function<void(const std::string &)> &report) {
  try {
    ShareRows rows = startFrom(channel, threads);
    serveOrders(channel, rows, report);
  } catch (const std::exception &error) {
    report("rank " + std::to_string(channel.rank()) + " of " + std::to_string(channel.ranks()) + ": " + error.what());
    // Thrown on so that the caller can end the whole job; the other ranks would otherwise wait for
    // this one in their next collective call.
    throw;
  }
}

}  // namespace devserver
