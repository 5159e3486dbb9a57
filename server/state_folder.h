// A server's state folder, which holds what it keeps across restarts (the
// follower's RSA key): made with mode 0700 when missing, and refused when it
// is a symbolic link, no folder, another user's, or open to its group or
// others. Its files are made new with mode 0600, never through a symbolic
// link, and read only when they are regular files of the same user that
// nobody else may read or write.
#ifndef SERVER_STATE_FOLDER_H
#define SERVER_STATE_FOLDER_H

#include <optional>
#include <string>

namespace devserver {

class StateFolder {
 public:
  // Opens the folder at path, or makes it (its parent must exist). Throws
  // std::runtime_error naming the path and what is wrong with it.
  explicit StateFolder(const std::string &path);
  ~StateFolder();
  StateFolder(const StateFolder &) = delete;
  StateFolder &operator=(const StateFolder &) = delete;

  const std::string &path() const { return path_; }

  // The content of the file name, or nothing when there is none. Throws
  // std::runtime_error when it is a symbolic link, no regular file, another
  // user's or open to others, or cannot be read.
  std::optional<std::string> read(const std::string &name) const;

  // Makes the file name with text, durably: written under a temporary name
  // and synced, then linked in as name, and the folder synced. False, with
  // nothing changed, when name exists already. Throws std::runtime_error
  // when it cannot be made.
  bool create(const std::string &name, const std::string &text) const;

 private:
  [[noreturn]] void fail(const std::string &what, const std::string &name) const;

  std::string path_;
  int fd_ = -1;
};

}  // namespace devserver

#endif
