// The rows lo..hi-1 of one server's share of the table and their part of
// the pending write: what each rank of a sharded server holds and computes.
// The parts of the audit are sums modulo P with global row numbers, so the
// parts of any split of the table add up to the whole table's audit.
#ifndef SERVER_SHARE_ROWS_H
#define SERVER_SHARE_ROWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dpf/dpf.h"

namespace posting::server {

struct RowRange {
  int lo = 0;
  int hi = 0;  // one past the last row
  int rows() const { return hi - lo; }
};

// Part `part` of `parts` of 0..rows-1 in a contiguous split (part from 0):
// the sizes differ by at most one row.
RowRange rowRangeOf(int rows, int parts, int part);

// A range's part of a write's audit: the sketch's m and c and the row-tag
// digest, three 16-byte blocks that add up modulo P over ranges.
constexpr size_t kAuditPartBlocks = 3;
struct AuditPart {
  uint8_t blocks[kAuditPartBlocks][DPF_BLOCK_BYTES] = {};
  uint8_t *m() { return blocks[0]; }
  uint8_t *c() { return blocks[1]; }
  uint8_t *tagDigest() { return blocks[2]; }
};

// Adds part into sum, block by block, modulo P.
void addAuditPart(AuditPart &sum, const AuditPart &part);

// One pending write's audit: its key (which checkDPFKey accepted), the
// 16-byte audit seed, fold seed and row-tag correction, and what the
// range's part of it comes to (made: whether the row-tag digest was made).
struct PartAudit {
  const uint8_t *key, *seed, *foldSeed, *correction;
  AuditPart part;
  bool made = false;
};

// Threads: one caller at a time, but for apply, which may run beside the
// audits (not beside clear or a read of the rows); a write's work runs on
// the rows' own threads.
class ShareRows {
 public:
  // dataLen zero bytes per row of range; each write's work runs on up to
  // threads threads, with a PRG context of the rows' own. Throws
  // std::runtime_error when it cannot be made (see DPF_PRG_KEY).
  ShareRows(RowRange range, size_t dataLen, int threads);
  ~ShareRows();
  ShareRows(const ShareRows &) = delete;
  ShareRows &operator=(const ShareRows &) = delete;

  // The range's part of the audit of key, which checkDPFKey accepted, for
  // the 16-byte audit seed, fold seed and row-tag correction: the key's
  // seeds at the range's rows, their sketch and the row-tag digest. False
  // when the row-tag digest cannot be computed.
  bool auditPart(const uint8_t *key, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *correction,
                 AuditPart &out);
  // The parts of several writes' audits, as auditPart makes each: the
  // sketches one key at a time, the row-tag digests of all in one pass.
  void auditParts(std::vector<PartAudit> &audits);
  // XORs the data shares of keys (each accepted by checkDPFKey) into the
  // rows, in one pass over them. Has a PRG context of its own: it may run
  // on another thread than the audits, beside them.
  void apply(const std::vector<const uint8_t *> &keys);

  RowRange range() const { return range_; }
  size_t dataLen() const { return dataLen_; }
  // The range's rows, dataLen bytes each, back to back.
  const std::vector<uint8_t> &rows() const { return rows_; }
  void clear();
  // The audits' PRG context, for the caller's thread while it holds the rows.
  EVP_CIPHER_CTX *prg() const { return prg_; }

 private:
  RowRange range_;
  size_t dataLen_;
  int threads_;
  EVP_CIPHER_CTX *prg_;
  EVP_CIPHER_CTX *applyPrg_;
  std::vector<uint128_t> seeds_;  // the last audited key's seeds at the range's rows
  std::vector<uint8_t> rows_;
};

}  // namespace posting::server

#endif
