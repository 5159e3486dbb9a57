/*
 * Makes a folder and files that only their owner can open, and takes them away again. The
 * constructor works out the full path of each expected file in advance, so that remove() has
 * nothing to allocate and just hands finished strings to the system.
 */
#include "key_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace posting::tools {

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path) {
  throw std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

FilePtr createPrivateFile(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("create the new file", path);
  FilePtr file(fdopen(fd, "w"), std::fclose);
  if (!file) {
    // Once fdopen succeeds the stream owns the descriptor; only when it fails is there one to
    // close by hand.
    close(fd);
    fail("write", path);
  }
  return file;
}

void writePrivateFile(const std::string &path, const std::string &text) {
  FilePtr file = createPrivateFile(path);
  // Buffered text may reach the file only on closing, so that result counts too. release() keeps
  // the pointer's deleter from closing the stream a second time.
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fclose(file.release()) != 0)
    fail("write", path);
}

KeyFolder::KeyFolder(const std::string &dir, const std::vector<std::string> &fileNames)
    : dir_(dir), temporary_(dir.empty()) {
  if (temporary_) {
    std::string pattern = (std::filesystem::temp_directory_path() / "posting-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (!mkdtemp(&pattern[0])) fail("make a temporary folder like", pattern);
    dir_ = pattern;
  } else if (mkdir(dir_.c_str(), 0700) != 0) {
    fail("make the new folder", dir_);
  }
  for (const std::string &name : fileNames) files_.push_back(path(name));
}

void KeyFolder::remove() const noexcept {
  // Failures are ignored: a listed file may never have been made, or an earlier call may have
  // removed it.
  for (const std::string &file : files_) unlink(file.c_str());
  rmdir(dir_.c_str());
}

}  // namespace posting::tools
