// One server's part in the rounds, the same for server A (the leader) and
// server B (the follower): its share of the table, and the write it is
// auditing between the key's arrival and the verdict.
#ifndef TOOLS_SERVER_SHARE_H
#define TOOLS_SERVER_SHARE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dpf/dpf.h"

namespace devserver {

class ServerShare {
 public:
  // A share of rows x dataLen zero bytes; keys are evaluated on up to
  // threads threads. Allocates everything a write needs here, once.
  ServerShare(int rows, size_t dataLen, int threads);

  using Digest = std::array<uint8_t, 32>;

  // Checks the n bytes at key (a 128-level key for dataLen data bytes:
  // length, level count and bit bytes, with checkDPFKey) and evaluates it at
  // every row, holding the outputs as the pending write. False, with nothing
  // pending and the table untouched, when the key is malformed. Uses the
  // process's PRG context (initializeCipher must have run).
  bool takeKey(const uint8_t *key, size_t n);

  // SHA-256 of the pending key's correction words (every byte after its root
  // seed and control bit), the part that the two keys of a genuine pair
  // share. The sketch proof checks only the keys' seeds, so the servers
  // compare these digests too: keys whose data corrections differ would
  // change rows other than the written one. Meaningful only while a key is
  // pending.
  const Digest &correctionDigest() const { return correctionDigest_; }

  // The pending write's 96-byte answer (serverSetupProof over the outputs,
  // then serverComputeQuery) for the 16-byte seed and the n-byte proof share
  // at proof, written to answer. False when nothing is pending or the proof
  // share is not DPF_PROOF_SHARE_BYTES long.
  bool answer(const uint8_t *seed, const uint8_t *proof, size_t n, uint8_t *answer);

  // Ends the pending write (if any): its data shares are XORed into the
  // table when accepted and dropped otherwise.
  void settle(bool accepted);

  // Whether a key has been taken and not yet settled.
  bool pending() const { return pending_; }

  // rows x dataLen bytes, row after row.
  const std::vector<uint8_t> &table() const { return table_; }
  void clearTable();

 private:
  int rows_;
  size_t dataLen_;
  size_t shareStride_;  // dataLen rounded up to whole blocks
  int threads_;
  std::vector<uint128_t> outputs_;
  std::vector<uint8_t> shares_;
  std::vector<uint8_t> table_;
  Digest correctionDigest_{};
  bool pending_ = false;
};

}  // namespace devserver

#endif
