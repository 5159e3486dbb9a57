// Connections to a leader's client port as anyone who can reach it could
// open them, for the admission benchmark (scripts/admission_figures): some
// that reset at once, some that never say anything and stay open until the
// program ends. Prints one line once they are made: how many of each, and
// how many could not be made.
//
//   connection_flood --to HOST:PORT --resets N --silent M --hold SECONDS
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "posting/common/endpoint.h"
#include "posting/common/socket_fd.h"

using namespace posting;
using namespace posting::tools;

namespace {

struct FloodOptions {
  common::Endpoint to{"127.0.0.1", "4441", true};
  int resets = 0;
  int silent = 0;
  int holdSeconds = 10;
};

// A TCP connection to the endpoint's first address; closed (-1) when none
// can be made.
common::SocketFd connectTo(const addrinfo &address) {
  common::SocketFd socketFd(socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  if (socketFd.get() >= 0 && connect(socketFd.get(), address.ai_addr, address.ai_addrlen) != 0)
    return common::SocketFd();
  return socketFd;
}

FloodOptions parse(int argc, char **argv) {
  FloodOptions o;
  CLI::App app("Opens connections to a leader's client port that reset at once or stay silent.", "connection_flood");
  options::configure(app);
  app.add_option_function<std::string>(
         "--to", [&o](const std::string &text) { o.to = common::endpointFromText(text, 1); }, "the leader's host:port")
      ->required()
      ->check(options::endpoint(1));
  app.add_option("--resets", o.resets, "connections that reset as soon as they are made")->check(options::atLeast(0));
  app.add_option("--silent", o.silent, "connections that never say anything")->check(options::atLeast(0));
  app.add_option("--hold", o.holdSeconds, "how long the silent connections stay open")->check(options::atLeast(0));
  options::parseOrExit(app, argc, argv);
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  const FloodOptions o = parse(argc, argv);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(o.to.host.c_str(), o.to.port.c_str(), &hints, &found) != 0 || !found) {
    std::fprintf(stderr, "connection_flood: cannot resolve %s\n", common::endpointText(o.to).c_str());
    return 2;
  }
  int failed = 0;
  std::vector<common::SocketFd> silent;
  // Silent ones first, interleaved with the resets, so that they are in
  // flight while the resets come.
  for (int i = 0; i < o.resets || static_cast<int>(silent.size()) < o.silent; ++i) {
    if (static_cast<int>(silent.size()) < o.silent) {
      silent.push_back(connectTo(*found));
      failed += silent.back().get() < 0;
    }
    if (i >= o.resets) continue;
    const common::SocketFd resetting = connectTo(*found);
    failed += resetting.get() < 0;
    const linger reset{1, 0};
    setsockopt(resetting.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  freeaddrinfo(found);
  std::printf("flooded: %d reset, %d silent, %d not made\n", o.resets, o.silent, failed);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
  return 0;
}
