#include "leader_acceptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cut_off_set.h"
#include "ending_threads.h"
#include "posting/common/socket_fd.h"
#include "tls_peer.h"

namespace posting::server {

namespace {

// The connections' threads, each through its handshake and link; the
// handshakes under way, which the end cuts off.
class LinkThreads {
 public:
  LinkThreads(LeaderLinks &links, SSL_CTX *context, int seconds) : links_(links), context_(context), seconds_(seconds) {}
  ~LinkThreads() { close(); }

  // Starts the connection's thread; false when kMaxLeaderHandshakes are
  // under way (the connection is then closed).
  bool start(common::SocketFd connection) {
    if (handshakes_ >= kMaxLeaderHandshakes) return false;
    ++handshakes_;
    threads_.start([this, fd = connection.release()] { run(common::SocketFd(fd)); });
    return true;
  }

  // Cuts off every handshake and link, and waits for their threads.
  void close() {
    handshaking_.close();
    links_.close();
    threads_.joinAll();
  }

 private:
  void run(common::SocketFd connection) {
    std::unique_ptr<TlsPeer> peer;
    std::string refusal;
    try {
      peer = TlsPeer::serverSide(context_, std::move(connection));
      if (handshaking_.hold(peer.get())) peer->handshakeAsServer(seconds_);
      else refusal = "the follower is ending";
    } catch (const std::exception &error) {
      refusal = error.what();
    }
    handshaking_.release(peer.get());
    --handshakes_;
    if (!refusal.empty()) return links_.report("a leader was refused: " + refusal);
    links_.serve(std::move(peer));
  }

  LeaderLinks &links_;
  SSL_CTX *context_;
  int seconds_;
  CutOffSet handshaking_;
  std::atomic<size_t> handshakes_{0};  // under way
  EndingThreads threads_;
};

// Whether fd has ended: it is readable and reads nothing, or fails.
bool ended(int fd) {
  char discarded[256];
  const ssize_t got = read(fd, discarded, sizeof discarded);
  return got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace

void acceptLeaders(LeaderLinks &links, SSL_CTX *context, int listener, int handshakeSeconds, int endFd) {
  LinkThreads threads(links, context, handshakeSeconds);
  bool refusing = false;
  for (;;) {
    pollfd waiting[2] = {{listener, POLLIN, 0}, {endFd, POLLIN, 0}};
    if (poll(waiting, endFd >= 0 ? 2 : 1, -1) < 0) continue;
    if (endFd >= 0 && waiting[1].revents != 0 && ended(endFd)) break;
    if (!(waiting[0].revents & POLLIN)) continue;
    common::SocketFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the descriptor limit, most likely
      continue;
    }
    const bool started = threads.start(std::move(connection));
    if (!started && !refusing)
      links.report("new connections are refused: " + std::to_string(kMaxLeaderHandshakes) +
                   " handshakes are under way");
    refusing = !started;
  }
  threads.close();
}

}  // namespace posting::server
