#include "sharded_share.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "correction_digest.h"
#include "protocol.h"

namespace devserver {

ShardedShare::ShardedShare(ShardChannel &channel, int rows, size_t dataLen, int threads)
    : channel_(channel),
      rows_(rows),
      dataLen_(dataLen),
      mine_(rowRangeOf(rows, channel.ranks(), 0), dataLen, threads) {
  std::vector<uint8_t> start(8);
  protocol::storeBigEndian(start.data(), static_cast<uint64_t>(rows), 4);
  protocol::storeBigEndian(start.data() + 4, dataLen, 4);
  if (const char *prgKey = std::getenv("DPF_PRG_KEY")) {
    start.push_back(1);
    start.insert(start.end(), prgKey, prgKey + std::strlen(prgKey));
  }
  channel_.send(ShardOrder::Start, start.data(), start.size());
}

ShardedShare::~ShardedShare() {
  settle(false);
  channel_.send(ShardOrder::Stop);
}

bool ShardedShare::takeKey(const uint8_t *key, size_t n) {
  settle(false);
  const int dataSize = static_cast<int>(dataLen_);
  if (n > static_cast<size_t>(DPF_KEY_BYTES(DPF_MAX_LEVELS, dataSize)) ||
      checkDPFKey(key, static_cast<int>(n), DPF_MAX_LEVELS, dataSize) != 1)
    return false;
  channel_.send(ShardOrder::Key, key, n);
  mine_.take(key, n);
  return true;
}

bool ShardedShare::audit(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n, Audit &out) {
  if (!pending() || audited_ || n != protocol::kServerProofBytes) return false;
  audited_ = true;
  const uint8_t *correction = proof + DPF_PROOF_SHARE_BYTES;
  uint8_t order[3 * DPF_BLOCK_BYTES];
  std::memcpy(order, seed, DPF_BLOCK_BYTES);
  std::memcpy(order + DPF_BLOCK_BYTES, foldSeed, DPF_BLOCK_BYTES);
  std::memcpy(order + 2 * DPF_BLOCK_BYTES, correction, DPF_ROW_TAG_CORRECTION_BYTES);
  channel_.send(ShardOrder::Audit, order, sizeof order);
  AuditPart sum;
  const bool computed = mine_.auditPart(seed, foldSeed, correction, sum);
  if (!channel_.sumAtRankZero(sum, computed)) return false;
  serverComputeQuery(ctx, seed, sum.m(), sum.c(), proof, out.answer.data());
  std::memcpy(out.tagDigest.data(), sum.tagDigest(), out.tagDigest.size());
  out.correctionDigest = correctionDigest(mine_.key().data(), mine_.key().size(), correction);
  return true;
}

void ShardedShare::settle(bool accepted) {
  if (!pending()) return;
  channel_.send(ShardOrder::Settle, nullptr, 0, accepted);
  mine_.settle(accepted);
  audited_ = false;
  channel_.allDone();
}

void ShardedShare::readTable(const TablePart &use) {
  channel_.send(ShardOrder::Read);
  use(0, mine_.rows().data(), mine_.rows().size());
  size_t offset = mine_.rows().size();
  for (int rank = 1; rank < channel_.ranks(); ++rank) {
    const size_t bytes = static_cast<size_t>(rowRangeOf(rows_, channel_.ranks(), rank).rows()) * dataLen_;
    channel_.receiveRows(rank, bytes, [&](const uint8_t *part, size_t n) {
      use(offset, part, n);
      offset += n;
    });
  }
}

void ShardedShare::clearTable() {
  channel_.send(ShardOrder::Clear);
  mine_.clear();
}

}  // namespace devserver
