/*
 * Runs each operation on rank 0 in the same pattern: take the mutex, broadcast the order, do rank
 * 0's own share of the work, then join the call that gathers results or waits for the others. The
 * mutex keeps two operations from interleaving their MPI calls, which the ranks could not tell
 * apart. The constructor's Start order must come before all others, and the destructor's Stop is
 * the last.
 */
#include "sharded_share.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "posting/common/protocol.h"

namespace posting::server {

ShardedShare::ShardedShare(ShardChannel &channel, int rows, size_t dataLen, int threads)
    : PendingShare(dataLen),
      channel_(channel),
      rows_(rows),
      dataLen_(dataLen),
      mine_(rowRangeOf(rows, channel.ranks(), 0), dataLen, threads) {
  StartOrder order{rows, dataLen, std::nullopt};
  if (const char *prgKey = std::getenv("DPF_PRG_KEY")) order.prgKey = prgKey;
  const std::vector<uint8_t> start = encodeStart(order);
  channel_.send(ShardOrder::Start, start.data(), start.size());
}

// Takes no lock, so no other operation may still be running.
ShardedShare::~ShardedShare() { channel_.send(ShardOrder::Stop); }

void ShardedShare::auditBatch(const std::vector<const std::vector<uint8_t> *> &keys, std::vector<PartAudit> &audits) {
  static_assert(kAuditsPerBatch <= kMaxAuditsPerOrder, "a batch of audits fits one Audit order");
  const std::lock_guard<std::mutex> lock(mutex_);  // the ranks take one order at a time
  std::vector<uint8_t> order;
  for (size_t i = 0; i < audits.size(); ++i) {
    // keys[i] belongs to audits[i]; the ranks sum their parts by position, so the writes must go
    // out in this order.
    const std::vector<uint8_t> write = encodeAudit(audits[i].seed, audits[i].foldSeed, audits[i].correction, *keys[i]);
    order.insert(order.end(), write.begin(), write.end());
  }
  channel_.send(ShardOrder::Audit, order.data(), order.size());
  mine_.auditParts(audits);
  channel_.sumAtRankZero(audits);
}

void ShardedShare::settle(const Verdicts &verdicts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // With none of these writes pending there is nothing to apply or end, so no order is sent.
  if (std::none_of(verdicts.begin(), verdicts.end(), [&](const auto &v) { return pending_.has(v.first); })) return;
  const std::vector<const uint8_t *> accepted = pending_.accepted(verdicts);
  const size_t keyLen = DPF_KEY_BYTES(DPF_MAX_LEVELS, dataLen_);
  std::vector<uint8_t> keys;
  for (const uint8_t *key : accepted) keys.insert(keys.end(), key, key + keyLen);
  // Sent even when every write was rejected: the payload is then empty, the flag clear, and the
  // ranks still meet in allDone.
  channel_.send(ShardOrder::Settle, keys.data(), keys.size(), !accepted.empty());
  mine_.apply(accepted);
  OPENSSL_cleanse(keys.data(), keys.size());
  // Follows the copying and applying above, since accepted holds pointers to the keys and not
  // copies.
  pending_.end(verdicts);
  channel_.allDone();
}

void ShardedShare::readTable(const TablePart &use) {
  const std::lock_guard<std::mutex> lock(mutex_);
  channel_.send(ShardOrder::Read);
  use(0, mine_.rows().data(), mine_.rows().size());
  // Counts bytes, not rows: if rank 0 holds 4 rows of 100 bytes, rank 1's first part goes to
  // offset 400. Taking the ranks in turn keeps the parts in table order.
  size_t offset = mine_.rows().size();
  for (int rank = 1; rank < channel_.ranks(); ++rank) {
    const size_t bytes = static_cast<size_t>(rowRangeOf(rows_, channel_.ranks(), rank).rows()) * dataLen_;
    channel_.receiveRows(rank, bytes, [&](const uint8_t *part, size_t n) {
      use(offset, part, n);
      offset += n;
    });
  }
}

size_t ShardedShare::combineInto(std::vector<uint8_t> &other, size_t dataLen, int threads) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Checked before the order goes out, so a mismatch leaves every rank's rows as they were and no
  // rank waiting for rank 0.
  if (dataLen != dataLen_ || other.size() != static_cast<size_t>(rows_) * dataLen_)
    throw std::logic_error("a table of another shape to combine with");
  channel_.send(ShardOrder::Combine);
  const size_t rowsInUse = channel_.xorIntoRankZero(&other, mine_, threads);
  mine_.clear();
  return rowsInUse;
}

void ShardedShare::clearTable() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Does not wait for the ranks to finish; each takes its orders in sequence, so a later one finds
  // its rows already zeroed.
  channel_.send(ShardOrder::Clear);
  mine_.clear();
}

}  // namespace posting::server
