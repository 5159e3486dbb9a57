#include "server_share.h"

namespace posting::server {

namespace {

// The keys that evalDPFRangeXorKeys applies in one pass over the rows.
constexpr size_t kKeysPerPass = 16;

}  // namespace

ServerShare::ServerShare(int rows, size_t dataLen, int threads)
    : PendingShare(dataLen),
      rows_(RowRange{0, rows}, dataLen, threads),
      applier_([this](const std::vector<const uint8_t *> &keys) { rows_.apply(keys); }, kKeysPerPass) {}

// Runs without mutex_, beside settles: the audits read the keys and the
// audits' own buffers, never the rows.
void ServerShare::auditBatch(const std::vector<const std::vector<uint8_t> *> &, std::vector<PartAudit> &audits) {
  rows_.auditParts(audits);
}

void ServerShare::settle(const Verdicts &verdicts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  applier_.add(pending_.takeAccepted(verdicts));
}

void ServerShare::readTable(const TablePart &use) {
  const std::lock_guard<std::mutex> lock(mutex_);
  applier_.drain();
  use(0, rows_.rows().data(), rows_.rows().size());
}

void ServerShare::clearTable() {
  const std::lock_guard<std::mutex> lock(mutex_);
  applier_.drain();
  rows_.clear();
}

const std::vector<uint8_t> &ServerShare::table() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  applier_.drain();
  return rows_.rows();
}

}  // namespace posting::server
