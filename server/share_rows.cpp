#include "share_rows.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace devserver {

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
      seeds_(static_cast<size_t>(range.rows())),
      rows_(static_cast<size_t>(range.rows()) * dataLen) {}

ShareRows::~ShareRows() { settle(false); }

void ShareRows::take(const uint8_t *key, size_t n) {
  settle(false);
  key_.assign(key, key + n);
  evalDPFRangeThreads(ctx, key, range_.lo, range_.hi, static_cast<int>(dataLen_), seeds_.data(), nullptr, threads_);
}

bool ShareRows::auditPart(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *correction,
                          AuditPart &out) const {
  if (!pending()) return false;
  serverSetupProofRange(ctx, seed, range_.lo, range_.hi, reinterpret_cast<const uint8_t *>(seeds_.data()), out.m(),
                        out.c(), threads_);
  return serverRowTagDigestThreads(ctx, seed, foldSeed, correction, key_.data(), range_.lo, range_.hi,
                                   out.tagDigest(), threads_) == 1;
}

void ShareRows::settle(bool accepted) {
  if (!pending()) return;
  const uint8_t *key = key_.data();
  if (accepted)
    evalDPFRangeXorKeys(ctx, &key, 1, range_.lo, range_.hi, static_cast<int>(dataLen_), rows_.data(), threads_);
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
}

void ShareRows::clear() { std::fill(rows_.begin(), rows_.end(), 0); }

}  // namespace devserver
