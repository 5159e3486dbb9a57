/*
 * Opens a private folder and works on its entries relative to the descriptor kept from the
 * constructor. Owner and mode are read from the opened descriptor, not from a path, so the object
 * checked is the one used. createFile, writeSynced and then replace or publish, in that order,
 * make a durable update: the data is on disk before the final name points to it. Failed system
 * calls end in fail, which reads errno.
 */
#include "state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace posting::server {

namespace {

// Why the object of st cannot hold state: it is not this user's, or the
// group or others may use it; empty when it can.
std::string looseness(const struct stat &st) {
  // Mode 0640 gives 0640 & 077 = 040, so group read alone is enough to refuse; 0600 and 0700 give
  // 0.
  if (st.st_uid != geteuid()) return "belongs to another user";
  if ((st.st_mode & 077) != 0) return "is open to the group or others";
  return {};
}

}  // namespace

StateFolder::StateFolder(const std::string &path) : path_(path) {
  // EEXIST is no failure yet: the open and the checks below decide whether what exists will do.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("make the state folder", "");
  fd_ = common::SocketFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // With O_DIRECTORY, a symbolic link fails as ENOTDIR.
  struct stat link {};
  if (fd_.get() < 0 && (errno == ELOOP || (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))))
    throw std::runtime_error("the state folder " + path_ + " is a symbolic link");
  if (fd_.get() < 0) fail("open the state folder", "");
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) fail("read the state folder's mode", "");
  const std::string loose = looseness(st);
  if (!loose.empty()) throw std::runtime_error("the state folder " + path_ + " " + loose + " (it must be 0700)");
}

common::SocketFd StateFolder::openFile(const std::string &name) const {
  // O_NONBLOCK keeps the open from waiting on a special file before its type is checked; the fcntl
  // below clears it once the file is known to be regular.
  common::SocketFd file(openat(fd_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0 && errno == ENOENT) return file;
  if (file.get() < 0 && errno == ELOOP) throw std::runtime_error(path_ + "/" + name + " is a symbolic link");
  if (file.get() < 0) fail("open", name);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) fail("read the mode of", name);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path_ + "/" + name + " is not a regular file");
  const std::string loose = looseness(st);
  if (!loose.empty()) throw std::runtime_error(path_ + "/" + name + " " + loose + " (it must be 0600)");
  if (fcntl(file.get(), F_SETFL, 0) != 0) fail("open", name);
  return file;
}

common::SocketFd StateFolder::createFile(const std::string &name) const {
  if (unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail("remove the earlier", name);
  // O_EXCL fails if the name has reappeared since the unlink, instead of opening what is there.
  common::SocketFd file(openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) fail("create", name);
  return file;
}

void StateFolder::replace(const std::string &from, const std::string &to) const {
  if (renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) fail("rename " + from + " to", to);
  sync();
}

bool StateFolder::publish(const std::string &from, const std::string &to) const {
  // linkat fails with EEXIST where a rename would replace; its errno is kept because unlinkat may
  // overwrite it.
  const bool linked = linkat(fd_.get(), from.c_str(), fd_.get(), to.c_str(), 0) == 0;
  const int error = errno;
  unlinkat(fd_.get(), from.c_str(), 0);
  errno = error;
  if (!linked && errno == EEXIST) return false;
  if (!linked) fail("link " + from + " as", to);
  sync();
  return true;
}

std::vector<std::string> StateFolder::names() const {
  // fdopendir takes the descriptor over and closedir closes it, so the listing opens its own
  // rather than give up fd_.
  const int listed = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = listed < 0 ? nullptr : fdopendir(listed);
  if (!dir) {
    if (listed >= 0) close(listed);
    fail("list", "");
  }
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

void StateFolder::remove(const std::string &name) const {
  if (unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) fail("remove", name);
}

void StateFolder::sync() const {
  if (fsync(fd_.get()) != 0) fail("sync the state folder", "");
}

void StateFolder::fail(const std::string &what, const std::string &name) const {
  throw std::runtime_error("cannot " + what + " " + path_ + (name.empty() ? "" : "/" + name) + ": " +
                           std::strerror(errno));
}

bool writeSynced(int fd, const void *data, size_t n, off_t offset) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t done = 0; done < n;) {
    // A short write goes on where it stopped: 60 of 100 bytes written leaves 40 for offset + 60.
    const ssize_t wrote = pwrite(fd, bytes + done, n - done, offset + static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return fdatasync(fd) == 0;
}

}  // namespace posting::server
