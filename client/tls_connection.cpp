/*
 * Opens a TLS connection to the leader and moves bytes over it. The constructor's order matters:
 * the expected identity must be set before SSL_connect for the handshake to check it, and the
 * timeouts are lifted only after it. Each TLS call that does I/O is preceded by clearing OpenSSL's
 * error queue and errno, because the explanation of a failure reads them. A failed read returns 0
 * and leaves its reason in failure_, whereas a failed write throws.
 */
#include "tls_connection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "client_error.h"

namespace client {

namespace {

// A host with a colon is an IPv6 address and gets brackets to keep the port apart: "::1" and "443"
// give "[::1]:443".
std::string describe(const Endpoint &leader) {
  return leader.host.find(':') == std::string::npos ? leader.host + ":" + leader.port
                                                    : "[" + leader.host + "]:" + leader.port;
}

SslCtxPtr makeVerifyingContext(const std::string &extraCaFile) {
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) throw ClientError("cannot set up TLS: " + takeOpenSslErrors("no context"));
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // On a client, SSL_VERIFY_PEER makes the handshake fail when the leader's chain does not verify;
  // without it SSL_connect would succeed all the same.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(context.get()) != 1)
    throw ClientError("cannot load the platform's trusted certificates: " + takeOpenSslErrors("unknown error"));
  // Adds to the authorities loaded above and does not replace them.
  if (!extraCaFile.empty() && SSL_CTX_load_verify_locations(context.get(), extraCaFile.c_str(), nullptr) != 1)
    throw ClientError("cannot load the certificates in " + extraCaFile + ": " + takeOpenSslErrors("unknown error"));
  return context;
}

// Sets the send and receive timeouts of fd; 0 seconds waits for ever.
void setDeadline(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

struct AddrInfoFree {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

SocketFd connectTcp(const Endpoint &leader) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number, and a host given as an address is never looked up as a name.
  hints.ai_flags = AI_NUMERICSERV | (leader.hostIsAddress ? AI_NUMERICHOST : 0);
  addrinfo *found = nullptr;
  if (int rc = getaddrinfo(leader.host.c_str(), leader.port.c_str(), &hints, &found))
    throw ClientError("cannot resolve the leader " + describe(leader) + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  std::string lastError = "no address";
  for (const addrinfo *a = addresses.get(); a; a = a->ai_next) {
    SocketFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Set before connect because on Linux the send timeout also bounds connect. The limit applies
    // to each blocking call, so every address tried gets its own 30 seconds, and the handshake
    // still runs under it.
    setDeadline(fd.get(), TlsConnection::kConnectSeconds);
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    lastError = std::strerror(errno);
  }
  // Only the failure of the last address tried is reported.
  throw ClientError("cannot connect to the leader " + describe(leader) + ": " + lastError);
}

void requireLeaderIdentity(SSL *ssl, const Endpoint &leader) {
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  // Refuses wildcards that cover only part of a label, such as "www*"; a whole label "*" can still
  // match.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries, a name against its host names.
  // Only a name is sent as SNI, which has no form for addresses.
  const bool set = leader.hostIsAddress
                       ? X509_VERIFY_PARAM_set1_ip_asc(param, leader.host.c_str()) == 1
                       : X509_VERIFY_PARAM_set1_host(param, leader.host.c_str(), 0) == 1 &&
                             SSL_set_tlsext_host_name(ssl, leader.host.c_str()) == 1;
  if (!set) throw ClientError("cannot set up TLS for " + describe(leader) + ": " + takeOpenSslErrors("unknown error"));
}

// Why a TLS call failed: the socket's error when OpenSSL has none queued.
std::string ioFailure(const std::string &fallback) {
  return ERR_peek_error() == 0 && errno ? std::strerror(errno) : takeOpenSslErrors(fallback);
}

std::string handshakeFailure(SSL *ssl) {
  // Asked first because it names the exact certificate problem. It is also X509_V_OK when no
  // certificate arrived, so an earlier breakdown falls through to the I/O error.
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK)
    return std::string("the leader's certificate does not verify: ") + X509_verify_cert_error_string(verdict);
  return ioFailure("the leader closed the connection");
}

}  // namespace

TlsConnection::TlsConnection(const Endpoint &leader, const std::string &extraCaFile)
    : context_(makeVerifyingContext(extraCaFile)) {
  // The context is already built at this point, so an unreadable certificate file fails before any
  // network traffic.
  socket_ = connectTcp(leader);
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.get()) != 1)
    throw ClientError("cannot set up TLS: " + takeOpenSslErrors("no connection object"));
  requireLeaderIdentity(ssl_.get(), leader);
  ERR_clear_error();
  errno = 0;
  if (SSL_connect(ssl_.get()) != 1)
    throw ClientError("cannot make a TLS connection to the leader " + describe(leader) + ": " +
                      handshakeFailure(ssl_.get()));
  // Left in place, the timeouts would make a read fail once the leader stayed silent for 30
  // seconds.
  setDeadline(socket_.get(), 0);
}

size_t TlsConnection::readSome(uint8_t *out, size_t capacity) {
  ERR_clear_error();
  errno = 0;
  const int got = SSL_read(ssl_.get(), out, static_cast<int>(std::min<size_t>(capacity, INT_MAX)));
  if (got > 0) return static_cast<size_t>(got);
  switch (SSL_get_error(ssl_.get(), got)) {
    // This is the orderly TLS close sent by the peer; a connection cut without it ends in one of
    // the other cases.
    case SSL_ERROR_ZERO_RETURN:
      failure_ = "the leader closed the connection";
      break;
    case SSL_ERROR_SYSCALL:
      failure_ = ioFailure("the connection broke");
      break;
    default:
      failure_ = takeOpenSslErrors("TLS read failed");
  }
  return 0;
}

void TlsConnection::writeAll(const uint8_t *data, size_t n) {
  // SSL_write takes an int, so larger data goes out in pieces; n of 0 sends nothing.
  while (n > 0) {
    ERR_clear_error();
    errno = 0;
    const int sent = SSL_write(ssl_.get(), data, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (sent <= 0) throw ClientError("cannot send to the leader: " + ioFailure("TLS write failed"));
    data += sent;
    n -= static_cast<size_t>(sent);
  }
}

}  // namespace client
