// One server's part in the rounds, the same for server A (the leader) and
// server B (the follower), held by this process: its share of the table,
// and the writes it holds between a key's arrival and the verdict, one per
// writer.
#ifndef SERVER_SERVER_SHARE_H
#define SERVER_SERVER_SHARE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pending_share.h"
#include "share_rows.h"
#include "write_applier.h"

namespace posting::server {

// Threads: as PendingShare's: any thread, one call at a time; each write's work
// then runs on the share's own threads. The accepted writes are applied on a
// thread of the share's own (write_applier.h), beside the audits, before any
// read or clearing of the table.
class ServerShare : public PendingShare {
 public:
  // A share of rows x dataLen zero bytes; each write's work (evaluation,
  // audits, applying) runs on up to threads threads. Allocates here, once,
  // the 16 bytes per row that the sketch proof needs, and makes the share's
  // own PRG context. Throws std::runtime_error when it cannot be made (see
  // DPF_PRG_KEY).
  ServerShare(int rows, size_t dataLen, int threads);

  // TableShare's operations, one at a time. settle returns once the
  // accepted writes are queued for the next pass over the rows.
  void settle(const Verdicts &verdicts) override;
  using TableShare::settle;
  void readTable(const TablePart &use) override;
  void clearTable() override;

  // rows x dataLen bytes, row after row, once the writes settled are in
  // them. Not to be read while writes are settled.
  const std::vector<uint8_t> &table() const;

 private:
  void auditBatch(const std::vector<const std::vector<uint8_t> *> &keys, std::vector<PartAudit> &audits) override;
  EVP_CIPHER_CTX *prg() const override { return rows_.prg(); }

  ShareRows rows_;
  mutable WriteApplier applier_;  // after rows_, which it applies to until it ends
};

}  // namespace posting::server

#endif
