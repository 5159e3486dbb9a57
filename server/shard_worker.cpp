/*
 * Builds this rank's rows from the first order, then repeats one cycle: wait for an order, decode
 * it, act on the rows, and join whatever MPI call rank 0 makes for that order. Those calls must
 * match rank 0's in kind and sequence, or both sides wait for each other. An exception leaves the
 * loop, is reported with the rank's number and goes on to the caller.
 */
#include "shard_worker.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "server_link.h"
#include "shard_fault.h"
#include "shard_orders.h"
#include "share_rows.h"

namespace posting::server {

namespace {

// The rows of this rank from rank 0's Start order, with the PRG key set.
ShareRows startFrom(ShardChannel &channel, int threads) {
  const ShardMessage message = channel.awaitOrder(kMaxStartBytes);
  if (message.order != ShardOrder::Start) throw std::runtime_error("rank 0 did not start the share");
  const StartOrder start = decodeStart(message.payload);
  // Unsetting matters as much as setting: a value from this rank's own environment would make it
  // expand keys differently from rank 0.
  if (start.prgKey)
    setenv("DPF_PRG_KEY", start.prgKey->c_str(), 1);
  else
    unsetenv("DPF_PRG_KEY");
  return ShareRows(rowRangeOf(start.rows, channel.ranks(), channel.rank()), start.dataLen, threads);
}

std::vector<PartAudit> partAudits(const std::vector<AuditOrder> &orders) {
  std::vector<PartAudit> audits;
  // The pointers still lead into the order's payload; the sums start at zero and count as not made
  // until auditParts fills them.
  for (const AuditOrder &o : orders) audits.push_back({o.key, o.seed, o.foldSeed, o.correction, {}, false});
  return audits;
}

void serveOrders(ShardChannel &channel, ShareRows &rows, int threads,
                 const std::function<void(const std::string &)> &report) {
  const size_t maxPayload = maxOrderPayload(rows.dataLen(), maxVerdictsPerRequest(rows.dataLen()));
  for (;;) {
    ShardMessage message = channel.awaitOrder(maxPayload);
    switch (message.order) {
      case ShardOrder::Audit: {
        std::vector<PartAudit> audits = partAudits(decodeAudits(message.payload, rows.dataLen()));
        rows.auditParts(audits);
        channel.sumAtRankZero(audits);
        break;
      }
      case ShardOrder::Settle:
        if (message.flag) beforeRankApplies(channel.rank(), channel.ranks(), report);
        // Runs even with no accepted keys, because rank 0 waits in allDone after each Settle
        // order. The payload is wiped only afterwards, as the decoded keys point into it.
        rows.apply(decodeSettle(message, rows.dataLen()));
        OPENSSL_cleanse(message.payload.data(), message.payload.size());
        channel.allDone();
        break;
      case ShardOrder::Clear:
        rows.clear();
        break;
      case ShardOrder::Read:
        channel.sendRows(rows.rows());
        break;
      case ShardOrder::Combine:
        // Only rank 0 has a table to pass. The rows can be cleared next because the call has
        // finished its one-sided transfers when it returns.
        channel.xorIntoRankZero(nullptr, rows, threads);
        rows.clear();
        break;
      case ShardOrder::Start:
        throw std::runtime_error("rank 0 started the share again");
      case ShardOrder::Stop:
        return;
    }
  }
}

}  // namespace

void runShardWorker(ShardChannel &channel, int threads, const std::function<void(const std::string &)> &report) {
  try {
    ShareRows rows = startFrom(channel, threads);
    serveOrders(channel, rows, threads, report);
  } catch (const std::exception &error) {
    report("rank " + std::to_string(channel.rank()) + " of " + std::to_string(channel.ranks()) + ": " + error.what());
    throw;
  }
}

}  // namespace posting::server
