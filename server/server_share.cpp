#include "server_share.h"


namespace posting::server {

ServerShare::ServerShare(int rows, size_t dataLen, int threads)
    : PendingShare(dataLen), rows_(RowRange{0, rows}, dataLen, threads) {}

void ServerShare::auditBatch(const std::vector<const std::vector<uint8_t> *> &, std::vector<PartAudit> &audits) {
  rows_.auditParts(audits);
}

void ServerShare::settle(const Verdicts &verdicts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  rows_.apply(pending_.accepted(verdicts));
  pending_.end(verdicts);
}

void ServerShare::readTable(const TablePart &use) {
  const std::lock_guard<std::mutex> lock(mutex_);
  use(0, rows_.rows().data(), rows_.rows().size());
}

void ServerShare::clearTable() {
  const std::lock_guard<std::mutex> lock(mutex_);
  rows_.clear();
}

}  // namespace posting::server
