/*
 * Sets up TLS contexts and listening sockets, and runs TLS connections over non-blocking sockets
 * with a deadline and cancellation. Certificates and keys are read as PEM text into a TlsIdentity
 * and parsed from there into a context. Handshakes, writes and the first read of readSome go
 * through complete, which repeats the OpenSSL call until it no longer asks to wait for the socket.
 * A mutex covers the SSL object during a call but not during a wait, so one thread can write while
 * another waits to read. Set-up and handshake failures throw; readSome returns 0 and leaves the
 * reason in failure.
 */
#include "tls_peer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "posting/common/client_error.h"
#include "round_loops.h"

namespace posting::server {

namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + common::takeOpenSslErrors("unknown error"));
}

// Hands each PEM certificate in pem to use; false when there is none, one
// does not parse or use refuses it.
template <class Use>
bool forEachCertificate(const std::string &pem, Use use) {
  const common::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int count = 0;
  for (;;) {
    common::X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) break;
    if (!use(std::move(certificate))) return false;
    ++count;
  }
  // Reading stops at the end of the text, which leaves "no start line".
  if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) return false;
  // Left in the queue, the expected end-of-text error could be reported as the cause of a later
  // failure.
  ERR_clear_error();
  return count > 0;
}

}  // namespace

// The first certificate in the chain becomes the context's own; those after it are sent along as
// its chain. SSL_CTX_use_certificate takes a reference of its own, while SSL_CTX_add0_chain_cert
// takes over the caller's, so the pointer is released only once that call has succeeded.
void loadIdentity(SSL_CTX *context, const TlsIdentity &identity) {
  bool leaf = true;
  const bool chainLoaded = forEachCertificate(identity.chain, [&](common::X509Ptr certificate) {
    if (std::exchange(leaf, false)) return SSL_CTX_use_certificate(context, certificate.get()) == 1;
    if (SSL_CTX_add0_chain_cert(context, certificate.get()) != 1) return false;
    certificate.release();
    return true;
  });
  const common::BioPtr keyBio(BIO_new_mem_buf(identity.key.data(), static_cast<int>(identity.key.size())));
  const common::PkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!chainLoaded || !key || SSL_CTX_use_PrivateKey(context, key.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1)
    fail("cannot load the certificate " + identity.source);
}

namespace {

// No default authorities are loaded here, so identity.trusted alone supplies them; a text without
// any certificate throws.
void trustOnly(SSL_CTX *context, const TlsIdentity &identity, int mode) {
  X509_STORE *store = SSL_CTX_get_cert_store(context);
  if (!forEachCertificate(identity.trusted, [store](common::X509Ptr certificate) {
        return X509_STORE_add_cert(store, certificate.get()) == 1;
      }))
    fail("cannot load the authorities that " + identity.source + " trusts");
  SSL_CTX_set_verify(context, mode, nullptr);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return text;
}

// Connections waiting to be accepted: a burst of thousands of clients at
// once waits here (the kernel caps it at net.core.somaxconn).
constexpr int kBacklog = 4096;

// Without TCP_NODELAY a small write can be held back until earlier data is acknowledged. The
// result is ignored: a failure costs delay, not correctness.
void sendSmallWritesAtOnce(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct AddrInfoFree {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// The numeric address and port that the listener's socket is bound to.
bool describeBound(Listener &listener) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getsockname(listener.fd.get(), reinterpret_cast<sockaddr *>(&bound), &length) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr *>(&bound), length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return false;
  listener.port = std::stoi(port);
  listener.address = common::endpointText({host, port, true});
  return true;
}

}  // namespace

// Tries the resolved addresses in order and keeps the first that can be bound, listened on and
// described; throws when none can.
Listener listenOn(const common::Endpoint &where) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (where.hostIsAddress ? AI_NUMERICHOST : 0);
  addrinfo *found = nullptr;
  if (int rc = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found))
    throw std::runtime_error("cannot listen on " + common::endpointText(where) + ": " + gai_strerror(rc));
  const std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  std::string lastError = "no address";
  for (const addrinfo *a = addresses.get(); a; a = a->ai_next) {
    Listener listener{common::SocketFd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol)), 0, ""};
    const int on = 1;
    setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener.fd.get() >= 0 && bind(listener.fd.get(), a->ai_addr, a->ai_addrlen) == 0 &&
        listen(listener.fd.get(), kBacklog) == 0 && describeBound(listener))
      return listener;
    lastError = std::strerror(errno);
  }
  throw std::runtime_error("cannot listen on " + common::endpointText(where) + ": " + lastError);
}

Listener listenOnLoopback(int port) { return listenOn({"127.0.0.1", std::to_string(port), true}); }

