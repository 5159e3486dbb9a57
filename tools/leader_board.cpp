#include "leader_board.h"

#include <ctime>

LeaderBoard::LeaderBoard(const LeaderOptions &o, const devserver::TlsIdentity &forClients, const Report &report) {
  if (!o.board) return;
  store_.emplace(static_cast<size_t>(o.keepRounds), static_cast<size_t>(o.rows), o.dataLen, o.stateDir, report);
  const bool plain = devserver::isLoopbackAddress(o.board->host);
  http_.emplace(*o.board, plain ? nullptr : &forClients,
                devserver::HttpContent{&*store_, [this] { return metrics_.text(); }});
  report("board " + http_->url());
}

void LeaderBoard::hook(devserver::LeaderSettings &settings) {
  settings.metrics = &metrics_;
  if (!store_) return;
  settings.tableMade = [this](uint64_t round, std::shared_ptr<const protocol::Bytes> table, size_t writers) {
    store_->add({round, static_cast<int64_t>(std::time(nullptr)), writers, std::move(table)});
  };
}
