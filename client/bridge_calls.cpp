/*
 * Passes the written row between the bridge's global and the caller: key making copies it out,
 * proof making puts it back, and both zero the global before unlocking.
 */
#include "bridge_calls.h"

#include <mutex>

namespace posting::client {

namespace {

std::mutex &bridgeLock() {
  // Initialised once, on the first call, even if several threads arrive together.
  static std::mutex lock;
  return lock;
}

}  // namespace

MadeKeys makeWriteKeys(int rows, const uint8_t *data, int dataLen) {
  const std::lock_guard<std::mutex> hold(bridgeLock());
  MadeKeys made;
  prepQuery(rows, data, dataLen, &made.size, &made.keyA, &made.keyB);
  made.row = static_cast<size_t>(position);
  position = 0;
  return made;
}

int makeWriteProofs(uint128_t row, const uint8_t *seed, uint8_t *proofA, uint8_t *proofB, const uint8_t *keyA,
                    const uint8_t *keyB) {
  const std::lock_guard<std::mutex> hold(bridgeLock());
  position = row;
  prepAudit(seed, proofA, proofB, keyA, keyB);
  // The correction starts DPF_PROOF_SHARE_BYTES into proofA, so that buffer must have room for it
  // beyond the share.
  const int made = prepRowTag(seed, proofA + DPF_PROOF_SHARE_BYTES, keyA, keyB);
  position = 0;
  return made;
}

}  // namespace posting::client
