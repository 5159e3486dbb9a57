/*
 * Keeps at most one write per writer in a map, from the checked key through its single audit to
 * the verdicts that end it. Verdicts are resolved in one place, acceptedWriters, on which both
 * ways of getting accepted keys rest.
 */
#include "pending_writes.h"

#include <algorithm>

namespace posting::server {

bool PendingWrites::take(uint32_t writer, const uint8_t *key, size_t n) {
  // The old write goes before the check, so a malformed replacement leaves the writer with none.
  writes_.erase(writer);
  const int dataSize = static_cast<int>(dataLen_);
  // The size bound comes first, so that n is known to be small when it is cast to int.
  if (n > static_cast<size_t>(DPF_KEY_BYTES(DPF_MAX_LEVELS, dataSize)) ||
      checkDPFKey(key, static_cast<int>(n), DPF_MAX_LEVELS, dataSize) != 1)
    return false;
  writes_.emplace(writer, Write{SecretBytes(key, n)});
  return true;
}

const std::vector<uint8_t> *PendingWrites::toAudit(uint32_t writer) {
  const auto write = writes_.find(writer);
  if (write == writes_.end() || write->second.audited) return nullptr;
  write->second.audited = true;
  return &write->second.key.bytes();
}

std::vector<uint32_t> PendingWrites::acceptedWriters(const TableShare::Verdicts &verdicts) const {
  std::vector<uint32_t> seen, writers;
  for (const auto &[writer, accept] : verdicts) {
    // With verdicts (7, false), (7, true), writer 7 is not accepted: the first one settles it.
    // Listing a writer once also keeps takeAccepted from moving a key twice.
    if (std::find(seen.begin(), seen.end(), writer) != seen.end()) continue;
    seen.push_back(writer);
    if (accept && has(writer)) writers.push_back(writer);
  }
  return writers;
}

std::vector<const uint8_t *> PendingWrites::accepted(const TableShare::Verdicts &verdicts) const {
  std::vector<const uint8_t *> keys;
  for (const uint32_t writer : acceptedWriters(verdicts)) keys.push_back(key(writer)->data());
  return keys;
}

std::vector<SecretBytes> PendingWrites::takeAccepted(const TableShare::Verdicts &verdicts) {
  std::vector<SecretBytes> keys;
  for (const uint32_t writer : acceptedWriters(verdicts)) keys.push_back(std::move(writes_.at(writer).key));
  // Erases the moved-from entries along with the rejected writes.
  end(verdicts);
  return keys;
}

const std::vector<uint8_t> *PendingWrites::key(uint32_t writer) const {
  const auto write = writes_.find(writer);
  return write == writes_.end() ? nullptr : &write->second.key.bytes();
}

void PendingWrites::end(const TableShare::Verdicts &verdicts) {
  for (const auto &verdict : verdicts) writes_.erase(verdict.first);
}

}  // namespace posting::server
