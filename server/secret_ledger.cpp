/*
 * Loads the digests on file into a set at construction and from then on answers from the set
 * alone. end_ stays just past the last whole digest, where the next is written.
 */
#include "secret_ledger.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace posting::server {

namespace {

constexpr const char *kSecretsFile = "secrets";

[[noreturn]] void failed(const std::string &what) {
  throw std::runtime_error("cannot " + what + " the state folder's " + kSecretsFile + ": " + std::strerror(errno));
}

}  // namespace

SecretLedger::SecretLedger(const StateFolder &folder) : file_(folder.openFile(kSecretsFile)) {
  if (file_.get() < 0) {
    file_ = folder.createFile(kSecretsFile);
    folder.sync();
  }
  Digest digest{};
  ssize_t got;
  // A short read ends the loop: with 70 bytes on file, two digests load, end_ is 64 and got is 6,
  // so the file is cut back to 64.
  while ((got = pread(file_.get(), digest.data(), digest.size(), end_)) == static_cast<ssize_t>(digest.size())) {
    taken_.insert(digest);
    end_ += static_cast<off_t>(digest.size());
  }
  if (got < 0) failed("read");
  if (got > 0 && ftruncate(file_.get(), end_) != 0) failed("cut the torn end of");
}

bool SecretLedger::takeOnce(const uint8_t *wrapped, size_t n) {
  Digest digest{};
  SHA256(wrapped, n, digest.data());
  if (taken_.count(digest) != 0) return false;
  if (file_.get() >= 0) {
    // Set and end_ change only after this succeeds, so a failed secret isn't counted as taken.
    if (!writeSynced(file_.get(), digest.data(), digest.size(), end_)) failed("write to");
    end_ += static_cast<off_t>(digest.size());
  }
  taken_.insert(digest);
  return true;
}

}  // namespace posting::server
