// The client's TLS connection to the leader.
#ifndef CLIENT_TLS_CONNECTION_H
#define CLIENT_TLS_CONNECTION_H

#include <string>

#include "posting/common/byte_source.h"
#include "posting/common/endpoint.h"
#include "posting/common/openssl_ptr.h"
#include "posting/common/socket_fd.h"

namespace posting::client {

// The context of the client's connections: TLS 1.2 at least, the leader's
// chain verified against the platform's trusted authorities plus those in
// extraCaFile (empty for none). Throws ClientError when it cannot be made.
common::SslCtxPtr verifyingContext(const std::string &extraCaFile);

// A verified TLS connection to the leader. The constructor connects: it tries
// each address of the endpoint in turn over TCP, then runs the TLS handshake,
// verifying the leader's chain against the platform's trusted authorities plus
// those in extraCaFile (a PEM file; empty for none) and checking that the
// certificate is valid for the host or address dialled. Host names are sent
// as SNI. The client presents no certificate. Connecting has a deadline of
// kConnectSeconds; once connected, reads and writes wait as long as they take.
// Throws ClientError when any of this fails. Not thread-safe; connections
// on several threads may share one context.
class TlsConnection : public common::ByteSource, public common::ByteSink {
 public:
  static constexpr int kConnectSeconds = 30;

  TlsConnection(const common::Endpoint &leader, const std::string &extraCaFile);
  // The same in context (one of verifyingContext), which it holds a
  // reference to.
  TlsConnection(const common::Endpoint &leader, SSL_CTX *context);
  size_t readSome(uint8_t *out, size_t capacity) override;
  std::string failure() const override { return failure_; }
  void writeAll(const uint8_t *data, size_t n) override;
  // The socket under the connection, for waiting on it (not for I/O).
  int socketFd() const { return socket_.get(); }
  // Ends the connection at once, as a client that goes away does: the
  // leader sees it end, and later reads and writes here fail.
  void abandon();

 private:
  common::SocketFd socket_;  // declared first: it must outlive ssl_
  common::SslCtxPtr context_;
  common::SslPtr ssl_;
  std::string failure_;
};

}  // namespace posting::client

#endif
