// The rows lo..hi-1 of one server's share of the table and their part of
// the pending write: what each rank of a sharded server holds and computes.
// The parts of the audit are sums modulo P with global row numbers, so the
// parts of any split of the table add up to the whole table's audit.
#ifndef TOOLS_SHARE_ROWS_H
#define TOOLS_SHARE_ROWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dpf/dpf.h"

namespace devserver {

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

class ShareRows {
 public:
  // dataLen zero bytes per row of range; keys are evaluated on up to
  // threads threads.
  ShareRows(RowRange range, size_t dataLen, int threads);
  ~ShareRows();
  ShareRows(const ShareRows &) = delete;
  ShareRows &operator=(const ShareRows &) = delete;

  // Evaluates the n bytes at key, which checkDPFKey accepted, at the
  // range's rows and holds a copy of it as the pending write (replacing
  // one still pending, which is dropped).
  void take(const uint8_t *key, size_t n);
  // The pending write's part of the audit for the 16-byte audit seed, fold
  // seed and row-tag correction; false when nothing is pending or the
  // row-tag digest cannot be computed.
  bool auditPart(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *correction, AuditPart &out) const;
  // Ends the pending write: XORs its data shares into the rows when
  // accepted; the key is wiped either way.
  void settle(bool accepted);

  bool pending() const { return !key_.empty(); }
  const std::vector<uint8_t> &key() const { return key_; }
  RowRange range() const { return range_; }
  // The range's rows, dataLen bytes each, back to back.
  const std::vector<uint8_t> &rows() const { return rows_; }
  void clear();

 private:
  RowRange range_;
  size_t dataLen_;
  int threads_;
  std::vector<uint128_t> seeds_;  // the pending key's outputs at the range's rows
  std::vector<uint8_t> rows_;
  std::vector<uint8_t> key_;
};

}  // namespace devserver

#endif
