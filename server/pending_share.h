// What every kind of server share does with the writes it holds: it checks
// and keeps each key, audits it once and answers for the whole table; where
// the rows live, and how their audit sums are made, is the subclass's.
#ifndef SERVER_PENDING_SHARE_H
#define SERVER_PENDING_SHARE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "pending_writes.h"
#include "share_rows.h"
#include "table_share.h"

namespace posting::server {

// Threads: any thread, one call at a time (its own lock), as every
// TableShare; one batch of audits at a time, which runs beside the other
// calls unless the subclass's auditBatch takes the lock.
class PendingShare : public TableShare {
 public:
  explicit PendingShare(size_t dataLen) : pending_(dataLen) {}

  bool takeKey(uint32_t writer, const uint8_t *key, size_t n) override;
  bool audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n,
             Audit &out) override;
  std::vector<bool> auditAll(const std::vector<AuditRequest> &requests) override;
  bool pending() const override;
  bool pending(uint32_t writer) const override;

 protected:
  // The whole table's audit sums (the sketch's m and c, the row-tag digest)
  // of each write (keys[i] under the audit seed, the fold seed and the
  // correction of audits[i]), made false in audits[i] when they cannot be
  // made; at most kAuditsPerBatch writes. Called without mutex_ (keys are
  // copies), one batch at a time, beside the other calls.
  virtual void auditBatch(const std::vector<const std::vector<uint8_t> *> &keys, std::vector<PartAudit> &audits) = 0;
  // The share's own PRG context.
  virtual EVP_CIPHER_CTX *prg() const = 0;

  // Audits that arrive while one runs wait, and the next caller free to
  // run takes up to this many of them at once.
  static constexpr size_t kAuditsPerBatch = 16;

  mutable std::mutex mutex_;
  PendingWrites pending_;

 private:
  // A caller's audit while it waits for a batch to take it.
  struct QueuedAudit {
    uint32_t writer;
    const uint8_t *seed, *foldSeed, *proof;
    Audit *out;
    bool done = false, result = false;
  };
  // Audits the batch's writes together.
  void auditQueued(const std::vector<QueuedAudit *> &batch);

  // Audits that wait for a batch to take them.
  std::mutex queueMutex_;
  std::condition_variable audited_;
  std::deque<QueuedAudit *> queued_;
  bool auditing_ = false;
};

}  // namespace posting::server

#endif
