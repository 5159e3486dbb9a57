/*
 * Computes one row range's part of write audits and keeps that range's share of the table. An
 * audit expands a key into scratch seeds, takes the sketch from them, and then makes the row-tag
 * digests of all the keys together; apply XORs keys into the stored rows. Audits and apply use
 * separate PRG contexts and separate buffers, which is what lets them run side by side.
 */
#include "share_rows.h"

#include <algorithm>
#include <stdexcept>

namespace posting::server {

// Each part ends where the next begins, since both ends come from the same formula: 10 rows in 3
// parts give the boundaries 0, 3, 6, 10. The product is taken in 64 bits because rows * at can
// exceed an int.
RowRange rowRangeOf(int rows, int parts, int part) {
  const auto boundary = [&](int at) {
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
      applyPrg_(dpfNewPrgContext()),
      seeds_(static_cast<size_t>(range.rows())),
      rows_(static_cast<size_t>(range.rows()) * dataLen) {
  // The destructor does not run when a constructor throws, so the contexts are freed here.
  if (!prg_ || !applyPrg_) {
    dpfFreePrgContext(prg_);
    dpfFreePrgContext(applyPrg_);
    throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
  }
}

ShareRows::~ShareRows() {
  dpfFreePrgContext(prg_);
  dpfFreePrgContext(applyPrg_);
}

bool ShareRows::auditPart(const uint8_t *key, const uint8_t *seed, const uint8_t *foldSeed,
                          const uint8_t *correction, AuditPart &out) {
  std::vector<PartAudit> audits = {{key, seed, foldSeed, correction, {}, false}};
  auditParts(audits);
  out = audits[0].part;
  return audits[0].made;
}

void ShareRows::auditParts(std::vector<PartAudit> &audits) {
  const size_t count = audits.size();
  std::vector<const uint8_t *> keys(count);
  std::vector<uint8_t> seeds(16 * count), foldSeeds(16 * count), corrections(16 * count), digests(16 * count);
  std::vector<int> made(count);
  for (size_t i = 0; i < count; ++i) {
    PartAudit &a = audits[i];
    // seeds_ holds one key at a time, so the sketch below must be taken before the next pass
    // overwrites it.
    evalDPFRangeThreads(prg_, a.key, range_.lo, range_.hi, static_cast<int>(dataLen_), seeds_.data(), nullptr,
                        threads_);
    serverSetupProofRange(prg_, a.seed, range_.lo, range_.hi, reinterpret_cast<const uint8_t *>(seeds_.data()),
                          a.part.m(), a.part.c(), threads_);
    keys[i] = a.key;
    std::copy_n(a.seed, 16, &seeds[16 * i]);
    std::copy_n(a.foldSeed, 16, &foldSeeds[16 * i]);
    std::copy_n(a.correction, 16, &corrections[16 * i]);
  }
  serverRowTagDigestKeys(prg_, keys.data(), static_cast<int>(count), seeds.data(), foldSeeds.data(),
                         corrections.data(), range_.lo, range_.hi, digests.data(), made.data(), threads_);
  for (size_t i = 0; i < count; ++i) {
    audits[i].made = made[i] == 1;
    std::copy_n(&digests[16 * i], 16, audits[i].part.tagDigest());
  }
}

void ShareRows::apply(const std::vector<const uint8_t *> &keys) {
  if (keys.empty()) return;
  evalDPFRangeXorKeys(applyPrg_, keys.data(), static_cast<int>(keys.size()), range_.lo, range_.hi,
                      static_cast<int>(dataLen_), rows_.data(), threads_);
}

void ShareRows::clear() { std::fill(rows_.begin(), rows_.end(), 0); }

}  // namespace posting::server