// OPENSSL_cleanse is not optimized away, as a plain memset just before release can be. An empty
// key is fine: key[0] is then the terminator and the length 0.
TlsIdentity::~TlsIdentity() { OPENSSL_cleanse(&key[0], key.size()); }

// Fills the caller's object, so if reading the trusted file throws, the key already read is still
// wiped by the identity's destructor.
void readIdentity(const std::string &chainFile, const std::string &keyFile, const std::string &trustedFile,
                  TlsIdentity &identity) {
  identity.source = chainFile;
  identity.chain = readFile(chainFile);
  identity.key = readFile(keyFile);
  if (!trustedFile.empty()) identity.trusted = readFile(trustedFile);
}

common::SslCtxPtr serverContext(const TlsIdentity &identity) {
  common::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) fail("cannot set up TLS");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  loadIdentity(context.get(), identity);
  // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag ends
  // that handshake. With no authorities given, clients are not asked for one.
  if (!identity.trusted.empty())
    trustOnly(context.get(), identity, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  return context;
}

common::SslCtxPtr serverContext(const std::string &certFile, const std::string &keyFile,
                                const std::string &clientCaFile) {
  TlsIdentity identity;
  readIdentity(certFile, keyFile, clientCaFile, identity);
  return serverContext(identity);
}

common::SslCtxPtr linkClientContext(const TlsIdentity &identity) {
  common::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) fail("cannot set up TLS");
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  loadIdentity(context.get(), identity);
  trustOnly(context.get(), identity, SSL_VERIFY_PEER);
  return context;
}

std::unique_ptr<TlsPeer> TlsPeer::accept(SSL_CTX *context, int listener, int handshakeSeconds) {
  common::SocketFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (connection.get() < 0) throw std::runtime_error(std::string("cannot accept: ") + std::strerror(errno));
  std::unique_ptr<TlsPeer> peer = serverSide(context, std::move(connection));
  peer->handshakeAsServer(handshakeSeconds);
  return peer;
}

