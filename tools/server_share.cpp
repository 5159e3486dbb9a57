/*
 * Carries one write at a time: takeKey expands a key into per-row outputs and data shares, answer
 * computes the audit reply from the outputs, and settle folds the shares into the table or drops
 * them. The pending flag links these steps, so shares reach the table only through an accepted
 * settle.
 */
#include "server_share.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace devserver {

// With 16-byte blocks, 20 data bytes give a stride of (20 + 15) / 16 * 16 = 32.
ServerShare::ServerShare(int rows, size_t dataLen, int threads)
    : rows_(rows),
      dataLen_(dataLen),
      shareStride_((dataLen + DPF_BLOCK_BYTES - 1) / DPF_BLOCK_BYTES * DPF_BLOCK_BYTES),
      threads_(threads),
      outputs_(static_cast<size_t>(rows)),
      shares_(static_cast<size_t>(rows) * shareStride_),
      table_(static_cast<size_t>(rows) * dataLen) {}

bool ServerShare::takeKey(const uint8_t *key, size_t n) {
  settle(false);
  const int dataSize = static_cast<int>(dataLen_);
  // The bound is tested before n is narrowed to int, where a huge value could wrap into a
  // plausible length.
  if (n > static_cast<size_t>(DPF_KEY_BYTES(DPF_MAX_LEVELS, dataSize)) ||
      checkDPFKey(key, static_cast<int>(n), DPF_MAX_LEVELS, dataSize) != 1)
    return false;
  const size_t sharedStart = DPF_KEY_BYTES(0, 0);
  unsigned int digestLen = 0;
  if (EVP_Digest(key + sharedStart, n - sharedStart, correctionDigest_.data(), &digestLen, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  evalDPFRangeThreads(ctx, key, 0, rows_, dataSize, outputs_.data(), shares_.data(), threads_);
  pending_ = true;
  return true;
}

bool ServerShare::answer(const uint8_t *seed, const uint8_t *proof, size_t n, uint8_t *answer) {
  if (!pending_ || n != DPF_PROOF_SHARE_BYTES) return false;
  uint8_t m[DPF_BLOCK_BYTES], c[DPF_BLOCK_BYTES];
  serverSetupProof(ctx, seed, rows_, reinterpret_cast<const uint8_t *>(outputs_.data()), m, c);
  serverComputeQuery(ctx, seed, m, c, proof, answer);
  return true;
}

void ServerShare::settle(bool accepted) {
  if (!pending_) return;
  if (accepted) {
    for (size_t row = 0; row < static_cast<size_t>(rows_); ++row) {
      const uint8_t *share = shares_.data() + row * shareStride_;
      uint8_t *into = table_.data() + row * dataLen_;
      // Stops at dataLen_, leaving out the padding that rounds each share up to its stride.
      for (size_t i = 0; i < dataLen_; ++i) into[i] ^= share[i];
    }
  }
  pending_ = false;
}

void ServerShare::clearTable() { std::fill(table_.begin(), table_.end(), 0); }

}  // namespace devserver
