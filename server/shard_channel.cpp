#include "shard_channel.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "table_combiner.h"

namespace posting::server {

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

// XORs n bytes of whole rows at from into the start of into; the rows of
// the result not all zero.
size_t xorRowsInto(std::vector<uint8_t> &into, const uint8_t *from, size_t n, size_t dataLen, int threads) {
  TableCombiner combiner(into, dataLen, threads);
  combiner.xorPart(0, from, n);
  return combiner.rowsInUse();
}

size_t xorRowsInto(std::vector<uint8_t> &into, const std::vector<uint8_t> &from, size_t dataLen, int threads) {
  return xorRowsInto(into, from.data(), from.size(), dataLen, threads);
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
  // The 1 declares the sum commutative, so MPI may combine the ranks in any order.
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

// Rank 0 combines its range (which starts at row 0) where it lies; every
// other rank fetches its range's bytes of the table part by part, XORs its
// rows in and puts them back. The ranges do not overlap, so no two ranks
// touch the same byte; freeing the window ends every rank's access. A job
// of one rank has no window to make.
size_t ShardChannel::xorIntoRankZero(std::vector<uint8_t> *table, const ShareRows &rows, int threads) {
  const std::vector<uint8_t> &mine = rows.rows();
  if (ranks_ == 1) return xorRowsInto(*table, mine, rows.dataLen(), threads);
  MPI_Win window;
  MPI_Win_create(table ? table->data() : nullptr, static_cast<MPI_Aint>(table ? table->size() : 0), 1,
                 MPI_INFO_NULL, MPI_COMM_WORLD, &window);
  unsigned long long inUse = 0;
  if (rank_ == 0) {
    inUse = xorRowsInto(*table, mine, rows.dataLen(), threads);
  } else if (!mine.empty()) {
    const size_t partBytes = std::max<size_t>(1, kRowsPartBytes / rows.dataLen()) * rows.dataLen();
    const MPI_Aint start = static_cast<MPI_Aint>(rows.range().lo) * static_cast<MPI_Aint>(rows.dataLen());
    std::vector<uint8_t> part(std::min(partBytes, mine.size()));
    MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, window);
    for (size_t at = 0; at < mine.size(); at += partBytes) {
      const int n = static_cast<int>(std::min(partBytes, mine.size() - at));
      const MPI_Aint where = start + static_cast<MPI_Aint>(at);
      MPI_Get(part.data(), n, MPI_BYTE, 0, where, n, MPI_BYTE, window);
      MPI_Win_flush(0, window);
      inUse += xorRowsInto(part, mine.data() + at, static_cast<size_t>(n), rows.dataLen(), threads);
      MPI_Put(part.data(), n, MPI_BYTE, 0, where, n, MPI_BYTE, window);
      MPI_Win_flush(0, window);
    }
    MPI_Win_unlock(0, window);
  }
  MPI_Win_free(&window);
  unsigned long long total = 0;
  MPI_Reduce(&inUse, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, 0, MPI_COMM_WORLD);
  return static_cast<size_t>(total);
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

}  // namespace posting::server
