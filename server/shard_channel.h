// The messages between rank 0 of a sharded server and its other ranks, over
// MPI: rank 0 broadcasts orders (and the keys in them) to every rank, the
// ranks' audit parts are summed modulo P at rank 0 by a reduction, and the
// ranks' rows go to rank 0 part by part. Every call here is collective
// unless it says otherwise: every rank makes it, in the same order. MPI
// calls come from one thread at a time (MPI_THREAD_SERIALIZED).
#ifndef SERVER_SHARD_CHANNEL_H
#define SERVER_SHARD_CHANNEL_H

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "shard_orders.h"
#include "share_rows.h"

namespace posting::server {

class ShardChannel {
 public:
  // On MPI_COMM_WORLD, which MPI_Init has made.
  ShardChannel();
  ~ShardChannel();
  ShardChannel(const ShardChannel &) = delete;
  ShardChannel &operator=(const ShardChannel &) = delete;

  int rank() const { return rank_; }
  int ranks() const { return ranks_; }

  // Rank 0 sends (shard_orders.h lays out the bytes); every other rank
  // receives with awaitOrder.
  void send(ShardOrder order, const uint8_t *payload = nullptr, size_t n = 0, bool flag = false);
  // Waits for rank 0's next order; while none comes it sleeps between
  // checks (up to a millisecond), so an idle rank takes no core. Throws
  // std::runtime_error when the order's header is malformed or announces
  // more than maxPayload bytes (see messageFor).
  ShardMessage awaitOrder(size_t maxPayload);

  // For each write, the sum modulo P of every rank's part, and whether every
  // rank made its part: at rank 0, written over its own parts and flags.
  void sumAtRankZero(std::vector<PartAudit> &audits);
  // Returns at rank 0 once every rank has made this call.
  void allDone();

  // A rank other than 0 sends its rows; rank 0 receives those of rank
  // `from` (bytes of them) in parts, handing each to use; it throws
  // std::runtime_error when a part is not as long as it must be. Point to
  // point.
  void sendRows(const std::vector<uint8_t> &rows);
  // XORs every rank's rows into table, rank 0's (the rows of every range
  // in row order; null elsewhere): each rank its own range, in place, over
  // one-sided MPI, in parts of whole rows, on up to threads threads.
  // Returns at rank 0 the rows of the result not all zero.
  size_t xorIntoRankZero(std::vector<uint8_t> *table, const ShareRows &rows, int threads);
  void receiveRows(int from, size_t bytes, const std::function<void(const uint8_t *, size_t)> &use);

 private:
  int rank_ = 0;
  int ranks_ = 1;
  MPI_Datatype block_ = MPI_DATATYPE_NULL;  // 16 bytes
  MPI_Op sumModP_ = MPI_OP_NULL;
  std::vector<uint8_t> part_;  // rank 0's buffer for receiveRows
};

}  // namespace posting::server

#endif
