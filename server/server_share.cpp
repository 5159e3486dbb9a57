#include "server_share.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "correction_digest.h"

namespace devserver {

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
  if (n > static_cast<size_t>(DPF_KEY_BYTES(DPF_MAX_LEVELS, dataSize)) ||
      checkDPFKey(key, static_cast<int>(n), DPF_MAX_LEVELS, dataSize) != 1)
    return false;
  key_.assign(key, key + n);
  evalDPFRangeThreads(ctx, key, 0, rows_, dataSize, outputs_.data(), shares_.data(), threads_);
  pending_ = true;
  return true;
}

bool ServerShare::audit(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n, Audit &out) {
  if (!pending_ || audited_ || n != protocol::kServerProofBytes) return false;
  audited_ = true;
  const uint8_t *correction = proof + DPF_PROOF_SHARE_BYTES;
  uint8_t m[DPF_BLOCK_BYTES], c[DPF_BLOCK_BYTES];
  serverSetupProofThreads(ctx, seed, rows_, reinterpret_cast<const uint8_t *>(outputs_.data()), m, c, threads_);
  serverComputeQuery(ctx, seed, m, c, proof, out.answer.data());
  if (serverRowTagDigestThreads(ctx, seed, foldSeed, correction, key_.data(), 0, rows_, out.tagDigest.data(),
                                threads_) != 1)
    return false;
  out.correctionDigest = correctionDigest(key_.data(), key_.size(), correction);
  return true;
}

void ServerShare::settle(bool accepted) {
  if (!pending_) return;
  if (accepted) {
    for (size_t row = 0; row < static_cast<size_t>(rows_); ++row) {
      const uint8_t *share = shares_.data() + row * shareStride_;
      uint8_t *into = table_.data() + row * dataLen_;
      for (size_t i = 0; i < dataLen_; ++i) into[i] ^= share[i];
    }
  }
  OPENSSL_cleanse(key_.data(), key_.size());
  key_.clear();
  pending_ = false;
  audited_ = false;
}

void ServerShare::clearTable() { std::fill(table_.begin(), table_.end(), 0); }

}  // namespace devserver
