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
#include "frames.h"
#include "keystream.h"
#include "post_row.h"
#include "rsa_key.h"
#include "sealing.h"
#include "server_link.h"
#include "server_share.h"
#include "topic_list.h"

namespace test_clients {

using protocol::Bytes;
using Strings = std::vector<std::string>;

constexpr int kRows = 8;
constexpr size_t kDataLen = 160;
inline const size_t kKeyLen = protocol::keyBytes(kDataLen);
constexpr uint8_t kSeedByte = 0x5a;
inline const Bytes kSeed(protocol::kSeedBytes, kSeedByte);
// The session that the tests' leader opens with its follower: the topic
// list ["news"].
inline const devserver::LinkSession kLinkSession{kRows, kDataLen, protocol::topicListDigest({"news"})};

// A write as a client sends it: both keys, and each server's proof share
// followed by the row-tag correction, for the seed that the tests' leader
// always draws (server B's part may be made for another).
struct GenuineWrite {
  Bytes keyA, keyB, proofA, proofB;
};

inline Bytes postRow(const std::string &text) {
  lib::Tweet post;
  post.TopicPointer = "news";
  post.Text = text;
  Bytes row;
  EXPECT_TRUE(protocol::encodeRow(post, kDataLen, row));
  return row;
}

// Server A's part for kSeed, server B's for seedB: a client that chooses
// server B's seed after it saw the leader's makes B's part for that seed.
inline GenuineWrite makeWrite(const std::string &text, const Bytes &seedB = kSeed) {
  const Bytes row = postRow(text);
  int keyLen = 0;
  uint8_t *a = nullptr, *b = nullptr;
  prepQuery(kRows, row.data(), static_cast<int>(kDataLen), &keyLen, &a, &b);
  GenuineWrite w{Bytes(a, a + keyLen), Bytes(b, b + keyLen), Bytes(protocol::kServerProofBytes),
                 Bytes(protocol::kServerProofBytes)};
  prepAudit(kSeed.data(), w.proofA.data(), w.proofB.data(), a, b);
  EXPECT_EQ(prepRowTag(kSeed.data(), w.proofA.data() + DPF_PROOF_SHARE_BYTES, a, b), 1);
  std::copy_n(w.proofA.begin() + DPF_PROOF_SHARE_BYTES, DPF_ROW_TAG_CORRECTION_BYTES,
              w.proofB.begin() + DPF_PROOF_SHARE_BYTES);
  if (seedB != kSeed) {
    Bytes unused(protocol::kServerProofBytes);
    prepAudit(seedB.data(), unused.data(), w.proofB.data(), a, b);
    EXPECT_EQ(prepRowTag(seedB.data(), w.proofB.data() + DPF_PROOF_SHARE_BYTES, a, b), 1);
  }
  std::free(a);
  std::free(b);
  return w;
}

// The fold seed of the tests that play the leader on the link.
inline const Bytes kFoldSeed(protocol::kSeedBytes, 3);

// Server A's part of the check of w under kSeed and kFoldSeed, as the
// leader sends it with the verdict request.
inline Bytes leaderPart(const GenuineWrite &w) {
  devserver::ServerShare share(kRows, kDataLen, 1);
  devserver::TableShare::Audit audit;
  EXPECT_TRUE(share.takeKey(1, w.keyA.data(), w.keyA.size()));
  EXPECT_TRUE(share.audit(1, kSeed.data(), kFoldSeed.data(), w.proofA.data(), w.proofA.size(), audit));
  return devserver::auditPart(&audit);
}

// A client's byte stream for the leader, made as a genuine client makes it,
// with whatever a case changes on the way.
class ClientScript {
 public:
  // topics: the list the client received (the session's is ["news"]).
  ClientScript(const wire::RsaPublicKey &clientKey, const wire::RsaPublicKey &followerKey,
               const Strings &topics = {"news"})
      : followerKey_(followerKey) {
    bytes_ = wire::encodeKeyStream(clientKey);
    protocol::SharedSecret secret{};
    secret.fill(0x42);
    sealer_ = std::make_unique<protocol::SealedChannel>(secret, protocol::kServerB, protocol::kClientToServer);
    const Bytes wrapped = client::wrapSecret(followerKey_, secret, protocol::topicListDigest(topics));
    frame(wrapped);
  }
  // Key A in the clear, key B sealed for the round.
  ClientScript &keys(uint64_t round, const Bytes &keyA, const Bytes &keyB) {
    const auto roundBytes = protocol::roundAsBytes(round);
    Bytes payload(roundBytes.begin(), roundBytes.end());
    payload.insert(payload.end(), keyA.begin(), keyA.end());
    const Bytes sealed = sealer_->seal({round, protocol::kSendKeys}, keyB.data(), keyB.size());
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    return frame(payload);
  }
  // Proof share A and the correction in the clear; for server B, sealed,
  // proof share B, the correction and the seed.
  ClientScript &proofs(const Bytes &proofA, const Bytes &proofB, const Bytes &seed = kSeed, uint64_t round = 0) {
    Bytes payload = proofA;
    Bytes forB = proofB;
    forB.insert(forB.end(), seed.begin(), seed.end());
    const Bytes sealed = sealer_->seal({round, protocol::kSendProofs}, forB.data(), forB.size());
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    return frame(payload);
  }
  ClientScript &write(const GenuineWrite &w, uint64_t round = 0) {
    return keys(round, w.keyA, w.keyB).proofs(w.proofA, w.proofB, kSeed, round);
  }
  // What the client says after a READ.
  ClientScript &stays() { return frame({protocol::kStays}); }
  ClientScript &leaves() { return frame({protocol::kLeaves}); }
  ClientScript &frame(const Bytes &payload) {
    protocol::appendFrame(bytes_, payload.data(), payload.size());
    return *this;
  }
  const Bytes &bytes() const { return bytes_; }

 private:
  wire::RsaPublicKey followerKey_;
  std::unique_ptr<protocol::SealedChannel> sealer_;
  Bytes bytes_;
};

}  // namespace test_clients

#endif
