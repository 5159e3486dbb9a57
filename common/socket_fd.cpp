/*
 * Closes, moves and releases a descriptor.
 */
#include "socket_fd.h"

#include <unistd.h>

namespace posting::common {

SocketFd &SocketFd::operator=(SocketFd &&other) noexcept {
  // Without this test a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

SocketFd::~SocketFd() {
  if (fd_ >= 0) close(fd_);
}

int SocketFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace posting::common
