// The board's read-only HTTP server, on a port of its own: the page (GET /,
// its script and style), the kept rounds as JSON and their tables
// (GET /api/rounds, /api/rounds/N, /api/rounds/N/table), and the metrics
// (GET /metrics). HTTPS with the given identity, or plain HTTP on a
// loopback address only (behind a proxy). Bounded: GET and HEAD only (405
// otherwise), no request body, no cookies read or set, one request per
// connection, a few threads serving at most kQueuedConnections connections
// at once (the rest wait in the kernel's backlog), read and write
// deadlines, and a strict Content-Security-Policy on every answer. Nothing of a request
// reaches the filesystem: a round is named by a parsed number and served
// from the store's snapshot.
#ifndef SERVER_BOARD_HTTP_H
#define SERVER_BOARD_HTTP_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "board_store.h"
#include "posting/common/endpoint.h"
#include "tls_peer.h"

namespace posting::server {

constexpr size_t kHttpThreads = 8;
constexpr size_t kQueuedConnections = 256;

struct HttpContent {
  const BoardStore *board = nullptr;           // none: no page, no rounds
  std::function<std::string()> metrics = {};  // none: no /metrics
};

class BoardHttp {
 public:
  // Listens on where (port 0: a free one) and serves content from threads
  // of its own until destroyed. identity null: plain HTTP, which only a
  // loopback address takes. Throws std::runtime_error when it cannot
  // listen, the identity does not load, or plain HTTP is asked for on
  // another address.
  BoardHttp(const common::Endpoint &where, const TlsIdentity *identity, HttpContent content);
  ~BoardHttp();
  BoardHttp(const BoardHttp &) = delete;
  BoardHttp &operator=(const BoardHttp &) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT/" or "https://HOST:PORT/".
  const std::string &url() const { return url_; }

 private:
  struct Server;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::string url_;
};

// Whether host is a loopback address (127.0.0.0/8 or ::1).
bool isLoopbackAddress(const std::string &host);

}  // namespace posting::server

#endif
