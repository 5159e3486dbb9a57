#include "handshake_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "posting/common/client_error.h"
#include "posting/common/openssl_ptr.h"
#include "posting/records/keystream.h"
#include "tls_peer.h"

namespace posting::server {

namespace {

constexpr int kWaitMs = 20;          // how often run() asks goOn and expires handshakes
constexpr int kEventsPerWait = 256;
constexpr int kAcceptsPerWake = 64;  // then the connections under way get their turn
constexpr size_t kReadChunk = 16384;

common::SocketFd spareDescriptor() { return common::SocketFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Reads exact counts from a TLS connection without waiting: what has
// arrived stays in buffer, a parse starts again from its first byte each
// time, and never reads beyond what it asks for (the rest stays in the TLS
// connection). A read that finds too few bytes fails with sslError() set.
class ArrivedBytes : public records::ByteReader {
 public:
  ArrivedBytes(SSL *ssl, common::Bytes &buffer) : ssl_(ssl), buffer_(buffer) {}

  bool readExact(uint8_t *out, size_t n) override {
    while (buffer_.size() - at_ < n)
      if (!pull(n - (buffer_.size() - at_))) return false;
    std::copy_n(buffer_.begin() + static_cast<long>(at_), n, out);
    at_ += n;
    return true;
  }
  // SSL_ERROR_WANT_READ while more may come; SSL_ERROR_NONE when no read failed.
  int sslError() const { return sslError_; }

 private:
  bool pull(size_t wanted) {
    const size_t had = buffer_.size();
    const int ask = static_cast<int>(std::min(wanted, kReadChunk));
    buffer_.resize(had + static_cast<size_t>(ask));
    ERR_clear_error();
    const int got = SSL_read(ssl_, buffer_.data() + had, ask);
    buffer_.resize(had + static_cast<size_t>(std::max(got, 0)));
    if (got > 0) return true;
    sslError_ = SSL_get_error(ssl_, got);
    return false;
  }

  SSL *ssl_;
  common::Bytes &buffer_;
  size_t at_ = 0;
  int sslError_ = SSL_ERROR_NONE;
};

bool wantsSocket(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }

}  // namespace

struct HandshakeLoop::Connection {
  enum class Step { kTls, kGreeting, kKeyStream };

  common::SocketFd socket;  // declared first: it must outlive ssl
  common::SslPtr ssl;
  Clock::time_point deadline;
  Step step = Step::kTls;
  uint32_t id = 0;        // from the end of its TLS handshake
  std::vector<common::Bytes> out;  // the greeting's messages,
  size_t sending = 0;                // of which this one goes out,
  size_t sent = 0;                   // this much of it so far
  common::Bytes in;     // the key stream so far
  std::list<Connection>::iterator self;
};

HandshakeLoop::HandshakeLoop(Leader &leader, SSL_CTX *context, int listener, HandshakeLimits limits,
                             const ConnectionSeam &seam, RefusedConnections &refused)
    : leader_(leader),
      context_(context),
      listener_(listener),
      limits_(limits),
      seam_(seam),
      refused_(refused),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      spare_(spareDescriptor()) {
  if (epoll_.get() < 0) throw std::runtime_error(std::string("cannot wait for connections: ") + std::strerror(errno));
}

// Why a connection cut off in its handshake fails, as its report says.
std::string HandshakeLoop::cutOffReason(const Connection &c, const char *failure) {
  if (c.step == Connection::Step::kTls) return std::string("TLS handshake failed: ") + failure;
  if (c.step == Connection::Step::kGreeting) return std::string("write failed: ") + failure;
  records::BufferReader soFar(c.in);
  records::RsaPublicKey key;
  std::string why;
  records::readKeyStream(soFar, key, why);
  return Leader::unreadableKeyStream(why, failure);
}

HandshakeLoop::~HandshakeLoop() {
  while (!connections_.empty()) {
    Connection &c = connections_.front();
    fail(c, cutOffReason(c, "the server closed the connection"));
  }
}

void HandshakeLoop::run(const std::function<bool()> &goOn) {
  epoll_event events[kEventsPerWait];
  while (goOn()) {
    listen(connections_.size() < limits_.inFlight);
    const int ready = epoll_wait(epoll_.get(), events, kEventsPerWait, kWaitMs);
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == nullptr) acceptSome();
      else advance(*static_cast<Connection *>(events[i].data.ptr));
    }
    expire();
  }
}

// Waits for the listener only while fewer handshakes than the limit are in
// flight; the other connections wait in its backlog.
void HandshakeLoop::listen(bool on) {
  if (on == listening_) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.ptr = nullptr;
  if (epoll_ctl(epoll_.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_, &event) == 0) listening_ = on;
}

