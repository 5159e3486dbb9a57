// What every kind of server share does with the writes it holds: it checks
// and keeps each key, audits it once and answers for the whole table; where
// the rows live, and how their audit sums are made, is the subclass's.
#ifndef SERVER_PENDING_SHARE_H
#define SERVER_PENDING_SHARE_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pending_writes.h"
#include "share_rows.h"
#include "table_share.h"

namespace devserver {

// Threads: any thread, one call at a time (its own lock), as every TableShare.
class PendingShare : public TableShare {
 public:
  explicit PendingShare(size_t dataLen) : pending_(dataLen) {}

  bool takeKey(uint32_t writer, const uint8_t *key, size_t n) override;
  bool audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n,
             Audit &out) override;
  bool pending() const override;
  bool pending(uint32_t writer) const override;

 protected:
  // The whole table's audit sums (the sketch's m and c, the row-tag digest)
  // for key under the audit seed, the fold seed and the correction; false
  // when they cannot be made. Called with mutex_ held.
  virtual bool auditSums(const std::vector<uint8_t> &key, const uint8_t *seed, const uint8_t *foldSeed,
                         const uint8_t *correction, AuditPart &sums) = 0;
  // The share's own PRG context.
  virtual EVP_CIPHER_CTX *prg() const = 0;

  mutable std::mutex mutex_;
  PendingWrites pending_;
};

}  // namespace devserver

#endif
