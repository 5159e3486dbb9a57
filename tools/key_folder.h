// Where the development deployment keeps what its clients need while it
// runs (the throw-away authority's certificate, the follower's fingerprint;
// never a private key): a folder made for them, mode 0700, and files
// created in it, mode 0600, never through a path that already exists (a
// file or a symbolic link placed there in advance makes the creation fail
// instead of being followed or overwritten).
#ifndef TOOLS_KEY_FOLDER_H
#define TOOLS_KEY_FOLDER_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace posting::tools {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE *)>;

// path as a new file, mode 0600, open for writing. Throws
// std::runtime_error when anything exists at path (a symbolic link
// included) or the file cannot be made.
FilePtr createPrivateFile(const std::string &path);

// Writes text into a new file made as createPrivateFile makes it.
void writePrivateFile(const std::string &path, const std::string &text);

class KeyFolder {
 public:
  // Makes the folder at dir, mode 0700, whose parent must exist; with dir
  // empty, a new temporary folder. fileNames are the files it is to hold
  // (made by createPrivateFile at path(name)), which remove() removes.
  // Throws std::runtime_error when anything exists at dir, a symbolic link
  // included, or the folder cannot be made.
  KeyFolder(const std::string &dir, const std::vector<std::string> &fileNames);
  ~KeyFolder() { remove(); }
  KeyFolder(const KeyFolder &) = delete;
  KeyFolder &operator=(const KeyFolder &) = delete;

  const std::string &dir() const { return dir_; }
  bool temporary() const { return temporary_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  // Removes the named files and then the folder, which stays when anything
  // else was put in it. Makes only async-signal-safe calls, so a signal
  // handler may call it.
  void remove() const noexcept;

 private:
  std::string dir_;
  bool temporary_ = false;
  std::vector<std::string> files_;  // full paths, fixed once made
};

}  // namespace posting::tools

#endif
