#include "server_share.h"

#include "correction_digest.h"
#include "protocol.h"

namespace devserver {

ServerShare::ServerShare(int rows, size_t dataLen, int threads)
    : pending_(dataLen), rows_(RowRange{0, rows}, dataLen, threads) {}

bool ServerShare::takeKey(uint32_t writer, const uint8_t *key, size_t n) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.take(writer, key, n);
}

bool ServerShare::audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof,
                        size_t n, Audit &out) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (n != protocol::kServerProofBytes) return false;
  const std::vector<uint8_t> *key = pending_.toAudit(writer);
  if (!key) return false;
  const uint8_t *correction = proof + DPF_PROOF_SHARE_BYTES;
  AuditPart whole;
  if (!rows_.auditPart(key->data(), seed, foldSeed, correction, whole)) return false;
  serverComputeQuery(rows_.prg(), seed, whole.m(), whole.c(), proof, out.answer.data());
  std::copy_n(whole.tagDigest(), out.tagDigest.size(), out.tagDigest.begin());
  out.correctionDigest = correctionDigest(key->data(), key->size(), correction);
  return true;
}

void ServerShare::settle(const Verdicts &verdicts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  rows_.apply(pending_.accepted(verdicts));
  pending_.end(verdicts);
}

bool ServerShare::pending() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.any();
}

bool ServerShare::pending(uint32_t writer) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.has(writer);
}

void ServerShare::readTable(const TablePart &use) {
  const std::lock_guard<std::mutex> lock(mutex_);
  use(0, rows_.rows().data(), rows_.rows().size());
}

void ServerShare::clearTable() {
  const std::lock_guard<std::mutex> lock(mutex_);
  rows_.clear();
}

}  // namespace devserver
