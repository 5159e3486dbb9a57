// The client's own trust in the followers' RSA keys. The leader hands the
// client every server's key, so a key is used only when the client's
// operator pinned it: a file named by kFollowerKeysVariable lists the
// SHA-256 fingerprints (or PEM public keys) of the followers' keys.
#ifndef CLIENT_KEY_PINS_H
#define CLIENT_KEY_PINS_H

#include <string>
#include <vector>

#include "posting/records/keystream.h"

namespace posting::common {

constexpr const char *kFollowerKeysVariable = "FOLLOWER_KEYS_FILE";
constexpr int kMinFollowerKeyBits = 2048;

// Lowercase hex of SHA-256 over key's DER SubjectPublicKeyInfo: what
// `openssl pkey -pubin -outform DER | sha256sum` prints for its PEM public
// key. Throws ClientError when OpenSSL does not take key as an RSA key.
std::string keyFingerprint(const records::RsaPublicKey &key);

// The fingerprints pinned in the text of a pins file (source names it in
// errors): one per line as 64 hex digits, in either case, optionally
// followed by blanks and anything (sha256sum's " -" or a name); or a PEM
// block "BEGIN PUBLIC KEY", which pins that key. Blank lines and lines that
// start with '#' are skipped. Throws ClientError, naming the line, on any
// other line or a PEM block that does not hold an RSA public key.
std::vector<std::string> parsePinnedKeys(const std::string &text, const std::string &source);

// Checks the followers' keys, serverKeys[1 ..], before anything is sealed
// for them. Throws ClientError unless each is readable, has a modulus of at
// least kMinFollowerKeyBits bits that is odd and the exponent 65537, differs
// from every other follower's, and is pinned in the file at pinsPath (the
// value of kFollowerKeysVariable; empty when it is unset). Every refusal but
// an unreadable key names kFollowerKeysVariable.
void requirePinnedFollowerKeys(const std::string &pinsPath, const std::vector<records::RsaPublicKey> &serverKeys);

}  // namespace posting::common

#endif
