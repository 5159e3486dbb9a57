// The handshakes of the connections accepted on a listener, on one thread's
// event loop (epoll): the TLS handshake, the leader's greeting and the
// client's key stream, never blocking on a connection, so that a
// connection that is silent, slow or resets costs a socket and a little
// memory, not a thread. Each must complete within its deadline from its
// acceptance; at most a given number are in flight (the others wait in the
// listen backlog). A connection that completes them goes to the leader
// (Leader::join); one that fails or runs late is reported and closed.
// Several loops, each on a thread of its own, may share a listener.
#ifndef SERVER_HANDSHAKE_LOOP_H
#define SERVER_HANDSHAKE_LOOP_H

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "leader_service.h"
#include "peer_connection.h"
#include "posting/common/socket_fd.h"

namespace posting::server {

// What the program may put around each client's connection once its
// handshake is done (a test seam), given the client's number.
using ConnectionSeam =
    std::function<std::unique_ptr<PeerConnection>(uint32_t client, std::unique_ptr<PeerConnection> connection)>;

// What admission refused for want of resources (descriptors, memory),
// shared by the loops of one listener.
struct RefusedConnections {
  std::atomic<uint64_t> count{0};
  std::atomic<bool> burst{false};  // the last connection came to be refused
};

struct HandshakeLimits {
  int seconds = 0;        // each connection's deadline from its acceptance (0: none)
  size_t inFlight = 1;    // handshakes of this loop at once
};

class HandshakeLoop {
 public:
  // Throws std::runtime_error when the loop's epoll instance cannot be made.
  HandshakeLoop(Leader &leader, SSL_CTX *context, int listener, HandshakeLimits limits, const ConnectionSeam &seam,
                RefusedConnections &refused);
  // Closes the handshakes still in flight, each reported.
  ~HandshakeLoop();
  HandshakeLoop(const HandshakeLoop &) = delete;
  HandshakeLoop &operator=(const HandshakeLoop &) = delete;

  // Accepts and drives handshakes while goOn() holds (asked at least every
  // few milliseconds).
  void run(const std::function<bool()> &goOn);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;

  void acceptSome();
  void refuseOne(int error);
  void start(common::SocketFd socket);
  void advance(Connection &c);
  bool shakeHands(Connection &c);
  bool sendGreeting(Connection &c);
  bool readKeyStream(Connection &c);
  void waitFor(Connection &c, int sslError);
  void handOver(Connection &c);
  void fail(Connection &c, const std::string &why);
  static std::string cutOffReason(const Connection &c, const char *failure);
  void expire();
  void listen(bool on);

  Leader &leader_;
  SSL_CTX *context_;
  int listener_;
  HandshakeLimits limits_;
  const ConnectionSeam &seam_;
  RefusedConnections &refused_;
  common::SocketFd epoll_;
  common::SocketFd spare_;  // a descriptor held back: closed, it makes room to refuse one at the limit
  bool listening_ = false;
  std::list<Connection> connections_;  // in the order accepted, so by deadline
};

}  // namespace posting::server

#endif
