/*
 * Guards the held writes with one mutex and turns a stored key into its audit output. A write
 * passes through takeKey and then audit, which succeeds at most once per key. The subclass's
 * auditSums covers the rows, while the sketch answer and the correction digest are made here.
 */
#include "pending_share.h"

#include <algorithm>

#include "correction_digest.h"
#include "protocol.h"

namespace devserver {

bool PendingShare::takeKey(uint32_t writer, const uint8_t *key, size_t n) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.take(writer, key, n);
}

bool PendingShare::audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof,
                         size_t n, Audit &out) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Checked before toAudit, which marks the write audited: a wrong length leaves its one audit
  // unspent, while a failure in auditSums uses it up.
  if (n != protocol::kServerProofBytes) return false;
  const std::vector<uint8_t> *key = pending_.toAudit(writer);
  if (!key) return false;
  const uint8_t *correction = proof + DPF_PROOF_SHARE_BYTES;
  AuditPart sums;
  if (!auditSums(*key, seed, foldSeed, correction, sums)) return false;
  serverComputeQuery(prg(), seed, sums.m(), sums.c(), proof, out.answer.data());
  std::copy_n(sums.tagDigest(), out.tagDigest.size(), out.tagDigest.begin());
  out.correctionDigest = correctionDigest(key->data(), key->size(), correction);
  return true;
}

bool PendingShare::pending() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.any();
}

bool PendingShare::pending(uint32_t writer) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.has(writer);
}

}  // namespace devserver
