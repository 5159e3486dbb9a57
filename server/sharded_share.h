// One server's share of the table split by row range over the ranks of an
// MPI job: this object lives on rank 0, which serves clients and the other
// server; every other rank runs the worker loop (shard_worker.h). Each rank
// holds the rows of its range, evaluates each key (broadcast by rank 0)
// over them and computes its part of the audit; rank 0 sums the parts and
// decides as a single process would. On one rank it gives the same bytes
// as ServerShare.
#ifndef SERVER_SHARDED_SHARE_H
#define SERVER_SHARDED_SHARE_H

#include <cstddef>
#include <cstdint>

#include "pending_share.h"
#include "shard_channel.h"
#include "share_rows.h"

namespace posting::server {

class ShardedShare : public PendingShare {
 public:
  // Tells every rank the share's rows, data length and PRG key
  // (DPF_PRG_KEY as rank 0 has it) and holds rank 0's range, evaluated on
  // up to threads threads.
  ShardedShare(ShardChannel &channel, int rows, size_t dataLen, int threads);
  // Ends the other ranks' worker loops.
  ~ShardedShare() override;

  // TableShare's operations, one at a time. Rank 0 holds the pending keys
  // and hands each to the ranks with its audit and its verdict.
  // Returns once every rank has applied the accepted writes.
  void settle(const Verdicts &verdicts) override;
  using TableShare::settle;
  // Rank 0's rows, then each other rank's as they arrive: no copy of the
  // whole table is made here.
  void readTable(const TablePart &use) override;
  void clearTable() override;
  // Every rank XORs its rows into other where they belong and clears them,
  // at once: other is not copied, nor are the rows sent to rank 0.
  size_t combineInto(std::vector<uint8_t> &other, size_t dataLen, int threads) override;

 private:
  // Every rank's sums for the writes, made in one pass over each rank's
  // rows and added up here.
  void auditBatch(const std::vector<const std::vector<uint8_t> *> &keys, std::vector<PartAudit> &audits) override;
  EVP_CIPHER_CTX *prg() const override { return mine_.prg(); }

  ShardChannel &channel_;
  int rows_;
  size_t dataLen_;
  ShareRows mine_;
};

}  // namespace posting::server

#endif
