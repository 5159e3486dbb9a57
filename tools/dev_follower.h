// The follower that the development leader starts when it is given none to
// link to: posting_follower from the leader's own folder (or an MPI job of
// it), listening on a free port of 127.0.0.1. The leader hands it its link
// identity over the pipe that is its standard input and keeps that pipe
// open while it runs: the follower ends when the pipe does, so also when
// the leader is killed. Its standard output comes back through a pipe and
// is relayed line by line, where "listening HOST:PORT" tells the leader
// where to dial.
#ifndef TOOLS_DEV_FOLLOWER_H
#define TOOLS_DEV_FOLLOWER_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "posting/common/endpoint.h"
#include "posting/server/tls_peer.h"
#include "posting_leader_options.h"

namespace posting::tools {

class DevFollower {
 public:
  using Report = std::function<void(const std::string &)>;

  // Starts the follower with the session's settings; started reports its
  // process id (for the leader's signal handler, 0 once it has ended).
  // Throws std::runtime_error when it cannot be started.
  DevFollower(const LeaderOptions &o, Report report, std::function<void(pid_t)> started);
  // Ends the follower (its standard input closes) and waits for it.
  ~DevFollower();
  DevFollower(const DevFollower &) = delete;
  DevFollower &operator=(const DevFollower &) = delete;

  // Hands the follower its link identity. Throws std::runtime_error.
  void handIdentity(const server::TlsIdentity &identity);
  // Where it listens, once it says so. Throws std::runtime_error when it
  // ends first.
  common::Endpoint listening();
  // Closes its standard input, which ends it, and waits for it; its exit
  // status.
  int finish();

 private:
  void relay(int fd);
  void closeInput();

  Report report_;
  std::function<void(pid_t)> started_;
  pid_t pid_ = -1;
  bool mpiJob_ = false;
  int input_ = -1;  // the write end of its standard input
  std::thread relay_;
  std::mutex mutex_;
  std::condition_variable said_;
  std::optional<std::string> listening_;
  bool outputEnded_ = false;
};

}  // namespace posting::tools

#endif
