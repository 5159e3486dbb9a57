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
#include "protocol.h"

namespace devserver {

class ServerShare {
 public:
  // A share of rows x dataLen zero bytes; keys are evaluated on up to
  // threads threads. Allocates everything a write needs here, once.
  ServerShare(int rows, size_t dataLen, int threads);

  using Digest = std::array<uint8_t, 32>;
  using TagDigest = std::array<uint8_t, DPF_ROW_TAG_DIGEST_BYTES>;

  // What a server contributes to the check of a write.
  struct Audit {
    std::array<uint8_t, DPF_ANSWER_BYTES> answer{};  // the sketch proof's answer
    // SHA-256 of the key's correction words (every byte after its root seed
    // and control bit, the part both keys of a genuine pair share) and of
    // the client's row-tag correction: what both servers must evaluate with.
    Digest correctionDigest{};
    TagDigest tagDigest{};  // the row-tag audit's digest of the whole table
  };

  // Checks the n bytes at key (a 128-level key for dataLen data bytes:
  // length, level count and bit bytes, with checkDPFKey) and evaluates it at
  // every row, holding the outputs as the pending write. False, with nothing
  // pending and the table untouched, when the key is malformed. Uses the
  // process's PRG context (initializeCipher must have run).
  bool takeKey(const uint8_t *key, size_t n);

  // The pending write's part of the check, for the 16-byte audit seed, the
  // 16-byte fold seed and the n bytes at proof (its proof share, then the
  // row-tag correction: protocol::kServerProofBytes). False when nothing is
  // pending, the pending write has been audited already (one audit per
  // write: a second would answer for another seed) or n is not that length.
  bool audit(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n, Audit &out);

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
  std::vector<uint8_t> key_;  // the pending key, wiped when settled
  bool pending_ = false;
  bool audited_ = false;
};

}  // namespace devserver

#endif
