// The client that the rounds fuzz target runs, shared with the program that
// writes its seed corpus: its settings, topics, input lines and the
// follower key it seals for, pinned.
#ifndef FUZZ_ROUNDS_FUZZ_INPUT_H
#define FUZZ_ROUNDS_FUZZ_INPUT_H

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "posting/client/rounds.h"
#include "posting/common/key_pins.h"
#include "posting/common/rsa_key.h"

namespace rounds_fuzz {

constexpr int64_t kRows = 4;
constexpr size_t kDataLen = 176;  // holds a short post
constexpr const char *kInput = "news: hello\nsport: a goal\n";

// The follower's key pair, made once per process.
inline EVP_PKEY *followerKey() {
  static const posting::common::PkeyPtr key = posting::common::generateRsaKeyPair();
  return key.get();
}

// A file that pins the follower's key (key_pins.h), made once per process
// and removed when it ends.
inline const std::string &followerPinsFile() {
  struct PinsFile {
    std::string path;
    PinsFile() {
      char pattern[] = "/tmp/rounds-fuzz-pins-XXXXXX";
      const int fd = mkstemp(pattern);
      const std::string pin = posting::common::keyFingerprint(posting::common::publicKeyOf(followerKey())) + "\n";
      if (fd < 0 || write(fd, pin.data(), pin.size()) != static_cast<ssize_t>(pin.size())) std::abort();
      close(fd);
      path = pattern;
    }
    ~PinsFile() { unlink(path.c_str()); }
  };
  static const PinsFile file;
  return file.path;
}

// The length of a secret wrapped under the follower's key.
inline size_t wrappedSecretBytes() { return posting::common::publicKeyOf(followerKey()).modulus.size(); }

// The parameters of the session that clientState fits, which the leader
// sends after its first WRITE or READ: two rounds.
inline const posting::common::SessionParameters kSession = {kRows, kDataLen, 1, 2};

// A client after its handshake: one follower, kRows rows of kDataLen bytes,
// the topics "news" and "sport".
inline posting::client::ClientState clientState() {
  posting::client::ClientState state;
  const std::string dataLen = std::to_string(kDataLen), rows = std::to_string(kRows);
  const char *const arguments[] = {"1", dataLen.c_str(), "1", rows.c_str()};
  state.settings = posting::client::settingsFromArguments(arguments);
  state.topicList = {"news", "sport"};
  state.serverPublicKeys = {posting::records::RsaPublicKey{}, posting::common::publicKeyOf(followerKey())};
  state.followerKeysFile = followerPinsFile();
  state.dbR.clear();
  return state;
}

}  // namespace rounds_fuzz

#endif
