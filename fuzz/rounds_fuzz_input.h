// The client that the rounds fuzz target runs, shared with the program that
// writes its seed corpus: its settings, topics, input lines and the
// follower key it seals for.
#ifndef FUZZ_ROUNDS_FUZZ_INPUT_H
#define FUZZ_ROUNDS_FUZZ_INPUT_H

#include "rounds.h"
#include "rsa_key.h"

namespace rounds_fuzz {

constexpr int64_t kRows = 4;
constexpr size_t kDataLen = 160;  // holds a short post
constexpr const char *kInput = "news: hello\nsport: a goal\n";

// The follower's key pair, made once per process.
inline EVP_PKEY *followerKey() {
  static const client::PkeyPtr key = client::generateRsaKeyPair();
  return key.get();
}

// The length of a secret wrapped under the follower's key.
inline size_t wrappedSecretBytes() { return client::publicKeyOf(followerKey()).modulus.size(); }

// A client after its handshake: one follower, kRows rows of kDataLen bytes,
// the topics "news" and "sport".
inline client::ClientState clientState() {
  client::ClientState state;
  state.settings = {2, static_cast<int64_t>(kDataLen), 1, kRows};
  state.topicList = {"news", "sport"};
  state.serverPublicKeys = {wire::RsaPublicKey{}, client::publicKeyOf(followerKey())};
  state.dbR.clear();
  return state;
}

}  // namespace rounds_fuzz

#endif