std::unique_ptr<TlsPeer> TlsPeer::serverSide(SSL_CTX *context, common::SocketFd connection) {
  // complete relies on SSL calls returning WANT_READ or WANT_WRITE instead of blocking, so the
  // socket is made non-blocking whatever its state on arrival. The handshake is left to the
  // caller.
  fcntl(connection.get(), F_SETFL, fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
  sendSmallWritesAtOnce(connection.get());
  common::SslPtr ssl(SSL_new(context));
  if (!ssl || SSL_set_fd(ssl.get(), connection.get()) != 1) fail("cannot set up TLS");
  return std::unique_ptr<TlsPeer>(new TlsPeer(std::move(connection), std::move(ssl)));
}

// Takes over a finished handshake and sets no socket option: the connection must already be
// non-blocking for deadlines to hold.
std::unique_ptr<TlsPeer> TlsPeer::handshaken(common::SocketFd connection, common::SslPtr ssl) {
  return std::unique_ptr<TlsPeer>(new TlsPeer(std::move(connection), std::move(ssl)));
}

void TlsPeer::handshakeAsServer(int handshakeSeconds) {
  armDeadline(handshakeSeconds);
  int result = 0;
  // complete returning true says that the call ended, not that it succeeded, so result is checked
  // too. failure() is empty when OpenSSL itself refused, and its error queue then gives the
  // reason.
  if (!complete([this] { return SSL_accept(ssl_.get()); }, result) || result != 1)
    throw std::runtime_error("TLS handshake failed: " +
                             (failure().empty() ? common::takeOpenSslErrors("unknown error") : failure()));
  armDeadline(0);
}

std::unique_ptr<TlsPeer> TlsPeer::connect(SSL_CTX *context, const common::Endpoint &peer, int handshakeSeconds,
                                          const std::string &peerName) {
  const std::string named = peerName + " " + common::endpointText(peer);
  common::SocketFd connection;
  common::SslPtr ssl(SSL_new(context));
  if (!ssl) fail("cannot set up TLS for " + named);
  try {
    connection = common::connectTcp(peer, handshakeSeconds, peerName);
    // Set before SSL_connect, because the certificate is verified during the handshake.
    common::requirePeerIdentity(ssl.get(), peer);
  } catch (const common::ClientError &error) {
    throw std::runtime_error(error.what());
  }
  common::setSocketDeadline(connection.get(), 0);
  sendSmallWritesAtOnce(connection.get());
  fcntl(connection.get(), F_SETFL, fcntl(connection.get(), F_GETFL) | O_NONBLOCK);
  if (SSL_set_fd(ssl.get(), connection.get()) != 1) fail("cannot set up TLS for " + named);
  SSL *handshaking = ssl.get();
  std::unique_ptr<TlsPeer> linked(new TlsPeer(std::move(connection), std::move(ssl)));
  linked->armDeadline(handshakeSeconds);
  int result = 0;
  if (!linked->complete([handshaking] { return SSL_connect(handshaking); }, result) || result != 1) {
    // A certificate that fails verification is named first, as the most exact reason; a timeout or
    // cancellation comes next, then OpenSSL's own error.
    const long verdict = SSL_get_verify_result(handshaking);
    const std::string why = verdict != X509_V_OK ? std::string("its certificate does not verify: ") +
                                                       X509_verify_cert_error_string(verdict)
                            : !linked->failure().empty() ? linked->failure()
                                                         : common::takeOpenSslErrors("it closed the connection");
    throw std::runtime_error("TLS handshake with " + named + " failed: " + why);
  }
  linked->armDeadline(0);
  return linked;
}

std::string TlsPeer::failure() const {
  const std::lock_guard<std::mutex> lock(sslInUse_);
  return failure_;
}

// Must not be called with sslInUse_ held, as std::mutex is not recursive; complete therefore calls
// it outside its locked block.
void TlsPeer::setFailure(const std::string &why) {
  const std::lock_guard<std::mutex> lock(sslInUse_);
  failure_ = why;
}

// A last close_notify, without waiting for the socket.
TlsPeer::~TlsPeer() { SSL_shutdown(ssl_.get()); }

// The deadline is a point in time shared by the operations that follow, not a limit on each: after
// 10 seconds are armed, waits of 4 and 5 leave 1. Zero removes it.
void TlsPeer::armDeadline(int seconds) {
  if (seconds > 0) deadline_ = Clock::now() + std::chrono::seconds(seconds);
  else deadline_.reset();
}

// Wakes a wait on the socket; the operation under way then fails.
void TlsPeer::cancel() {
  // The flag goes first: complete, once woken by the shutdown, finds it set and reports the
  // cancellation rather than a closed connection.
  cancelled_ = true;
  shutdown(socket_.get(), SHUT_RDWR);
}

bool TlsPeer::complete(const std::function<int()> &operation, int &result) {
  for (;;) {
    if (cancelled_) {
      setFailure("the server closed the connection");
      return false;
    }
    int error;
    {
      const std::lock_guard<std::mutex> lock(sslInUse_);
      // SSL_get_error also looks at this thread's error queue, so an old entry could turn a plain
      // wait into a failure.
      ERR_clear_error();
      result = operation();
      error = SSL_get_error(ssl_.get(), result);
    }
    // Success and fatal errors both return true; the caller tells them apart by result.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return true;
    if (deadline_ && Clock::now() >= *deadline_) {
      setFailure("the peer took too long");
      return false;
    }
    // The direction comes from the error, not the operation: SSL_read may have to write, and
    // SSL_write to read.
    if (!awaitSocket(socket_.get(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
      setFailure(std::string("cannot wait for the peer: ") + std::strerror(errno));
      return false;
    }
  }
}

size_t TlsPeer::readSome(uint8_t *out, size_t capacity) {
  const int wanted = static_cast<int>(std::min<size_t>(capacity, INT_MAX));
  int got = 0;
  if (!complete([&] { return SSL_read(ssl_.get(), out, wanted); }, got)) return 0;
  if (got > 0) return static_cast<size_t>(got) + readArrived(out + got, capacity - static_cast<size_t>(got));
  setFailure(common::takeOpenSslErrors("the peer closed the connection"));
  return 0;
}

// Reads, without waiting, what has arrived after the first record: so the
// messages a peer sent together are read together. A failure is left for
// the next read to meet.
size_t TlsPeer::readArrived(uint8_t *out, size_t capacity) {
  // The lock can be held for the whole loop because the socket is non-blocking and no call waits.
  const std::lock_guard<std::mutex> lock(sslInUse_);
  size_t taken = 0;
  while (taken < capacity) {
    ERR_clear_error();
    const int got = SSL_read(ssl_.get(), out + taken, static_cast<int>(std::min<size_t>(capacity - taken, INT_MAX)));
    if (got <= 0) break;
    taken += static_cast<size_t>(got);
  }
  ERR_clear_error();
  return taken;
}

void TlsPeer::writeAll(const uint8_t *data, size_t n) {
  while (n > 0) {
    // SSL_write takes an int, so larger data goes in chunks. data and chunk stay unchanged until
    // complete returns, as OpenSSL requires a write that had to wait to be repeated with the same
    // arguments.
    const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    int sent = 0;
    if (!complete([&] { return SSL_write(ssl_.get(), data, chunk); }, sent))
      throw std::runtime_error("write failed: " + failure());
    if (sent <= 0) throw std::runtime_error("write failed: " + common::takeOpenSslErrors("connection closed"));
    data += sent;
    n -= static_cast<size_t>(sent);
  }
}

std::string TlsPeer::serverName() const {
  // OpenSSL returns null when the client named no host; the name is copied, as the SSL object owns
  // it.
  const char *name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

}  // namespace posting::server
