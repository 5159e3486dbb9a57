// The servers' side of TLS on loopback, shared by the development leader,
// the posting leader and the posting follower: listening sockets, server and
// link contexts, and one connection as a byte source and sink.
#ifndef TOOLS_TLS_PEER_H
#define TOOLS_TLS_PEER_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "byte_source.h"
#include "openssl_ptr.h"
#include "socket_fd.h"

namespace devserver {

// A connection to one peer as the servers use it: bytes both ways, and a
// deadline that bounds how long the peer may keep the server waiting.
class PeerConnection : public client::ByteSource, public client::ByteSink {
 public:
  // From now on, reads and writes fail once seconds have passed (0: never).
  virtual void armDeadline(int seconds) = 0;
};

// A TCP socket listening on 127.0.0.1.
struct Listener {
  client::SocketFd fd;
  int port = 0;  // the port bound, also when 0 (a free one) was asked for
};

// Listens on port of 127.0.0.1 (0: a free one). Throws std::runtime_error.
Listener listenOnLoopback(int port);

// A TLS server context with the certificate chain and key in the PEM files.
// With a clientCaFile, peers must present a certificate for client use that
// verifies against the authorities in it; without, none is asked for. Throws
// std::runtime_error when a file cannot be loaded.
client::SslCtxPtr serverContext(const std::string &certFile, const std::string &keyFile,
                                const std::string &clientCaFile = "");

// A TLS client context that presents the certificate and key in the PEM files
// and trusts only the authorities in caFile. Throws std::runtime_error.
client::SslCtxPtr linkClientContext(const std::string &certFile, const std::string &keyFile,
                                    const std::string &caFile);

// One TLS connection. Reads return at most one record's bytes; writes send
// everything or throw. With a deadline armed, a read or write that has not
// completed by then fails (the read returns 0, the write throws) and so does
// every one after it. The connection is shut down and closed when the object
// is destroyed. Not thread-safe.
class TlsPeer : public PeerConnection {
 public:
  // Accepts the next connection on listener and runs the server side of the
  // handshake, which must complete within handshakeSeconds (0: no limit).
  // Throws std::runtime_error when either fails.
  static std::unique_ptr<TlsPeer> accept(SSL_CTX *context, int listener, int handshakeSeconds = 0);
  // Connects to port on 127.0.0.1 and runs the client side of the handshake,
  // requiring a server certificate valid for 127.0.0.1. Throws
  // std::runtime_error.
  static std::unique_ptr<TlsPeer> connectToLoopback(SSL_CTX *context, int port);

  ~TlsPeer() override;
  size_t readSome(uint8_t *out, size_t capacity) override;
  std::string failure() const override { return failure_; }
  void writeAll(const uint8_t *data, size_t n) override;
  void armDeadline(int seconds) override;
  // The server name the peer asked for, or "" when it sent none.
  std::string serverName() const;

 private:
  using Clock = std::chrono::steady_clock;

  TlsPeer(client::SocketFd socket, client::SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}
  // Runs one TLS operation until it stops asking to wait for the socket;
  // false, with failure_ set, when the deadline passes first.
  bool complete(const std::function<int()> &operation, int &result);

  client::SocketFd socket_;  // declared first: it must outlive ssl_
  client::SslPtr ssl_;
  std::optional<Clock::time_point> deadline_;
  std::string failure_;
};

}  // namespace devserver

#endif