void HandshakeLoop::acceptSome() {
  for (int i = 0; i < kAcceptsPerWake && connections_.size() < limits_.inFlight; ++i) {
    common::SocketFd socket(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (socket.get() >= 0) {
      refused_.burst = false;
      leader_.countConnection();
      start(std::move(socket));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO) {
      refuseOne(errno);
      return;
    }
  }
}

// Counts a connection refused for want of resources, with one report line
// per burst of them. At the descriptor limit the spare descriptor makes
// room to accept the connection and close it, which refuses it instead of
// leaving it to wait; short of memory the loop pauses.
void HandshakeLoop::refuseOne(int error) {
  const uint64_t refused = ++refused_.count;
  if (!refused_.burst.exchange(true))
    leader_.report(std::string("new connections are refused: ") + std::strerror(error) + " (" +
                   std::to_string(refused) + " so far)");
  if ((error == EMFILE || error == ENFILE) && spare_.get() >= 0) {
    spare_ = common::SocketFd();
    close(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  } else if (error != EMFILE && error != ENFILE) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
  }
  if (spare_.get() < 0) spare_ = spareDescriptor();
}

void HandshakeLoop::start(common::SocketFd socket) {
  const int on = 1;
  setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  try {
    common::SslPtr ssl(SSL_new(context_));
    if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
      ERR_clear_error();
      return refuseOne(ENOMEM);
    }
    // An idle connection holds no TLS buffers: thousands wait between rounds.
    SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    connections_.emplace_back();
    Connection &c = connections_.back();
    c.self = std::prev(connections_.end());
    c.deadline = limits_.seconds > 0 ? Clock::now() + std::chrono::seconds(limits_.seconds) : Clock::time_point::max();
    c.socket = std::move(socket);
    c.ssl = std::move(ssl);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &c;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c.socket.get(), &event) != 0) {
      const int error = errno;
      connections_.erase(c.self);
      refuseOne(error);
    }
  } catch (const std::bad_alloc &) {
    refuseOne(ENOMEM);
  }
}

// Takes the connection's handshake as far as its socket allows: each step
// returns true once it is done, false while it waits or once it failed
// (the connection is gone then).
void HandshakeLoop::advance(Connection &c) {
  if (c.step == Connection::Step::kTls && !shakeHands(c)) return;
  if (c.step == Connection::Step::kGreeting && !sendGreeting(c)) return;
  if (readKeyStream(c)) handOver(c);
}

bool HandshakeLoop::shakeHands(Connection &c) {
  ERR_clear_error();
  const int result = SSL_accept(c.ssl.get());
  if (result == 1) {
    c.step = Connection::Step::kGreeting;
    c.id = leader_.newClientId();
    c.out = leader_.greeting();
    return true;
  }
  const int error = SSL_get_error(c.ssl.get(), result);
  if (wantsSocket(error)) waitFor(c, error);
  else fail(c, "TLS handshake failed: " + common::takeOpenSslErrors("unknown error"));
  return false;
}

bool HandshakeLoop::sendGreeting(Connection &c) {
  while (c.sending < c.out.size()) {
    const common::Bytes &message = c.out[c.sending];
    ERR_clear_error();
    const int sent = SSL_write(c.ssl.get(), message.data() + c.sent, static_cast<int>(message.size() - c.sent));
    if (sent > 0) {
      c.sent += static_cast<size_t>(sent);
      if (c.sent == message.size()) {
        ++c.sending;
        c.sent = 0;
      }
      continue;
    }
    const int error = SSL_get_error(c.ssl.get(), sent);
    if (wantsSocket(error)) waitFor(c, error);
    else fail(c, "write failed: " + common::takeOpenSslErrors("connection closed"));
    return false;
  }
  c.step = Connection::Step::kKeyStream;
  std::vector<common::Bytes>().swap(c.out);
  return true;
}

bool HandshakeLoop::readKeyStream(Connection &c) {
  ArrivedBytes arrived(c.ssl.get(), c.in);
  records::RsaPublicKey key;
  std::string why;
  if (records::readKeyStream(arrived, key, why) == records::StreamStatus::Ok) return true;
  const int error = arrived.sslError();
  if (wantsSocket(error)) waitFor(c, error);
  else
    fail(c, Leader::unreadableKeyStream(
                why, error == SSL_ERROR_NONE ? "" : common::takeOpenSslErrors("the peer closed the connection")));
  return false;
}

void HandshakeLoop::waitFor(Connection &c, int sslError) {
  epoll_event event{};
  event.events = sslError == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN;
  event.data.ptr = &c;
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.socket.get(), &event);
}

// The connection leaves the loop for the leader, which serves it from now on.
void HandshakeLoop::handOver(Connection &c) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.socket.get(), nullptr);
  const uint32_t id = c.id;
  std::unique_ptr<PeerConnection> peer = TlsPeer::handshaken(std::move(c.socket), std::move(c.ssl));
  connections_.erase(c.self);
  leader_.join(id, seam_ ? seam_(id, std::move(peer)) : std::move(peer));
}

// Reports the connection's failure and closes it: before its TLS handshake
// ended it was refused; after, the client (numbered then) is dropped.
void HandshakeLoop::fail(Connection &c, const std::string &why) {
  leader_.report(c.step == Connection::Step::kTls ? "a client was refused: " + why
                                                  : "client " + std::to_string(c.id) + " dropped: " + why);
  connections_.erase(c.self);
}

void HandshakeLoop::expire() {
  const Clock::time_point now = Clock::now();
  while (!connections_.empty() && connections_.front().deadline <= now) {
    Connection &c = connections_.front();
    fail(c, cutOffReason(c, "the peer took too long"));
  }
}

}  // namespace posting::server
