/*
 * Provides TLS connections over nonblocking sockets, where a wait can have a time limit or be
 * broken off by cancel. A context comes from serverContext or linkClientContext; a peer comes from
 * accept, connectToLoopback, or serverSide followed by handshakeAsServer. Handshakes, reads and
 * writes pass through complete, which repeats an OpenSSL call until it finishes and polls the
 * socket in between. complete holds sslInUse_ during the call but not during the wait, so one
 * thread can write while another waits to read.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "client_error.h"

namespace devserver {

namespace {

// OpenSSL keeps its errors per thread, so call this on the thread whose call failed, before other
// OpenSSL calls change the queue.
[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + client::takeOpenSslErrors("unknown error"));
}

void loadIdentity(SSL_CTX *context, const std::string &certFile, const std::string &keyFile) {
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1)
    fail("cannot load the certificate " + certFile);
}

// A new context trusts no authority, so the certificates in caFile become its only roots.
void trustOnly(SSL_CTX *context, const std::string &caFile, int mode) {
  if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1) fail("cannot load " + caFile);
  SSL_CTX_set_verify(context, mode, nullptr);
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Turns off Nagle's algorithm, which could hold a short message back until earlier data is
// acknowledged. The result is ignored because a failure costs only delay.
void sendSmallWritesAtOnce(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Listener listenOnLoopback(int port) {
  Listener listener{client::SocketFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  const int on = 1;
  // Lets a restarted server bind while old connections on the port are in TIME_WAIT; it has to be
  // set before bind.
  setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  socklen_t length = sizeof address;
  if (listener.fd.get() < 0 || bind(listener.fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      listen(listener.fd.get(), 64) != 0 ||
      getsockname(listener.fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  // For port 0 the kernel picks a free port, and getsockname has put the real one into address.
  listener.port = ntohs(address.sin_port);
  return listener;
}

client::SslCtxPtr serverContext(const std::string &certFile, const std::string &keyFile,
                                const std::string &clientCaFile) {
  client::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("cannot set up TLS");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  loadIdentity(context.get(), certFile, keyFile);
  // On a server, SSL_VERIFY_PEER alone lets a client through that sends no certificate; the second
  // flag makes that fail the handshake. Without a CA file no client certificate is asked for.
  if (!clientCaFile.empty()) trustOnly(context.get(), clientCaFile, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  return context;
}

client::SslCtxPtr linkClientContext(const std::string &certFile, const std::string &keyFile,
                                    const std::string &caFile) {
  client::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) fail("cannot set up TLS");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  loadIdentity(context.get(), certFile, keyFile);
  trustOnly(context.get(), caFile, SSL_VERIFY_PEER);
  return context;
}

std::unique_ptr<TlsPeer> TlsPeer::accept(SSL_CTX *context, int listener, int handshakeSeconds) {
  client::SocketFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (connection.get() < 0) throw std::runtime_error(std::string("cannot accept: ") + std::strerror(errno));
  std::unique_ptr<TlsPeer> peer = serverSide(context, std::move(connection));
  peer->handshakeAsServer(handshakeSeconds);
  return peer;
}

std::unique_ptr<TlsPeer> TlsPeer::serverSide(SSL_CTX *context, client::SocketFd connection) {
  // complete depends on this: on a blocking socket OpenSSL would wait inside the call, holding the
  // lock and ignoring the deadline.
  fcntl(connection.get(), F_SETFL, fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
  sendSmallWritesAtOnce(connection.get());
  client::SslPtr ssl(SSL_new(context));
  if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1) fail("cannot set up TLS");
  return std::unique_ptr<TlsPeer>(new TlsPeer(std::move(connection), std::move(ssl)));
}

void TlsPeer::handshakeAsServer(int handshakeSeconds) {
  // One limit covers the whole handshake, however many round trips it takes. It is cleared after
  // success, so later reads and writes have none until one is armed.
  armDeadline(handshakeSeconds);
  int result = 0;
  if (!complete([this] { return SSL_accept(ssl_.get()); }, result) || result != 1)
    throw std::runtime_error("TLS handshake failed: " +
                             (failure().empty() ? client::takeOpenSslErrors("unknown error") : failure()));
  armDeadline(0);
}

std::unique_ptr<TlsPeer> TlsPeer::connectToLoopback(SSL_CTX *context, int port) {
  client::SocketFd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(port);
  // Connecting comes before O_NONBLOCK, since a nonblocking connect could return EINPROGRESS,
  // which would count as a failure here.
  if (connection.get() < 0 || connect(connection.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  sendSmallWritesAtOnce(connection.get());
  fcntl(connection.get(), F_SETFL, fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
  client::SslPtr ssl(SSL_new(context));
  // Besides having a valid chain, the server's certificate must name the loopback IP address, or
  // verification fails.
  if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1") != 1)
    fail("cannot set up TLS for port " + std::to_string(port));
  // The SSL object stays where it is when its ownership moves into the peer, so this pointer
  // remains valid.
  SSL *handshaking = ssl.get();
  std::unique_ptr<TlsPeer> peer(new TlsPeer(std::move(connection), std::move(ssl)));
  int result = 0;
  if (!peer->complete([handshaking] { return SSL_connect(handshaking); }, result) || result != 1)
    fail("TLS handshake with port " + std::to_string(port) + " failed");
  return peer;
}

std::string TlsPeer::failure() const {
  const std::lock_guard<std::mutex> lock(sslInUse_);
  return failure_;
}

void TlsPeer::setFailure(const std::string &why) {
  const std::lock_guard<std::mutex> lock(sslInUse_);
  failure_ = why;
}

// A last close_notify, without waiting for the socket.
TlsPeer::~TlsPeer() { SSL_shutdown(ssl_.get()); }

void TlsPeer::armDeadline(int seconds) {
  if (seconds > 0) deadline_ = Clock::now() + std::chrono::seconds(seconds);
  else deadline_.reset();
}

// Wakes a wait on the socket; the operation under way then fails.
void TlsPeer::cancel() {
  // Set before the shutdown, so that the woken thread finds it at the top of complete's loop and
  // does not take the closed socket for the peer's doing.
  cancelled_ = true;
  shutdown(socket_.get(), SHUT_RDWR);
}

// True means only that the operation ended, well or badly, and result tells which. False means it
// was cancelled, ran out of time or could not wait, and failure_ says why. The operation may run
// several times and must pass the same arguments each time, as OpenSSL requires of a repeated
// write.
bool TlsPeer::complete(const std::function<int()> &operation, int &result) {
  for (;;) {
    if (cancelled_) {
      setFailure("the server closed the connection");
      return false;
    }
    int error;
    {
      const std::lock_guard<std::mutex> lock(sslInUse_);
      // SSL_get_error also looks at this thread's error queue, so a leftover entry could make a
      // plain wait look like a fatal error.
      ERR_clear_error();
      result = operation();
      error = SSL_get_error(ssl_.get(), result);
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return true;
    int waitMs = -1;
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      // The time left is in whole milliseconds, rounded down: 0.6 ms becomes 0 and counts as
      // expired.
      if (left <= 0) {
        setFailure("the peer took too long");
        return false;
      }
      waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    // TLS may have to read in order to write, or the reverse, so the event follows OpenSSL's
    // answer and not the kind of operation.
    pollfd waiting = {socket_.get(), static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // A timeout or a signal just goes round again, where the operation is retried and the deadline
    // check decides.
    if (poll(&waiting, 1, waitMs) < 0 && errno != EINTR) {
      setFailure(std::string("cannot wait for the peer: ") + std::strerror(errno));
      return false;
    }
  }
}

size_t TlsPeer::readSome(uint8_t *out, size_t capacity) {
  const int wanted = static_cast<int>(std::min<size_t>(capacity, INT_MAX));
  int got = 0;
  if (!complete([&] { return SSL_read(ssl_.get(), out, wanted); }, got)) return 0;
  if (got > 0) return static_cast<size_t>(got);
  // A return of 0 always leaves its reason in failure_, set here or by complete.
  setFailure(client::takeOpenSslErrors("the peer closed the connection"));
  return 0;
}

void TlsPeer::writeAll(const uint8_t *data, size_t n) {
  while (n > 0) {
    // OpenSSL takes the length as an int: 3 GiB starts with a chunk of 2147483647 bytes, which
    // leaves 1073741825 once it is sent.
    const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    int sent = 0;
    if (!complete([&] { return SSL_write(ssl_.get(), data, chunk); }, sent))
      throw client::ClientError("write failed: " + failure());
    if (sent <= 0) throw client::ClientError("write failed: " + client::takeOpenSslErrors("connection closed"));
    data += sent;
    n -= static_cast<size_t>(sent);
  }
}

// The host name the client sent in its handshake (SNI), empty when it sent none.
std::string TlsPeer::serverName() const {
  const char *name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

}  // namespace devserver
