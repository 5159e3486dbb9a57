#include "state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace devserver {

namespace {

// What keeps st from being private to this process's user ("" when
// nothing does): a folder or file of another user, or open to others.
std::string exposure(const struct stat &st) {
  if (st.st_uid != geteuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("is open to others (mode ") + mode + ")";
  }
  return "";
}

// Closes the descriptor when it goes out of scope.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, const std::string &text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t wrote = write(fd, text.data() + at, text.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    at += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

StateFolder::StateFolder(const std::string &path) : path_(path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  fd_ = open(path.c_str(), kFlags);
  if (fd_ < 0 && errno == ENOENT && mkdir(path.c_str(), 0700) == 0) fd_ = open(path.c_str(), kFlags);
  if (fd_ < 0) {
    const std::string why = std::string("cannot be opened: ") + std::strerror(errno);
    struct stat st {};
    const bool found = lstat(path.c_str(), &st) == 0;
    throw std::runtime_error("the state folder " + path + " " +
                             (found && S_ISLNK(st.st_mode)  ? "is a symbolic link"
                              : found && !S_ISDIR(st.st_mode) ? "is no folder"
                                                              : why));
  }
  struct stat st {};
  std::string problem = fstat(fd_, &st) != 0 ? std::string("cannot be examined: ") + std::strerror(errno) : exposure(st);
  if (!problem.empty()) {
    ::close(fd_);
    throw std::runtime_error("the state folder " + path + " " + problem);
  }
}

StateFolder::~StateFolder() { ::close(fd_); }

void StateFolder::fail(const std::string &what, const std::string &name) const {
  throw std::runtime_error("cannot " + what + " " + path_ + "/" + name + ": " + std::strerror(errno));
}

std::optional<std::string> StateFolder::read(const std::string &name) const {
  const OpenFile file{openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0 && errno == ENOENT) return std::nullopt;
  if (file.fd < 0) fail("open", name);
  struct stat st {};
  if (fstat(file.fd, &st) != 0) fail("examine", name);
  const std::string problem = S_ISREG(st.st_mode) ? exposure(st) : "is no regular file";
  if (!problem.empty()) throw std::runtime_error(path_ + "/" + name + " " + problem);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read", name);
    if (got == 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

bool StateFolder::create(const std::string &name, const std::string &text) const {
  const std::string temporary = name + ".new";
  unlinkat(fd_, temporary.c_str(), 0);  // left by a process that ended while it wrote
  {
    const OpenFile file{openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) fail("create", temporary);
    if (!writeAll(file.fd, text) || fsync(file.fd) != 0) {
      const int error = errno;
      unlinkat(fd_, temporary.c_str(), 0);
      errno = error;
      fail("write", temporary);
    }
  }
  const bool linked = linkat(fd_, temporary.c_str(), fd_, name.c_str(), 0) == 0;
  const int error = errno;
  unlinkat(fd_, temporary.c_str(), 0);
  if (!linked && error == EEXIST) return false;
  errno = error;
  if (!linked) fail("create", name);
  if (fsync(fd_) != 0) fail("sync the folder of", name);
  return true;
}

}  // namespace devserver
