/*
 * Opens a verified TLS connection and carries bytes over it with blocking reads and writes.
 * Construction runs in a fixed order: hold the context, connect the socket, demand the peer's
 * identity, shake hands, then lift the socket deadline. Reads report trouble by returning 0 and
 * storing the reason in failure_, while writes throw. Both clear OpenSSL's error queue and errno
 * first, because the reason is later taken from these.
 */
#include "tls_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "posting/common/client_error.h"

namespace posting::client {

namespace {

// Why a TLS call failed: the socket's error when OpenSSL has none queued.
std::string ioFailure(const std::string &fallback) {
  // Peeking leaves a queued OpenSSL error in place for takeOpenSslErrors. The caller must have
  // zeroed errno, or an older error would be reported.
  return ERR_peek_error() == 0 && errno ? std::strerror(errno) : common::takeOpenSslErrors(fallback);
}

std::string handshakeFailure(SSL *ssl) {
  // The verdict is also X509_V_OK when the handshake broke before a certificate arrived, so that
  // case falls through to the I/O reason.
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK)
    return std::string("the leader's certificate does not verify: ") + X509_verify_cert_error_string(verdict);
  return ioFailure("the leader closed the connection");
}

}  // namespace

common::SslCtxPtr verifyingContext(const std::string &extraCaFile) {
  common::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) throw common::ClientError("cannot set up TLS: " + common::takeOpenSslErrors("no context"));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Without this a client handshake would go on despite a chain that does not verify.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
    throw common::ClientError("cannot load the platform's trusted certificates: " +
                              common::takeOpenSslErrors("unknown error"));
  if (!extraCaFile.empty() && SSL_CTX_load_verify_locations(context.get(), extraCaFile.c_str(), nullptr) != 1)
    throw common::ClientError("cannot load the certificates in " + extraCaFile + ": " +
                              common::takeOpenSslErrors("unknown error"));
  return context;
}

// The temporary context pointer lasts until the delegated constructor returns; by then the object
// holds its own reference.
TlsConnection::TlsConnection(const common::Endpoint &leader, const std::string &extraCaFile)
    : TlsConnection(leader, verifyingContext(extraCaFile).get()) {}

TlsConnection::TlsConnection(const common::Endpoint &leader, SSL_CTX *context) {
  // context_ gives up one reference when destroyed, so it needs one besides the caller's.
  SSL_CTX_up_ref(context);
  context_.reset(context);
  socket_ = common::connectTcp(leader, kConnectSeconds, "the leader");
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1)
    throw common::ClientError("cannot set up TLS: " + common::takeOpenSslErrors("no connection object"));
  // Must precede SSL_connect: the name is sent, and the certificate checked, during the handshake.
  common::requirePeerIdentity(ssl_.get(), leader);
  ERR_clear_error();
  errno = 0;
  if (SSL_connect(ssl_.get()) != 1)
    throw common::ClientError("cannot make a TLS connection to the leader " + common::endpointText(leader) + ": " +
                              handshakeFailure(ssl_.get()));
  // The timeouts set by connectTcp also bounded each socket wait of the handshake; 0 removes them.
  common::setSocketDeadline(socket_.get(), 0);
}

// Shuts the socket down but leaves the descriptor open, so socket_ still owns it.
void TlsConnection::abandon() { ::shutdown(socket_.get(), SHUT_RDWR); }

size_t TlsConnection::readSome(uint8_t *out, size_t capacity) {
  ERR_clear_error();
  errno = 0;
  const int got = SSL_read(ssl_.get(), out, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
  if (got > 0) return static_cast<size_t>(got);
  switch (SSL_get_error(ssl_.get(), got)) {
    case SSL_ERROR_ZERO_RETURN:
      failure_ = "the leader closed the connection";
      break;
    case SSL_ERROR_SYSCALL:
      failure_ = ioFailure("the connection broke");
      break;
    default:
      failure_ = common::takeOpenSslErrors("TLS read failed");
  }
  return 0;
}

void TlsConnection::writeAll(const uint8_t *data, size_t n) {
  // SSL_write takes an int length, so a buffer above INT_MAX bytes needs several calls.
  while (n > 0) {
    ERR_clear_error();
    errno = 0;
    const int sent = SSL_write(ssl_.get(), data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (sent <= 0) throw common::ClientError("cannot send to the leader: " + ioFailure("TLS write failed"));
    data += sent;
    n -= static_cast<size_t>(sent);
  }
}

}  // namespace posting::client
