// The servers' side of TLS, shared by the development leader, the posting
// leader and the posting follower: listening sockets, server and link
// contexts from PEM files or text, and one connection as a byte source and
// sink.
#ifndef SERVER_TLS_PEER_H
#define SERVER_TLS_PEER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "peer_connection.h"
#include "posting/common/byte_source.h"
#include "posting/common/endpoint.h"
#include "posting/common/openssl_ptr.h"
#include "posting/common/socket_fd.h"

namespace posting::server {

// A TCP socket listening for connections.
struct Listener {
  common::SocketFd fd;
  int port = 0;         // the port bound, also when 0 (a free one) was asked for
  std::string address;  // the address bound and its port, "127.0.0.1:4441" or "[::1]:4441"
};

// Listens on the endpoint (port 0: a free one): the first of the host's
// addresses that can be bound. Throws std::runtime_error.
Listener listenOn(const common::Endpoint &where);
// Listens on port of 127.0.0.1 (0: a free one). Throws std::runtime_error.
Listener listenOnLoopback(int port);

// What one end of a TLS connection presents and trusts, as PEM text: its
// certificate chain (leaf first) and the chain's private key, and the
// authorities its peer's certificate must verify against. source names it
// in errors. The key is wiped when the identity goes.
struct TlsIdentity {
  std::string chain, key, trusted;
  std::string source;
  TlsIdentity() = default;
  TlsIdentity(const TlsIdentity &) = delete;
  TlsIdentity &operator=(const TlsIdentity &) = delete;
  ~TlsIdentity();
};

// The identity in the PEM files (trustedFile "": none trusted), named by
// chainFile. Throws std::runtime_error when a file cannot be read.
void readIdentity(const std::string &chainFile, const std::string &keyFile, const std::string &trustedFile,
                  TlsIdentity &identity);

// A TLS server context that presents the identity's chain and key. With
// authorities trusted, peers must present a certificate for client use that
// verifies against them; without, none is asked for. Throws
// std::runtime_error ("cannot load the certificate SOURCE: ...") when the
// chain or key does not load or the key is not the chain's.
common::SslCtxPtr serverContext(const TlsIdentity &identity);
// Makes context present the identity's chain and key. Throws
// std::runtime_error as serverContext does.
void loadIdentity(SSL_CTX *context, const TlsIdentity &identity);
// The same from PEM files (clientCaFile "": no client certificate asked for).
common::SslCtxPtr serverContext(const std::string &certFile, const std::string &keyFile,
                                const std::string &clientCaFile = "");

// A TLS client context that presents the identity's chain and key and
// trusts only its authorities. Throws std::runtime_error.
common::SslCtxPtr linkClientContext(const TlsIdentity &identity);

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
  static std::unique_ptr<TlsPeer> serverSide(SSL_CTX *context, common::SocketFd connection);
  // The server side of a non-blocking connection whose TLS handshake has
  // been run on ssl (admission's event loop).
  static std::unique_ptr<TlsPeer> handshaken(common::SocketFd connection, common::SslPtr ssl);
  // Runs the server side of the handshake, which must complete within
  // handshakeSeconds (0: no limit) and before a cancel. Throws
  // std::runtime_error when it fails.
  void handshakeAsServer(int handshakeSeconds);
  // Connects to the endpoint and runs the client side of the handshake,
  // requiring a server certificate valid for the endpoint's host, all within
  // handshakeSeconds (0: no limit). Throws std::runtime_error naming the
  // peer ("the follower") when any of it fails.
  static std::unique_ptr<TlsPeer> connect(SSL_CTX *context, const common::Endpoint &peer, int handshakeSeconds,
                                          const std::string &peerName);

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

  TlsPeer(common::SocketFd socket, common::SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}
  // Runs one TLS operation until it stops asking to wait for the socket;
  // false, with failure_ set, when the deadline passes first.
  bool complete(const std::function<int()> &operation, int &result);
  size_t readArrived(uint8_t *out, size_t capacity);
  void setFailure(const std::string &why);

  common::SocketFd socket_;  // declared first: it must outlive ssl_
  common::SslPtr ssl_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex sslInUse_;  // one TLS operation at a time; none while waiting
  std::string failure_;
};

}  // namespace posting::server

#endif
