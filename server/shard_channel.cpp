#include "shard_channel.h"

#include <time.h>

#include <algorithm>
#include <chrono>

namespace devserver {

namespace {

// The largest message of rows: MPI counts are ints, and parts of this size
// keep rank 0's buffer small.
constexpr size_t kRowsPartBytes = size_t{4} << 20;
constexpr int kRowsTag = 1;

extern "C" void addBlocksModP(void *in, void *inout, int *count, MPI_Datatype *) {
  const auto *from = static_cast<const uint8_t *>(in);
  auto *into = static_cast<uint8_t *>(inout);
  for (int i = 0; i < *count; ++i)
    rowTagDigestCombine(from + i * DPF_BLOCK_BYTES, into + i * DPF_BLOCK_BYTES, into + i * DPF_BLOCK_BYTES);
}

void sleepMicroseconds(long us) {
  const timespec pause = {0, us * 1000};
  nanosleep(&pause, nullptr);
}

}  // namespace

ShardChannel::ShardChannel() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks_);
  MPI_Type_contiguous(DPF_BLOCK_BYTES, MPI_BYTE, &block_);
  MPI_Type_commit(&block_);
  MPI_Op_create(addBlocksModP, 1, &sumModP_);
}

ShardChannel::~ShardChannel() {
  MPI_Op_free(&sumModP_);
  MPI_Type_free(&block_);
}

void ShardChannel::send(ShardOrder order, const uint8_t *payload, size_t n, bool flag) {
  OrderHeader header = encodeOrderHeader(order, flag, n);
  MPI_Request request;
  MPI_Ibcast(header.data(), header.size(), MPI_BYTE, 0, MPI_COMM_WORLD, &request);
  MPI_Wait(&request, MPI_STATUS_IGNORE);
  if (n > 0) MPI_Bcast(const_cast<uint8_t *>(payload), static_cast<int>(n), MPI_BYTE, 0, MPI_COMM_WORLD);
}

ShardMessage ShardChannel::awaitOrder(size_t maxPayload) {
  OrderHeader header{};
  MPI_Request request;
  MPI_Ibcast(header.data(), header.size(), MPI_BYTE, 0, MPI_COMM_WORLD, &request);
  // Checks back to back for a while after the last order (the next one of
  // a write follows soon), then sleeps longer and longer between checks.
  const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  long pauseUs = 20;
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) break;
    if (std::chrono::steady_clock::now() < busyUntil) continue;
    sleepMicroseconds(pauseUs);
    pauseUs = std::min(pauseUs * 2, 1000L);
  }
  ShardMessage message = messageFor(header, maxPayload);
  if (!message.payload.empty())
    MPI_Bcast(message.payload.data(), static_cast<int>(message.payload.size()), MPI_BYTE, 0, MPI_COMM_WORLD);
  return message;
}

void ShardChannel::sumAtRankZero(std::vector<PartAudit> &audits) {
  const size_t count = audits.size();
  std::vector<AuditPart> parts(count), sums(count);
  std::vector<int> made(count), allMade(count);
  for (size_t i = 0; i < count; ++i) {
    parts[i] = audits[i].part;
    made[i] = audits[i].made ? 1 : 0;
  }
  const int n = static_cast<int>(count);
  MPI_Reduce(parts.data(), sums.data(), n * static_cast<int>(kAuditPartBlocks), block_, sumModP_, 0, MPI_COMM_WORLD);
  MPI_Reduce(made.data(), allMade.data(), n, MPI_INT, MPI_MIN, 0, MPI_COMM_WORLD);
  if (rank_ != 0) return;
  for (size_t i = 0; i < count; ++i) {
    audits[i].part = sums[i];
    audits[i].made = allMade[i] == 1;
  }
}

void ShardChannel::allDone() { MPI_Barrier(MPI_COMM_WORLD); }

void ShardChannel::sendRows(const std::vector<uint8_t> &rows) {
  for (size_t at = 0; at < rows.size(); at += kRowsPartBytes) {
    const size_t n = std::min(kRowsPartBytes, rows.size() - at);
    MPI_Send(rows.data() + at, static_cast<int>(n), MPI_BYTE, 0, kRowsTag, MPI_COMM_WORLD);
  }
}

void ShardChannel::receiveRows(int from, size_t bytes, const std::function<void(const uint8_t *, size_t)> &use) {
  part_.resize(std::min(kRowsPartBytes, bytes));
  for (RowsParts parts(bytes, kRowsPartBytes); !parts.done();) {
    MPI_Status status;
    MPI_Recv(part_.data(), static_cast<int>(parts.next()), MPI_BYTE, from, kRowsTag, MPI_COMM_WORLD, &status);
    int received = 0;
    MPI_Get_count(&status, MPI_BYTE, &received);
    parts.take(part_.data(), static_cast<size_t>(received), use);
  }
}

}  // namespace devserver
