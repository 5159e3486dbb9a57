#include "admission.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cut_off_set.h"
#include "ending_threads.h"
#include "socket_fd.h"
#include "tls_peer.h"

namespace devserver {

namespace {

constexpr int kPollMs = 20;

// The connections in their TLS handshake, which the end of admission cuts
// off, and the threads that run them (each joined once it is done, so that a
// service that goes on keeps only those under way).
class Handshakes {
 public:
  Handshakes(Leader &leader, SSL_CTX *context, int seconds, const ConnectionSeam &seam)
      : leader_(leader), context_(context), seconds_(seconds), seam_(seam) {}
  ~Handshakes() { close(); }

  void start(client::SocketFd connection) {
    threads_.start([this, fd = connection.release()] { run(client::SocketFd(fd)); });
  }

  // Cuts off every handshake under way, and waits for their threads.
  void close() {
    handshaking_.close();
    leader_.closeAdmission();
    threads_.joinAll();
  }

 private:
  void run(client::SocketFd connection) {
    std::unique_ptr<TlsPeer> peer;
    try {
      peer = TlsPeer::serverSide(context_, std::move(connection));
      if (!handshaking_.hold(peer.get())) return;
      peer->handshakeAsServer(seconds_);
      handshaking_.release(peer.get());
    } catch (const std::exception &error) {
      if (peer) handshaking_.release(peer.get());
      leader_.report(std::string("a client was refused: ") + error.what());
      return;
    }
    const uint32_t id = leader_.newClientId();
    leader_.admit(id, seam_ ? seam_(id, std::move(peer)) : std::move(peer));
  }

  Leader &leader_;
  SSL_CTX *context_;
  int seconds_;
  const ConnectionSeam &seam_;
  CutOffSet handshaking_;
  EndingThreads threads_;
};

client::SocketFd spareDescriptor() { return client::SocketFd(open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// Accepts connections on listener, each handshake on a thread of its own,
// while goOn() holds; then closes admission and cuts off the handshakes
// still under way. At the descriptor limit new connections are refused.
void acceptWhile(Leader &leader, SSL_CTX *context, int listener, int handshakeSeconds, const ConnectionSeam &seam,
                 const std::function<bool()> &goOn) {
  Handshakes handshakes(leader, context, handshakeSeconds, seam);
  // A descriptor held back for the limit: closed, it makes room to accept
  // a connection and close it, which refuses it instead of leaving it to
  // wait.
  client::SocketFd spare = spareDescriptor();
  bool refusing = false;
  while (goOn()) {
    pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, kPollMs) <= 0) continue;
    client::SocketFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() >= 0) {
      refusing = false;
      handshakes.start(std::move(connection));
      continue;
    }
    if (errno != EMFILE && errno != ENFILE) continue;
    if (!refusing) leader.report(std::string("new connections are refused: ") + std::strerror(errno));
    refusing = true;
    if (spare.get() < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    } else {
      spare = client::SocketFd();
      close(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    spare = spareDescriptor();
  }
  handshakes.close();
}

}  // namespace

long raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

size_t admitClients(Leader &leader, SSL_CTX *context, int listener, size_t clients, int handshakeSeconds,
                    std::chrono::steady_clock::time_point end, const ConnectionSeam &seam) {
  acceptWhile(leader, context, listener, handshakeSeconds, seam,
              [&] { return leader.clientCount() < clients && std::chrono::steady_clock::now() < end; });
  return leader.clientCount();
}

void admitWhileOpen(Leader &leader, SSL_CTX *context, int listener, int handshakeSeconds, const ConnectionSeam &seam) {
  acceptWhile(leader, context, listener, handshakeSeconds, seam, [&] { return leader.admissionOpen(); });
}

}  // namespace devserver
