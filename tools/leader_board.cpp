/*
 * Builds the round store and up to two HTTP servers from the options, then gives the leader's
 * settings a pointer to the metrics and a callback that stores each table. The servers' text
 * function and the callback capture this object, so it must stay at one address and outlive
 * whatever runs with those settings.
 */
#include "leader_board.h"

#include <ctime>

namespace posting::tools {

namespace {

// HTTPS with the identity, or plain HTTP on a loopback address.
const server::TlsIdentity *tlsFor(const common::Endpoint &where, const server::TlsIdentity &identity) {
  return server::isLoopbackAddress(where.host) ? nullptr : &identity;
}

}  // namespace

LeaderBoard::LeaderBoard(const LeaderOptions &o, const server::TlsIdentity &forClients, const Report &report) {
  const auto metricsText = [this] { return metrics_.text(); };
  if (o.board) {
    // The store is made before the server, which is given its address. The server gets an empty
    // metrics function when a port of its own serves them.
    store_.emplace(static_cast<size_t>(o.keepRounds), static_cast<size_t>(o.rows), o.dataLen, o.stateDir, report);
    http_.emplace(*o.board, tlsFor(*o.board, forClients),
                  server::HttpContent{&*store_, o.metrics ? std::function<std::string()>{} : metricsText});
    report("board " + http_->url());
  }
  if (o.metrics) {
    metricsHttp_.emplace(*o.metrics, tlsFor(*o.metrics, forClients), server::HttpContent{nullptr, metricsText});
    report("metrics " + metricsHttp_->url());
  }
}

void LeaderBoard::hook(server::LeaderSettings &settings) {
  settings.metrics = &metrics_;
  if (!store_) return;
  settings.tableMade = [this](uint64_t round, std::shared_ptr<const common::Bytes> table, size_t writers) {
    store_->add({round, static_cast<int64_t>(std::time(nullptr)), writers, std::move(table)});
  };
}

}  // namespace posting::tools
