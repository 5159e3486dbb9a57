#include "admission.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace posting::server {

namespace {

// Event loops per listener: TLS handshakes take a millisecond or so of
// work each, which a burst of thousands of clients spreads over them.
constexpr size_t kLoops = 4;

// Runs the handshake loops on the listener while goOn() holds, the first
// on the calling thread; then closes admission and the handshakes still
// under way.
void acceptWhile(Leader &leader, SSL_CTX *context, int listener, HandshakeLimits limits, const ConnectionSeam &seam,
                 const std::function<bool()> &goOn) {
  // The loops share it: one that finds no connection left must not wait.
  fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
  RefusedConnections refused;
  const size_t loops = std::clamp<size_t>(limits.inFlight, 1, kLoops);
  const HandshakeLimits each{limits.seconds, std::max<size_t>(limits.inFlight / loops, 1)};
  {
    std::vector<std::unique_ptr<HandshakeLoop>> made;
    for (size_t i = 0; i < loops; ++i)
      made.push_back(std::make_unique<HandshakeLoop>(leader, context, listener, each, seam, refused));
    std::vector<std::thread> others;
    for (size_t i = 1; i < loops; ++i) others.emplace_back([&, i] { made[i]->run(goOn); });
    made[0]->run(goOn);
    for (std::thread &other : others) other.join();
  }
  leader.closeAdmission();
  if (refused.count > 0)
    leader.report("admission refused " + std::to_string(refused.count.load()) +
                  " connections for want of resources");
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
  // -1 stands for no limit as well as for a limit that could not be read.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

size_t admitClients(Leader &leader, SSL_CTX *context, int listener, size_t clients, HandshakeLimits limits,
                    std::chrono::steady_clock::time_point end, const ConnectionSeam &seam) {
  acceptWhile(leader, context, listener, limits, seam,
              [&] { return leader.clientCount() < clients && std::chrono::steady_clock::now() < end; });
  return leader.clientCount();
}

void admitWhileOpen(Leader &leader, SSL_CTX *context, int listener, HandshakeLimits limits, const ConnectionSeam &seam) {
  acceptWhile(leader, context, listener, limits, seam, [&] { return leader.admissionOpen(); });
}

}  // namespace posting::server
