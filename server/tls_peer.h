// The servers' side of TLS on loopback, shared by the development leader,
// the posting leader and the posting follower: listening sockets, server and
// link contexts, and one connection as a byte source and sink.
#ifndef SERVER_TLS_PEER_H
#define SERVER_TLS_PEER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "byte_source.h"
#include "openssl_ptr.h"
#include "peer_connection.h"
#include "socket_fd.h"

namespace devserver {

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
// is destroyed. One thread may read while another writes (the follower link
// does); cancel may come from any thread.
class TlsPeer : public PeerConnection {
 public:
  // Accepts the next connection on listener and runs the server side of the
  // handshake, which must complete within handshakeSeconds (0: no limit).
  // Throws std::runtime_error when either fails.
  static std::unique_ptr<TlsPeer> accept(SSL_CTX *context, int listener, int handshakeSeconds = 0);
  // The server side of a connection accepted on a listener, before its TLS
  // handshake. Throws std::runtime_error.
  static std::unique_ptr<TlsPeer> serverSide(SSL_CTX *context, client::SocketFd connection);
  // Runs the server side of the handshake, which must complete within
  // handshakeSeconds (0: no limit) and before a cancel. Throws
  // std::runtime_error when it fails.
  void handshakeAsServer(int handshakeSeconds);
  // Connects to port on 127.0.0.1 and runs the client side of the handshake,
  // requiring a server certificate valid for 127.0.0.1. Throws
  // std::runtime_error.
  static std::unique_ptr<TlsPeer> connectToLoopback(SSL_CTX *context, int port);

  ~TlsPeer() override;
  size_t readSome(uint8_t *out, size_t capacity) override;
  std::string failure() const override;
  void writeAll(const uint8_t *data, size_t n) override;
  void armDeadline(int seconds) override;
  void cancel() override;
  // The server name the peer asked for, or "" when it sent none.
  std::string serverName() const;

 private:
  using Clock = std::chrono::steady_clock;

  TlsPeer(client::SocketFd socket, client::SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}
  // Runs one TLS operation until it stops asking to wait for the socket;
  // false, with failure_ set, when the deadline passes first.
  bool complete(const std::function<int()> &operation, int &result);
  void setFailure(const std::string &why);

  client::SocketFd socket_;  // declared first: it must outlive ssl_
  client::SslPtr ssl_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex sslInUse_;  // one TLS operation at a time; none while waiting
  std::string failure_;
};

}  // namespace devserver

#endif
