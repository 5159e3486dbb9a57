#include "pending_share.h"

#include <algorithm>

#include "correction_digest.h"
#include "posting/common/protocol.h"

namespace posting::server {

bool PendingShare::takeKey(uint32_t writer, const uint8_t *key, size_t n) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.take(writer, key, n);
}

// Several writers' audits that wait at once run as one batch: the row tags
// of all their keys are made in one pass over the rows. A caller returns
// once the batch that took its audit is done; should a batch throw, its
// other audits fail and the caller that ran it gets the exception.
bool PendingShare::audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof,
                         size_t n, Audit &out) {
  if (n != common::kServerProofBytes) return false;
  QueuedAudit mine{writer, seed, foldSeed, proof, &out};
  std::unique_lock<std::mutex> lock(queueMutex_);
  queued_.push_back(&mine);
  while (!mine.done) {
    if (auditing_) {
      audited_.wait(lock);
      continue;
    }
    auditing_ = true;
    const auto end = queued_.begin() + static_cast<long>(std::min(queued_.size(), kAuditsPerBatch));
    const std::vector<QueuedAudit *> batch(queued_.begin(), end);
    queued_.erase(queued_.begin(), end);
    lock.unlock();
    const auto finish = [&] {
      lock.lock();
      for (QueuedAudit *q : batch) q->done = true;
      auditing_ = false;
      audited_.notify_all();
    };
    try {
      auditQueued(batch);
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }
  return mine.result;
}

// The batch's keys are copied out under mutex_ and audited without it, so
// that keys are taken and writes settled while the audits run.
void PendingShare::auditQueued(const std::vector<QueuedAudit *> &batch) {
  std::vector<QueuedAudit *> taken;
  std::vector<HeldKey> held;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (QueuedAudit *q : batch) {
      if (const std::vector<uint8_t> *key = pending_.toAudit(q->writer)) {
        taken.push_back(q);
        held.emplace_back(key->data(), key->size());
      }
    }
  }
  if (taken.empty()) return;
  std::vector<const std::vector<uint8_t> *> keys;
  std::vector<PartAudit> audits;
  for (size_t i = 0; i < taken.size(); ++i) {
    keys.push_back(&held[i].bytes());
    audits.push_back({keys[i]->data(), taken[i]->seed, taken[i]->foldSeed,
                      taken[i]->proof + DPF_PROOF_SHARE_BYTES, {}, false});
  }
  auditBatch(keys, audits);
  for (size_t i = 0; i < taken.size(); ++i) {
    if (!audits[i].made) continue;
    Audit &out = *taken[i]->out;
    AuditPart &sums = audits[i].part;
    serverComputeQuery(prg(), audits[i].seed, sums.m(), sums.c(), taken[i]->proof, out.answer.data());
    std::copy_n(sums.tagDigest(), out.tagDigest.size(), out.tagDigest.begin());
    out.correctionDigest = correctionDigest(keys[i]->data(), keys[i]->size(), audits[i].correction);
    taken[i]->result = true;
  }
}

bool PendingShare::pending() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.any();
}

bool PendingShare::pending(uint32_t writer) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.has(writer);
}

}  // namespace posting::server
