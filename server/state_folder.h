// A server's state folder (its --state DIR): what it keeps across restarts.
// The folder is the user's alone (0700) and files in it are created 0600;
// nothing in it is opened through a symbolic link. Every file is reached
// through the folder's own descriptor, so a folder swapped for another
// after it was opened changes nothing.
#ifndef SERVER_STATE_FOLDER_H
#define SERVER_STATE_FOLDER_H

#include <string>
#include <vector>

#include "posting/common/socket_fd.h"

namespace posting::server {

// Threads: one caller at a time.
class StateFolder {
 public:
  // Opens path, making it (0700) when it does not exist; its parent must.
  // Throws std::runtime_error when it cannot be made or opened, is a
  // symbolic link or no folder, is not this user's, or is open to the group
  // or others.
  explicit StateFolder(const std::string &path);

  const std::string &path() const { return path_; }

  // The folder's file name, opened for reading and writing; -1 when there is
  // none. Throws std::runtime_error when it is a symbolic link or no regular
  // file, is not this user's, is open to the group or others, or cannot be
  // opened.
  common::SocketFd openFile(const std::string &name) const;
  // Makes the folder's file name, 0600, opened for reading and writing, in
  // place of any file or link of that name (which is removed first, never
  // followed). Throws std::runtime_error when it cannot.
  common::SocketFd createFile(const std::string &name) const;
  // Renames the file from to `to` (replacing it atomically), then syncs the
  // folder, so that the rename outlasts a crash. Throws std::runtime_error
  // when it cannot.
  void replace(const std::string &from, const std::string &to) const;
  // Gives the file from the name to, when no file of that name exists yet
  // (never replacing one), then removes the name from and syncs the folder.
  // False, with from removed and nothing else changed, when to exists.
  // Throws std::runtime_error when it cannot.
  bool publish(const std::string &from, const std::string &to) const;
  // The names of the folder's entries (files and anything else), in no
  // order. Throws std::runtime_error when it cannot list them.
  std::vector<std::string> names() const;
  // Removes the folder's file name (never what a link of that name points
  // to); nothing when there is none. Throws std::runtime_error when it
  // cannot.
  void remove(const std::string &name) const;
  // Syncs the folder's entries (a file made or renamed). Throws
  // std::runtime_error when it cannot.
  void sync() const;

 private:
  [[noreturn]] void fail(const std::string &what, const std::string &name) const;

  std::string path_;
  common::SocketFd fd_;
};

// Writes the n bytes at data at offset of fd, then syncs the file's data
// (and its size). False, with errno set, when either fails.
bool writeSynced(int fd, const void *data, size_t n, off_t offset);

}  // namespace posting::server

#endif
