#include "pending_share.h"

#include <algorithm>

#include "correction_digest.h"
#include "posting/common/protocol.h"

namespace posting::server {

bool PendingShare::takeKey(uint32_t writer, const uint8_t *key, size_t n) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return pending_.take(writer, key, n);
}

bool PendingShare::audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof,
                         size_t n, Audit &out) {
  return auditAll({{writer, seed, foldSeed, proof, n, &out}})[0];
}

// Several writers' audits that wait at once run as one batch: the row tags
// of all their keys are made in one pass over the rows. A caller returns
// once the batches that took its audits are done; should a batch throw, its
// other audits fail and the caller that ran it gets the exception (its
// audits still queued leave the queue).
std::vector<bool> PendingShare::auditAll(const std::vector<AuditRequest> &requests) {
  std::vector<QueuedAudit> mine;
  for (const AuditRequest &r : requests) mine.push_back({r.writer, r.seed, r.foldSeed, r.proof, r.out});
  std::unique_lock<std::mutex> lock(queueMutex_);
  for (size_t i = 0; i < mine.size(); ++i) {
    if (requests[i].n == common::kServerProofBytes) queued_.push_back(&mine[i]);
    else mine[i].done = true;
  }
  const auto allDone = [&] {
    return std::all_of(mine.begin(), mine.end(), [](const QueuedAudit &q) { return q.done; });
  };
  while (!allDone()) {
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
      const auto isMine = [&](const QueuedAudit *q) {
        return std::any_of(mine.begin(), mine.end(), [q](const QueuedAudit &m) { return &m == q; });
      };
      queued_.erase(std::remove_if(queued_.begin(), queued_.end(), isMine), queued_.end());
      throw;
    }
    finish();
  }
  std::vector<bool> made;
  for (const QueuedAudit &q : mine) made.push_back(q.result);
  return made;
}

// The batch's keys are copied out under mutex_ and audited without it, so
// that keys are taken and writes settled while the audits run.
void PendingShare::auditQueued(const std::vector<QueuedAudit *> &batch) {
  std::vector<QueuedAudit *> taken;
  std::vector<SecretBytes> held;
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
