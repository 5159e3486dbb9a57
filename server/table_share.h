// One server's share of the table and the writes it holds between a key's
// arrival and the verdict (one per writer), as the leader's and the
// follower's services use it: held by this process (ServerShare) or split by
// row range over the ranks of an MPI job (ShardedShare). Every
// implementation gives the same bytes for the same keys, and may be called
// from several threads: it runs one call at a time, or audits beside the
// other calls where it can.
#ifndef SERVER_TABLE_SHARE_H
#define SERVER_TABLE_SHARE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "dpf/dpf.h"

namespace posting::server {

class TableShare {
 public:
  virtual ~TableShare() = default;

  using Digest = std::array<uint8_t, 32>;
  using TagDigest = std::array<uint8_t, DPF_ROW_TAG_DIGEST_BYTES>;
  // A writer and the verdict on its pending write (true: accepted).
  using Verdicts = std::vector<std::pair<uint32_t, bool>>;

  // What a server contributes to the check of a write.
  struct Audit {
    std::array<uint8_t, DPF_ANSWER_BYTES> answer{};  // the sketch proof's answer
    // SHA-256 of the key's correction words (every byte after its root seed
    // and control bit, the part both keys of a genuine pair share) and of
    // the client's row-tag correction: what both servers must evaluate with.
    Digest correctionDigest{};
    TagDigest tagDigest{};  // the row-tag audit's digest of the whole table
  };

  // Checks the n bytes at key (a 128-level key for the share's data length:
  // length, level count and bit bytes, with checkDPFKey) and holds it as
  // writer's pending write, in place of any the writer had (which is
  // dropped). False, with nothing pending for the writer, when the key is
  // malformed.
  virtual bool takeKey(uint32_t writer, const uint8_t *key, size_t n) = 0;

  // The writer's pending write's part of the check, for the 16-byte audit
  // seed, the 16-byte fold seed and the n bytes at proof (its proof share,
  // then the row-tag correction: common::kServerProofBytes): the key is
  // evaluated at every row (seeds only) for the sketch proof, and the
  // row-tag digest taken. False when nothing is pending for the writer, its
  // write has been audited already (one audit per write: a second would
  // answer for another seed) or n is not that length.
  virtual bool audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n,
                     Audit &out) = 0;

  // One writer's audit, with audit's arguments.
  struct AuditRequest {
    uint32_t writer;
    const uint8_t *seed, *foldSeed, *proof;
    size_t n;
    Audit *out;
  };
  // audit for each request, together where the share can (one pass over
  // the rows for several writes); whether each was made, in order. By
  // default one after the other.
  virtual std::vector<bool> auditAll(const std::vector<AuditRequest> &requests);

  // Ends the writers' pending writes (a writer's first verdict counts):
  // the accepted ones are applied to the table, several keys a pass, the
  // others dropped. Every later read or clearing of the table (readTable,
  // combineInto, clearTable) has them; settle may return before they are
  // in the rows (ServerShare applies them on a thread of its own).
  virtual void settle(const Verdicts &verdicts) = 0;
  void settle(uint32_t writer, bool accepted) { settle(Verdicts{{writer, accepted}}); }

  // Whether any write, or the writer's, has been taken and not yet settled.
  virtual bool pending() const = 0;
  virtual bool pending(uint32_t writer) const = 0;

  // Receives the table part by part, in row order: n bytes that belong at
  // byte offset of the rows x dataLen bytes, row after row.
  using TablePart = std::function<void(size_t offset, const uint8_t *part, size_t n)>;
  // Hands the whole table to use, part after part.
  virtual void readTable(const TablePart &use) = 0;
  virtual void clearTable() = 0;
  // XORs the table into `other` (the other server's table of rows x dataLen
  // bytes), then clears it; returns the rows of the result not all zero.
  // By default readTable into a TableCombiner on up to threads threads,
  // then clearTable.
  virtual size_t combineInto(std::vector<uint8_t> &other, size_t dataLen, int threads);
};

}  // namespace posting::server

#endif
