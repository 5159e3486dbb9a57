// Ownership of a descriptor (a socket's, or a file's or folder's), for the
// client and the servers.
#ifndef COMMON_SOCKET_FD_H
#define COMMON_SOCKET_FD_H

namespace posting::common {

// Owns a descriptor and closes it when destroyed; -1 owns nothing.
class SocketFd {
 public:
  explicit SocketFd(int fd = -1) : fd_(fd) {}
  SocketFd(SocketFd &&other) noexcept : fd_(other.release()) {}
  SocketFd &operator=(SocketFd &&other) noexcept;
  SocketFd(const SocketFd &) = delete;
  SocketFd &operator=(const SocketFd &) = delete;
  ~SocketFd();
  int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  int release();

 private:
  int fd_;
};

}  // namespace posting::common

#endif
