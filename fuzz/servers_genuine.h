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
#include "posting/common/frames.h"
#include "posting/common/post_row.h"
#include "posting/common/rsa_key.h"
#include "posting/common/sealing.h"
#include "posting/common/topic_list.h"
#include "posting/records/keystream.h"
#include "posting/server/leader_service.h"
#include "servers_fuzz_input.h"

namespace servers_fuzz {

using posting::common::Bytes;

inline const size_t kKeyLen = posting::common::keyBytes(kDataLen);
inline const Bytes kSeed(posting::common::kSeedBytes, kSeedByte);

inline bool wellFormed(const uint8_t *key) {
  return checkDPFKey(key, static_cast<int>(kKeyLen), DPF_MAX_LEVELS, static_cast<int>(kDataLen)) == 1;
}

// What the client sends in its proofs frame before sealing, for key A ||
// key B at row: server A's part (proof share A, the row-tag correction),
// then server B's (proof share B, the correction, the audit seed). The
// sketch-proof shares come from clientGenProof, or are forged.
inline Bytes proofsFor(const Bytes &keys, int row, bool forged) {
  Bytes proofs(posting::common::kServerProofBytes + posting::common::kSealedProofPlainBytes, 0);
  uint8_t *forA = proofs.data(), *forB = forA + posting::common::kServerProofBytes;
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
  std::memcpy(forB + posting::common::kServerProofBytes, kSeed.data(), kSeed.size());
  return proofs;
}

// What a genuine client of the session holds, made once per process.
struct Genuine {
  posting::common::PkeyPtr followerKey = posting::common::generateRsaKeyPair();
  posting::common::PkeyPtr leaderKey = posting::common::generateRsaKeyPair();
  posting::common::PkeyPtr clientKey = posting::common::generateRsaKeyPair();
  posting::common::SharedSecret secret{};
  posting::common::TopicDigest topics = posting::common::topicListDigest(
      posting::common::decodeTopicList(reinterpret_cast<const uint8_t *>(kTopicList), std::strlen(kTopicList)));
  Bytes wrapped, clientKeyStream;
  Bytes keys;    // key A || key B, writing row kGenuineRow
  Bytes proofs;  // proofsFor those keys

  Genuine() {
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    wrapped = posting::common::wrapSecret(posting::common::publicKeyOf(followerKey.get()), secret, topics);
    clientKeyStream = posting::records::encodeKeyStream(posting::common::publicKeyOf(clientKey.get()));
    Bytes row;
    if (!posting::common::encodeRow(posting::records::Tweet(), kDataLen, row)) std::abort();
    const attack_keys::KeyPair pair = attack_keys::genuinePair(ctx, kGenuineRow, row);
    keys = pair.a;
    keys.insert(keys.end(), pair.b.begin(), pair.b.end());
    proofs = proofsFor(keys, kGenuineRow, false);
  }

  posting::common::PkeyPtr sharedFollowerKey() const {
    if (EVP_PKEY_up_ref(followerKey.get()) != 1) std::abort();
    return posting::common::PkeyPtr(followerKey.get());
  }
};

inline const Genuine &genuine() {
  static const Genuine made;
  return made;
}

inline Bytes framed(const Bytes &payload) {
  Bytes frame;
  posting::common::appendFrame(frame, payload.data(), payload.size());
  return frame;
}

// The keys frame of round for key A || key B: key A in the clear, key B
// sealed for the follower.
inline Bytes keysFrame(posting::common::SealedChannel &toFollower, uint64_t round, const Bytes &keys) {
  const auto roundBytes = posting::common::roundAsBytes(round);
  Bytes payload(roundBytes.begin(), roundBytes.end());
  payload.insert(payload.end(), keys.begin(), keys.begin() + static_cast<long>(kKeyLen));
  const Bytes sealed = toFollower.seal({round, posting::common::kSendKeys}, keys.data() + kKeyLen, kKeyLen);
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  return framed(payload);
}

// The proofs frame (laid out as proofsFor's bytes): server A's part in the
// clear, server B's sealed, for the session's only round.
inline Bytes proofsFrame(posting::common::SealedChannel &toFollower, const Bytes &proofs) {
  Bytes payload(proofs.begin(), proofs.begin() + static_cast<long>(posting::common::kServerProofBytes));
  const Bytes sealed =
      toFollower.seal({0, posting::common::kSendProofs}, proofs.data() + posting::common::kServerProofBytes,
                      posting::common::kSealedProofPlainBytes);
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  return framed(payload);
}

// The session's leader over follower, whose key stream is followerStream:
// kRows rows of kDataLen bytes, one round of `writes` WRITE phases, the
// topics of kTopicList, one writer enough for a READ, audit and fold seeds
// all kSeedByte. Throws as Leader does.
class SessionLeader {
 public:
  SessionLeader(int writes, posting::server::FollowerLink &follower, const Bytes &followerStream,
                posting::server::Leader::Report report)
      : settings_(settingsFor(writes)),
        leader_(settings_, follower,
                {posting::records::encodeKeyStream(posting::common::publicKeyOf(genuine().leaderKey.get())),
                 followerStream},
                std::move(report), [](uint8_t *seed) { std::fill_n(seed, posting::common::kSeedBytes, kSeedByte); }) {}
  posting::server::Leader &leader() { return leader_; }

 private:
  static posting::server::LeaderSettings settingsFor(int writes) {
    posting::server::LeaderSettings settings;
    settings.rows = kRows;
    settings.dataLen = kDataLen;
    settings.rounds = 1;
    settings.writes = writes;
    settings.topics = kTopicList;
    settings.minWriters = 1;
    return settings;
  }

  posting::server::LeaderSettings settings_;  // the leader keeps a reference
  posting::server::Leader leader_;
};

}  // namespace servers_fuzz

#endif
