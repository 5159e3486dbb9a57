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
#include "table_share.h"

namespace devserver {

class ServerShare : public TableShare {
 public:
  // A share of rows x dataLen zero bytes; keys are evaluated on up to
  // threads threads. Allocates everything a write needs here, once.
  ServerShare(int rows, size_t dataLen, int threads);

  // TableShare's operations; the key's outputs are held for the whole
  // table while it is pending.
  bool takeKey(const uint8_t *key, size_t n) override;
  bool audit(const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n, Audit &out) override;
  void settle(bool accepted) override;
  bool pending() const override { return pending_; }
  void readTable(const TablePart &use) override { use(0, table_.data(), table_.size()); }
  void clearTable() override;

  // rows x dataLen bytes, row after row.
  const std::vector<uint8_t> &table() const { return table_; }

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
