#include "leader_board.h"

#include <ctime>

namespace {

// HTTPS with the identity, or plain HTTP on a loopback address.
const devserver::TlsIdentity *tlsFor(const client::Endpoint &where, const devserver::TlsIdentity &identity) {
  return devserver::isLoopbackAddress(where.host) ? nullptr : &identity;
}

}  // namespace

LeaderBoard::LeaderBoard(const LeaderOptions &o, const devserver::TlsIdentity &forClients, const Report &report) {
  const auto metricsText = [this] { return metrics_.text(); };
  if (o.board) {
    store_.emplace(static_cast<size_t>(o.keepRounds), static_cast<size_t>(o.rows), o.dataLen, o.stateDir, report);
    http_.emplace(*o.board, tlsFor(*o.board, forClients),
                  devserver::HttpContent{&*store_, o.metrics ? std::function<std::string()>{} : metricsText});
    report("board " + http_->url());
  }
  if (o.metrics) {
    metricsHttp_.emplace(*o.metrics, tlsFor(*o.metrics, forClients), devserver::HttpContent{nullptr, metricsText});
    report("metrics " + metricsHttp_->url());
  }
}

void LeaderBoard::hook(devserver::LeaderSettings &settings) {
  settings.metrics = &metrics_;
  if (!store_) return;
  settings.tableMade = [this](uint64_t round, std::shared_ptr<const protocol::Bytes> table, size_t writers) {
    store_->add({round, static_cast<int64_t>(std::time(nullptr)), writers, std::move(table)});
  };
}
