/*
 * Passes a TLS identity between two processes over a file descriptor as three texts, each behind
 * its length. The frames carry no labels, so their order is the whole agreement between
 * handIdentity() and readHandedIdentity(), and a change to one needs the same change to the other.
 * Below them, loops carry on after short or interrupted reads and writes.
 */
#include "handed_identity.h"

#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "posting/common/protocol.h"

namespace posting::tools {

namespace {

// Longer than any chain, key or authority of the development deployment.
constexpr size_t kMaxPemBytes = 64 * 1024;
constexpr size_t kLengthBytes = 4;

void writeExact(int fd, const void *data, size_t n) {
  const auto *at = static_cast<const char *>(data);
  while (n > 0) {
    const ssize_t wrote = write(fd, at, n);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error(std::string("cannot hand the follower its keys: ") + std::strerror(errno));
    at += wrote;
    n -= static_cast<size_t>(wrote);
  }
}

// False stands for both the end of the input and a read error. Asking for 0 bytes succeeds at
// once, so an empty text is accepted.
bool readExact(int fd, void *out, size_t n) {
  auto *at = static_cast<char *>(out);
  while (n > 0) {
    const ssize_t got = read(fd, at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void handText(int fd, const std::string &text) {
  uint8_t length[kLengthBytes];
  // Most significant byte first: a text of 300 bytes is preceded by 0, 0, 1, 44.
  common::storeBigEndian(length, text.size(), kLengthBytes);
  writeExact(fd, length, sizeof length);
  writeExact(fd, text.data(), text.size());
}

void readText(int fd, const std::string &source, std::string &text) {
  uint8_t length[kLengthBytes];
  if (!readExact(fd, length, sizeof length)) throw std::runtime_error(source + " ended before the link's keys");
  const size_t n = common::loadBigEndian(length, kLengthBytes);
  // Checked before the text is allocated, since four bytes can announce almost 4 GiB. Exactly
  // 65536 bytes still pass.
  if (n > kMaxPemBytes) throw std::runtime_error(source + " holds a part of " + std::to_string(n) + " bytes");
  text.assign(n, '\0');
  if (!readExact(fd, &text[0], n)) throw std::runtime_error(source + " ended within the link's keys");
}

}  // namespace

void handIdentity(int fd, const server::TlsIdentity &identity) {
  handText(fd, identity.chain);
  handText(fd, identity.key);
  handText(fd, identity.trusted);
}

void readHandedIdentity(int fd, const std::string &source, server::TlsIdentity &identity) {
  // The identity is filled in place, so after an exception it may hold only some of its parts.
  identity.source = source;
  readText(fd, source, identity.chain);
  readText(fd, source, identity.key);
  readText(fd, source, identity.trusted);
}

}  // namespace posting::tools
