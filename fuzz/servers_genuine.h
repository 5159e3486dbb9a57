// The session of servers_fuzz_input.h as the fuzz targets of the servers
// run it: what a genuine client sends (made once per process: its keys, its
// wrapped secret, a genuine write, and the frames that carry a write's keys
// and proofs to the leader, sealed for the follower as a client seals
// them), and the session's leader.
#ifndef FUZZ_SERVERS_GENUINE_H
#define FUZZ_SERVERS_GENUINE_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "attack_keys.h"
#include "dpf/dpf.h"
#include "forged_proof.h"
#include "frames.h"
#include "keystream.h"
#include "leader_service.h"
#include "post_row.h"
#include "rsa_key.h"
#include "sealing.h"
#include "servers_fuzz_input.h"
#include "topic_list.h"

namespace servers_fuzz {

using protocol::Bytes;

inline const size_t kKeyLen = protocol::keyBytes(kDataLen);
inline const Bytes kSeed(protocol::kSeedBytes, kSeedByte);

inline bool wellFormed(const uint8_t *key) {
  return checkDPFKey(key, static_cast<int>(kKeyLen), DPF_MAX_LEVELS, static_cast<int>(kDataLen)) == 1;
}

// What the client sends in its proofs frame before sealing, for key A ||
// key B at row: server A's part (proof share A, the row-tag correction),
// then server B's (proof share B, the correction, the audit seed). The
// sketch-proof shares come from clientGenProof, or are forged.
inline Bytes proofsFor(const Bytes &keys, int row, bool forged) {
  Bytes proofs(protocol::kServerProofBytes + protocol::kSealedProofPlainBytes, 0);
  uint8_t *forA = proofs.data(), *forB = forA + protocol::kServerProofBytes;
  const uint8_t *keyA = keys.data(), *keyB = keyA + kKeyLen;
  if (wellFormed(keyA) && wellFormed(keyB)) {
    if (forged) {
      forged_proof::forgeSketchProof(ctx, kSeed.data(), kRows, keyA, keyB, forA, forB);
    } else {
      uint128_t seed;
      std::memcpy(&seed, kSeed.data(), sizeof seed);
      clientGenProof(ctx, seed, row, evalDPF(ctx, keyA, static_cast<uint128_t>(row), 0, nullptr),
                     evalDPF(ctx, keyB, static_cast<uint128_t>(row), 0, nullptr), forA, forB);
    }
    // Well-formed keys always get their correction.
    if (clientRowTagCorrection(ctx, kSeed.data(), row, keyA, keyB, forA + DPF_PROOF_SHARE_BYTES) != 1) std::abort();
  }
  std::memcpy(forB + DPF_PROOF_SHARE_BYTES, forA + DPF_PROOF_SHARE_BYTES, DPF_ROW_TAG_CORRECTION_BYTES);
  std::memcpy(forB + protocol::kServerProofBytes, kSeed.data(), kSeed.size());
  return proofs;
}

// What a genuine client of the session holds, made once per process.
struct Genuine {
  client::PkeyPtr followerKey = client::generateRsaKeyPair();
  client::PkeyPtr leaderKey = client::generateRsaKeyPair();
  client::PkeyPtr clientKey = client::generateRsaKeyPair();
  protocol::SharedSecret secret{};
  protocol::TopicDigest topics = protocol::topicListDigest(
      client::decodeTopicList(reinterpret_cast<const uint8_t *>(kTopicList), std::strlen(kTopicList)));
  Bytes wrapped, clientKeyStream;
  Bytes keys;    // key A || key B, writing row kGenuineRow
  Bytes proofs;  // proofsFor those keys

  Genuine() {
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    wrapped = client::wrapSecret(client::publicKeyOf(followerKey.get()), secret, topics);
    clientKeyStream = wire::encodeKeyStream(client::publicKeyOf(clientKey.get()));
    Bytes row;
    if (!protocol::encodeRow(lib::Tweet(), kDataLen, row)) std::abort();
    const attack_keys::KeyPair pair = attack_keys::genuinePair(ctx, kGenuineRow, row);
    keys = pair.a;
    keys.insert(keys.end(), pair.b.begin(), pair.b.end());
    proofs = proofsFor(keys, kGenuineRow, false);
  }

  client::PkeyPtr sharedFollowerKey() const {
    if (EVP_PKEY_up_ref(followerKey.get()) != 1) std::abort();
    return client::PkeyPtr(followerKey.get());
  }
};

inline const Genuine &genuine() {
  static const Genuine made;
  return made;
}

inline Bytes framed(const Bytes &payload) {
  Bytes frame;
  protocol::appendFrame(frame, payload.data(), payload.size());
  return frame;
}

// The keys frame of round for key A || key B: key A in the clear, key B
// sealed for the follower.
inline Bytes keysFrame(protocol::SealedChannel &toFollower, uint64_t round, const Bytes &keys) {
  const auto roundBytes = protocol::roundAsBytes(round);
  Bytes payload(roundBytes.begin(), roundBytes.end());
  payload.insert(payload.end(), keys.begin(), keys.begin() + static_cast<long>(kKeyLen));
  const Bytes sealed = toFollower.seal({round, protocol::kSendKeys}, keys.data() + kKeyLen, kKeyLen);
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  return framed(payload);
}

// The proofs frame (laid out as proofsFor's bytes): server A's part in the
// clear, server B's sealed, for the session's only round.
inline Bytes proofsFrame(protocol::SealedChannel &toFollower, const Bytes &proofs) {
  Bytes payload(proofs.begin(), proofs.begin() + static_cast<long>(protocol::kServerProofBytes));
  const Bytes sealed = toFollower.seal({0, protocol::kSendProofs}, proofs.data() + protocol::kServerProofBytes,
                                       protocol::kSealedProofPlainBytes);
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  return framed(payload);
}

// The session's leader over follower, whose key stream is followerStream:
// kRows rows of kDataLen bytes, one round of `writes` WRITE phases, the
// topics of kTopicList, one writer enough for a READ, audit and fold seeds
// all kSeedByte. Throws as Leader does.
class SessionLeader {
 public:
  SessionLeader(int writes, devserver::FollowerLink &follower, const Bytes &followerStream,
                devserver::Leader::Report report)
      : settings_(settingsFor(writes)),
        leader_(settings_, follower,
                {wire::encodeKeyStream(client::publicKeyOf(genuine().leaderKey.get())), followerStream},
                std::move(report), [](uint8_t *seed) { std::fill_n(seed, protocol::kSeedBytes, kSeedByte); }) {}
  devserver::Leader &leader() { return leader_; }

 private:
  static devserver::LeaderSettings settingsFor(int writes) {
    devserver::LeaderSettings settings;
    settings.rows = kRows;
    settings.dataLen = kDataLen;
    settings.rounds = 1;
    settings.writes = writes;
    settings.topics = kTopicList;
    settings.minWriters = 1;
    return settings;
  }

  devserver::LeaderSettings settings_;  // the leader keeps a reference
  devserver::Leader leader_;
};

}  // namespace servers_fuzz

#endif
