#include "line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_error.h"

namespace client {

void ReadyFdLines::takeReadyBytes() {
  while (!ended_) {
    pollfd input = {inputFd_, POLLIN, 0};
    const int ready = poll(&input, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw ClientError(std::string("cannot read the input: ") + std::strerror(errno));
    if (ready == 0) return;
    char buffer[4096];
    const ssize_t got = read(inputFd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) ended_ = true;
    else pending_.append(buffer, static_cast<size_t>(got));
  }
}

bool ReadyFdLines::nextLine(std::string &line) {
  if (pending_.find('\n') == std::string::npos) takeReadyBytes();
  const size_t newline = pending_.find('\n');
  if (newline != std::string::npos) {
    line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    return true;
  }
  if (!ended_ || pending_.empty()) return false;
  line.swap(pending_);
  pending_.clear();
  return true;
}

bool ReadyFdLines::ended() {
  takeReadyBytes();
  return ended_ && pending_.empty();
}

}  // namespace client
