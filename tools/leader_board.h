// The leader's board and metrics as posting_leader runs them: with
// --board, the kept rounds (--keep-rounds, in the state folder with
// --state) and the HTTP server of the board, which serves GET /metrics too
// unless --metrics puts it on a port of its own; HTTPS with the
// certificate clients verify, or plain HTTP on a loopback address. And the
// leader's hooks into both.
#ifndef TOOLS_LEADER_BOARD_H
#define TOOLS_LEADER_BOARD_H

#include <functional>
#include <optional>
#include <string>

#include "posting/server/board_http.h"
#include "posting/server/board_store.h"
#include "posting/server/leader_metrics.h"
#include "posting/server/leader_service.h"
#include "posting/server/tls_peer.h"
#include "posting_leader_options.h"

namespace posting::tools {

class LeaderBoard {
 public:
  using Report = std::function<void(const std::string &)>;

  // Starts the board when o.board is set ("board URL" goes to report) and
  // the metrics' port when o.metrics is ("metrics URL"); counts only when
  // neither is. Throws std::runtime_error when the state
  // folder or the port cannot be used.
  LeaderBoard(const LeaderOptions &o, const server::TlsIdentity &forClients, const Report &report);

  // Makes settings count into the metrics and hand each READ table to the
  // board.
  void hook(server::LeaderSettings &settings);
  server::LeaderMetrics &metrics() { return metrics_; }
  bool serves() const { return http_.has_value(); }

 private:
  server::LeaderMetrics metrics_;
  std::optional<server::BoardStore> store_;
  std::optional<server::BoardHttp> http_, metricsHttp_;
};

}  // namespace posting::tools

#endif
