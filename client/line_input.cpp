#include "line_input.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_error.h"

namespace client {

void WatchedFdLines::awaitInput() const {
  for (;;) {
    pollfd watched[2] = {{inputFd_, POLLIN, 0}, {leaderFd_, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw ClientError(std::string("cannot wait for input: ") + std::strerror(errno));
    }
    if (watched[0].revents) return;
    // Bytes (a TLS close_notify, or anything else), the end of the stream
    // or an error: in each case the session is over.
    uint8_t byte;
    const ssize_t peeked = recv(leaderFd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      throw ClientError("the leader ended the session while the client waited for its input");
  }
}

bool WatchedFdLines::nextLine(std::string &line) {
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    if (ended_) {
      if (pending_.empty()) return false;
      line.swap(pending_);
      pending_.clear();
      return true;
    }
    awaitInput();
    char buffer[4096];
    const ssize_t got = read(inputFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ended_ = true;
    else pending_.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace client
