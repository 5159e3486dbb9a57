// What the servers' tests send as clients: genuine writes made with the
// client's library calls for the seed the tests' leader always draws, and a
// client's byte stream for the leader, made as a genuine client makes it,
// with whatever a test changes on the way.
#ifndef TESTS_SERVERS_CLIENT_SCRIPT_H
#define TESTS_SERVERS_CLIENT_SCRIPT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dpf/dpf.h"
#include "posting/common/frames.h"
#include "posting/common/post_row.h"
#include "posting/common/rsa_key.h"
#include "posting/common/sealing.h"
#include "posting/common/topic_list.h"
#include "posting/records/keystream.h"
#include "posting/server/server_link.h"
#include "posting/server/server_share.h"

namespace test_clients {

using posting::common::Bytes;
using Strings = std::vector<std::string>;

constexpr int kRows = 8;
constexpr size_t kDataLen = 160;
inline const size_t kKeyLen = posting::common::keyBytes(kDataLen);
constexpr uint8_t kSeedByte = 0x5a;
inline const Bytes kSeed(posting::common::kSeedBytes, kSeedByte);
// The session that the tests' leader opens with its follower: the topic
// list ["news"].
inline const posting::server::LinkSession kLinkSession{kRows, kDataLen, posting::common::topicListDigest({"news"})};

// A write as a client sends it: both keys, and each server's proof share
// followed by the row-tag correction, for the seed that the tests' leader
// always draws (server B's part may be made for another).
struct GenuineWrite {
  Bytes keyA, keyB, proofA, proofB;
};

inline Bytes postRow(const std::string &text) {
  posting::records::Tweet post;
  post.TopicPointer = "news";
  post.Text = text;
  Bytes row;
  EXPECT_TRUE(posting::common::encodeRow(post, kDataLen, row));
  return row;
}

// Server A's part for kSeed, server B's for seedB: a client that chooses
// server B's seed after it saw the leader's makes B's part for that seed.
inline GenuineWrite makeWrite(const std::string &text, const Bytes &seedB = kSeed) {
  const Bytes row = postRow(text);
  int keyLen = 0;
  uint8_t *a = nullptr, *b = nullptr;
  prepQuery(kRows, row.data(), static_cast<int>(kDataLen), &keyLen, &a, &b);
  GenuineWrite w{Bytes(a, a + keyLen), Bytes(b, b + keyLen), Bytes(posting::common::kServerProofBytes),
                 Bytes(posting::common::kServerProofBytes)};
  prepAudit(kSeed.data(), w.proofA.data(), w.proofB.data(), a, b);
  EXPECT_EQ(prepRowTag(kSeed.data(), w.proofA.data() + DPF_PROOF_SHARE_BYTES, a, b), 1);
  std::copy_n(w.proofA.begin() + DPF_PROOF_SHARE_BYTES, DPF_ROW_TAG_CORRECTION_BYTES,
              w.proofB.begin() + DPF_PROOF_SHARE_BYTES);
  if (seedB != kSeed) {
    Bytes unused(posting::common::kServerProofBytes);
    prepAudit(seedB.data(), unused.data(), w.proofB.data(), a, b);
    EXPECT_EQ(prepRowTag(seedB.data(), w.proofB.data() + DPF_PROOF_SHARE_BYTES, a, b), 1);
  }
  std::free(a);
  std::free(b);
  return w;
}

// The fold seed of the tests that play the leader on the link.
inline const Bytes kFoldSeed(posting::common::kSeedBytes, 3);

// Server A's part of the check of w under kSeed and kFoldSeed, as the
// leader sends it with the verdict request.
inline Bytes leaderPart(const GenuineWrite &w) {
  posting::server::ServerShare share(kRows, kDataLen, 1);
  posting::server::TableShare::Audit audit;
  EXPECT_TRUE(share.takeKey(1, w.keyA.data(), w.keyA.size()));
  EXPECT_TRUE(share.audit(1, kSeed.data(), kFoldSeed.data(), w.proofA.data(), w.proofA.size(), audit));
  return posting::server::auditPart(&audit);
}

// A client's byte stream for the leader, made as a genuine client makes it,
// with whatever a case changes on the way.
class ClientScript {
 public:
  // topics: the list the client received (the session's is ["news"]).
  ClientScript(const posting::records::RsaPublicKey &clientKey, const posting::records::RsaPublicKey &followerKey,
               const Strings &topics = {"news"})
      : followerKey_(followerKey) {
    bytes_ = posting::records::encodeKeyStream(clientKey);
    posting::common::SharedSecret secret{};
    secret.fill(0x42);
    sealer_ = std::make_unique<posting::common::SealedChannel>(secret, posting::common::kServerB,
                                                               posting::common::kClientToServer);
    const Bytes wrapped = posting::common::wrapSecret(followerKey_, secret, posting::common::topicListDigest(topics));
    frame(wrapped);
  }
  // Key A in the clear, key B sealed for the round.
  ClientScript &keys(uint64_t round, const Bytes &keyA, const Bytes &keyB) {
    const auto roundBytes = posting::common::roundAsBytes(round);
    Bytes payload(roundBytes.begin(), roundBytes.end());
    payload.insert(payload.end(), keyA.begin(), keyA.end());
    const Bytes sealed = sealer_->seal({round, posting::common::kSendKeys}, keyB.data(), keyB.size());
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    return frame(payload);
  }
  // Proof share A and the correction in the clear; for server B, sealed,
  // proof share B, the correction and the seed.
  ClientScript &proofs(const Bytes &proofA, const Bytes &proofB, const Bytes &seed = kSeed, uint64_t round = 0) {
    Bytes payload = proofA;
    Bytes forB = proofB;
    forB.insert(forB.end(), seed.begin(), seed.end());
    const Bytes sealed = sealer_->seal({round, posting::common::kSendProofs}, forB.data(), forB.size());
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    return frame(payload);
  }
  ClientScript &write(const GenuineWrite &w, uint64_t round = 0) {
    return keys(round, w.keyA, w.keyB).proofs(w.proofA, w.proofB, kSeed, round);
  }
  // What the client says after a READ.
  ClientScript &stays() { return frame({posting::common::kStays}); }
  ClientScript &leaves() { return frame({posting::common::kLeaves}); }
  ClientScript &frame(const Bytes &payload) {
    posting::common::appendFrame(bytes_, payload.data(), payload.size());
    return *this;
  }
  const Bytes &bytes() const { return bytes_; }

 private:
  posting::records::RsaPublicKey followerKey_;
  std::unique_ptr<posting::common::SealedChannel> sealer_;
  Bytes bytes_;
};

}  // namespace test_clients

#endif
