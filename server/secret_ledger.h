// The digests of the wrapped secrets a follower has taken, so that none is
// taken twice: a leader that replayed a client's wrapped secret in a later
// session (or to a restarted follower), then its sealed proof share, would
// get a second audit of one write. With a state folder, the digests are
// kept in its file "secrets" (32 bytes each, SHA-256 of the wrapped
// secret: nothing about the secret itself), each appended and synced
// before the secret is used; without one, for the process's life.
#ifndef SERVER_SECRET_LEDGER_H
#define SERVER_SECRET_LEDGER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <sys/types.h>

#include "posting/common/socket_fd.h"
#include "state_folder.h"

namespace posting::server {

// Threads: one caller at a time (the follower's service, from its link's thread).
class SecretLedger {
 public:
  // For the process's life only.
  SecretLedger() = default;
  // Kept in folder's file "secrets" (made when missing). A torn last digest
  // (a crash mid-append: its secret was never used) is cut off. Throws
  // std::runtime_error when the file cannot be made, read or cut.
  explicit SecretLedger(const StateFolder &folder);

  // Records the digest of the n bytes at wrapped; false, with nothing
  // changed, when it has been recorded before. Throws std::runtime_error
  // when the digest cannot be written and synced (the secret must then not
  // be used).
  bool takeOnce(const uint8_t *wrapped, size_t n);

 private:
  using Digest = std::array<uint8_t, 32>;

  std::set<Digest> taken_;
  common::SocketFd file_;  // -1: kept in memory only
  off_t end_ = 0;
};

}  // namespace posting::server

#endif
