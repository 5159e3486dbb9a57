/*
 * Holds one contiguous range of table rows and evaluates keys over it. auditPart works from a
 * key's seeds and leaves the rows alone, while apply changes them. Both use the same PRG context,
 * and each audit overwrites seeds_, so calls on one object must not overlap.
 */
#include "share_rows.h"

#include <algorithm>
#include <stdexcept>

namespace devserver {

RowRange rowRangeOf(int rows, int parts, int part) {
  const auto boundary = [&](int at) {
    // Widened before multiplying: 1048576 rows times 4096 is 2^32, too large for an int. Two rows
    // in 3 parts give the boundaries 0, 0, 1, 2, so a part can be empty.
    return static_cast<int>(static_cast<int64_t>(rows) * at / parts);
  };
  return {boundary(part), boundary(part + 1)};
}

void addAuditPart(AuditPart &sum, const AuditPart &part) {
  for (size_t b = 0; b < kAuditPartBlocks; ++b) rowTagDigestCombine(sum.blocks[b], part.blocks[b], sum.blocks[b]);
}

ShareRows::ShareRows(RowRange range, size_t dataLen, int threads)
    : range_(range),
      dataLen_(dataLen),
      threads_(threads),
      prg_(dpfNewPrgContext()),
      seeds_(static_cast<size_t>(range.rows())),
      rows_(static_cast<size_t>(range.rows()) * dataLen) {
  if (!prg_) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
}

ShareRows::~ShareRows() { dpfFreePrgContext(prg_); }

bool ShareRows::auditPart(const uint8_t *key, const uint8_t *seed, const uint8_t *foldSeed,
                          const uint8_t *correction, AuditPart &out) {
  // This fills seeds_, which the proof step below reads, so it must run first.
  evalDPFRangeThreads(prg_, key, range_.lo, range_.hi, static_cast<int>(dataLen_), seeds_.data(), nullptr, threads_);
  serverSetupProofRange(prg_, seed, range_.lo, range_.hi, reinterpret_cast<const uint8_t *>(seeds_.data()), out.m(),
                        out.c(), threads_);
  return serverRowTagDigestThreads(prg_, seed, foldSeed, correction, key, range_.lo, range_.hi, out.tagDigest(),
                                   threads_) == 1;
}

void ShareRows::apply(const std::vector<const uint8_t *> &keys) {
  if (keys.empty()) return;
  // XOR undoes itself: a key applied twice would take its write out again.
  evalDPFRangeXorKeys(prg_, keys.data(), static_cast<int>(keys.size()), range_.lo, range_.hi,
                      static_cast<int>(dataLen_), rows_.data(), threads_);
}

void ShareRows::clear() { std::fill(rows_.begin(), rows_.end(), 0); }

}  // namespace devserver
