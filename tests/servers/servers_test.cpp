// The servers' checks on what clients send: malformed keys and proof shares
// are refused without touching the table, and a leader session rejects
// every write that is not what it claims, drops clients that break the
// protocol, and goes on serving the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "attack_keys.h"
#include "client_script.h"
#include "dpf/dpf.h"
#include "forged_proof.h"
#include "posting/common/frames.h"
#include "posting/common/post_row.h"
#include "posting/common/rsa_key.h"
#include "posting/common/sealing.h"
#include "posting/records/keystream.h"
#include "paced_peer.h"
#include "posting/server/durable_share.h"
#include "posting/server/in_process_link.h"
#include "posting/server/leader_service.h"
#include "posting/server/server_link.h"
#include "posting/server/server_share.h"

using namespace posting;

namespace {

using namespace test_clients;

const size_t kFirstLeftBit = DPF_KEY_BYTES(0, 0) + 16;  // a bit byte of level 1

// A write of a pair made other than by prepQuery, with a sketch proof that
// passes and the row-tag correction that fits row.
GenuineWrite forgedWrite(const attack_keys::KeyPair &pair, int row) {
  GenuineWrite w{pair.a, pair.b, Bytes(common::kServerProofBytes), Bytes(common::kServerProofBytes)};
  forged_proof::forgeSketchProof(ctx, kSeed.data(), kRows, pair.a.data(), pair.b.data(), w.proofA.data(),
                                 w.proofB.data());
  EXPECT_EQ(clientRowTagCorrection(ctx, kSeed.data(), row, pair.a.data(), pair.b.data(),
                                   w.proofA.data() + DPF_PROOF_SHARE_BYTES),
            1);
  std::copy_n(w.proofA.begin() + DPF_PROOF_SHARE_BYTES, DPF_ROW_TAG_CORRECTION_BYTES,
              w.proofB.begin() + DPF_PROOF_SHARE_BYTES);
  return w;
}

bool allZero(const std::vector<uint8_t> &bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

class ServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initializeCipher();
    followerKey_ = new common::PkeyPtr(common::generateRsaKeyPair());
    otherKey_ = new common::PkeyPtr(common::generateRsaKeyPair());
  }
  static void TearDownTestSuite() {
    delete followerKey_;
    delete otherKey_;
  }
  static common::PkeyPtr *followerKey_;
  static common::PkeyPtr *otherKey_;  // the client's and the leader's keys
};

common::PkeyPtr *ServersTest::followerKey_ = nullptr;
common::PkeyPtr *ServersTest::otherKey_ = nullptr;

TEST_F(ServersTest, RefusesMalformedKeysAndProofSharesWithoutTouchingTheTable) {
  const GenuineWrite w = makeWrite("hello");
  const auto changed = [&](const std::function<void(Bytes &)> &change) {
    Bytes key = w.keyA;
    change(key);
    return key;
  };
  const struct {
    const char *what;
    Bytes key;
  } cases[] = {
      {"short", Bytes(w.keyA.begin(), w.keyA.end() - 1)},
      {"long", changed([](Bytes &k) { k.push_back(0); })},
      {"empty", {}},
      {"another level count", changed([](Bytes &k) { k[0] = 127; })},
      {"a level count beyond 128", changed([](Bytes &k) { k[0] = 200; })},
      {"a root bit of 2", changed([](Bytes &k) { k[17] = 2; })},
      {"a left bit of 2", changed([](Bytes &k) { k[kFirstLeftBit] = 2; })},
      {"a right bit of 255", changed([](Bytes &k) { k[kKeyLen - kDataLen - 1] = 255; })},
      {"the key of another data length", Bytes(w.keyA.begin(), w.keyA.end() - 16)},
  };
  server::ServerShare share(kRows, kDataLen, 1);
  server::ServerShare::Audit audit;
  constexpr uint32_t kWriter = 7;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(share.takeKey(kWriter, c.key.data(), c.key.size()));
    EXPECT_FALSE(share.pending());
    EXPECT_FALSE(share.audit(kWriter, kSeed.data(), kSeed.data(), w.proofA.data(), w.proofA.size(), audit));
    share.settle(kWriter, true);
    EXPECT_TRUE(allZero(share.table()));
  }
  // A proof share of the wrong length gets no answer, and the write it
  // belongs to is dropped on the verdict that follows.
  ASSERT_TRUE(share.takeKey(kWriter, w.keyA.data(), w.keyA.size()));
  for (size_t length : {size_t{0}, size_t{175}, size_t{177}})
    EXPECT_FALSE(share.audit(kWriter, kSeed.data(), kSeed.data(), Bytes(length).data(), length, audit)) << length;
  share.settle(kWriter, false);
  EXPECT_TRUE(allZero(share.table()));
  // A malformed key in place of a pending one leaves the writer nothing
  // pending.
  ASSERT_TRUE(share.takeKey(kWriter, w.keyA.data(), w.keyA.size()));
  EXPECT_FALSE(share.takeKey(kWriter, cases[0].key.data(), cases[0].key.size()));
  EXPECT_FALSE(share.pending(kWriter));
  // The share goes on serving well-formed keys, with one audit per write.
  ASSERT_TRUE(share.takeKey(kWriter, w.keyA.data(), w.keyA.size()));
  EXPECT_TRUE(share.audit(kWriter, kSeed.data(), kSeed.data(), w.proofA.data(), w.proofA.size(), audit));
  EXPECT_FALSE(share.audit(kWriter, kSeed.data(), kSeed.data(), w.proofA.data(), w.proofA.size(), audit));
  share.settle(kWriter, true);
  EXPECT_FALSE(share.pending());
  EXPECT_FALSE(allZero(share.table()));
}

// Each writer has its own pending write; settled together, the accepted
// ones are applied in one pass and the table is what applying them one by
// one gives.
TEST_F(ServersTest, SettlesTheWritesOfSeveralWritersInOnePass) {
  const std::vector<GenuineWrite> writes = {makeWrite("one"), makeWrite("two"), makeWrite("three")};
  server::ServerShare batched(kRows, kDataLen, 2), oneByOne(kRows, kDataLen, 1);
  for (uint32_t writer = 0; writer < writes.size(); ++writer) {
    ASSERT_TRUE(batched.takeKey(writer, writes[writer].keyA.data(), writes[writer].keyA.size()));
    ASSERT_TRUE(oneByOne.takeKey(writer, writes[writer].keyA.data(), writes[writer].keyA.size()));
  }
  EXPECT_TRUE(batched.pending(1));
  batched.settle({{0, true}, {1, false}, {2, true}});
  EXPECT_FALSE(batched.pending());
  oneByOne.settle(0, true);
  oneByOne.settle(1, false);
  oneByOne.settle(2, true);
  EXPECT_FALSE(allZero(batched.table()));
  EXPECT_EQ(batched.table(), oneByOne.table());
}

// settle may return before the rows have the accepted writes; whatever
// comes between (a writer's next key taken in place of the one accepted,
// rejected and dropped writes, audits of others), every read of the table
// holds each accepted write once, as it was when accepted, and nothing of
// any other write.
TEST_F(ServersTest, AppliesEachAcceptedWriteAsAcceptedAndNothingElseWhateverComesBeforeTheRead) {
  const std::vector<GenuineWrite> writes = {makeWrite("one"), makeWrite("two"), makeWrite("three"),
                                            makeWrite("four"), makeWrite("five")};
  const auto take = [](server::ServerShare &share, uint32_t writer, const GenuineWrite &w) {
    ASSERT_TRUE(share.takeKey(writer, w.keyA.data(), w.keyA.size()));
  };
  server::ServerShare share(kRows, kDataLen, 4), expected(kRows, kDataLen, 1);
  for (uint32_t writer = 0; writer < 4; ++writer) take(share, writer, writes[writer]);
  share.settle({{0, true}, {1, false}});
  take(share, 0, writes[4]);  // writer 0's next write, in place of none: its first was taken out
  share.settle(2, false);     // a writer dropped
  server::ServerShare::Audit audit;
  EXPECT_TRUE(share.audit(3, kSeed.data(), kSeed.data(), writes[3].proofA.data(), writes[3].proofA.size(), audit));
  share.settle({{3, true}, {0, false}});
  take(expected, 0, writes[0]);
  take(expected, 3, writes[3]);
  expected.settle({{0, true}, {3, true}});

  std::vector<uint8_t> combined(expected.table().size());
  share.combineInto(combined, kDataLen, 2);
  EXPECT_EQ(combined, expected.table());
  EXPECT_TRUE(allZero(share.table()));
}


// The follower's share, which keeps every audit seed it is asked to tag
// under.
class SeedRecordingShare : public server::ServerShare {
 public:
  explicit SeedRecordingShare(std::vector<Bytes> &seeds) : ServerShare(kRows, kDataLen, 1), seeds_(seeds) {}
  std::vector<bool> auditAll(const std::vector<AuditRequest> &requests) override {
    for (const AuditRequest &r : requests) seeds_.emplace_back(r.seed, r.seed + common::kSeedBytes);
    return ServerShare::auditAll(requests);
  }

 private:
  std::vector<Bytes> &seeds_;
};

// A leader with its follower in place, one round of one WRITE per client.
struct Session {
  Strings leaderLines, followerLines;
  std::vector<Bytes> followerAuditSeeds;
};

Session runSession(EVP_PKEY *followerKey, EVP_PKEY *leaderKey, const std::vector<Bytes> &clients) {
  Session s;
  EVP_PKEY_up_ref(followerKey);
  server::FollowerService followerService(kRows, kDataLen, 1, 1, common::PkeyPtr(followerKey),
                                          [&](const std::string &line) { s.followerLines.push_back(line); },
                                          std::make_unique<SeedRecordingShare>(s.followerAuditSeeds));
  server::FollowerLink follower(std::make_unique<server::InProcessFollower>(followerService), kRows * kDataLen);
  const Bytes followerStream = follower.open(kLinkSession).keyStream;
  // The settings are a temporary: the leader keeps its own copy.
  server::Leader leader(
      server::LeaderSettings{kRows, kDataLen, 1, 1, 1, "[\"news\"]", 0, 0, 0, 1}, follower,
      {records::encodeKeyStream(common::publicKeyOf(leaderKey)), followerStream},
      [&](const std::string &line) { s.leaderLines.push_back(line); },
      [](uint8_t *seed) { std::fill_n(seed, common::kSeedBytes, kSeedByte); });
  for (const Bytes &c : clients) leader.admit(std::make_unique<server::ScriptedPeer>(c));
  leader.runSession();
  return s;
}

bool has(const Strings &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(ServersTest, RejectsEveryWriteThatIsNotWhatItClaimsAndServesTheNextClient) {
  const GenuineWrite w = makeWrite("hello"), other = makeWrite("other");
  // Server B's part made for a seed the client chose after the leader's.
  const Bytes chosenSeed(common::kSeedBytes, 0x11);
  const GenuineWrite ownSeedForB = makeWrite("mine", chosenSeed);
  // Pairs that write more than one row, each with a sketch proof that
  // passes and the correction that fits the written row.
  constexpr int kRow = 5;
  const attack_keys::KeyPair genuine = attack_keys::genuinePair(ctx, kRow, postRow("mine"));
  const Strings tagsDiffer = {"round 0, client 1: the row tags differ", "round 0 write 1: client 1 rejected"};
  // The follower runs the checks itself, and fails the write on the same one.
  const Strings tagsDifferB = {"round 0, client 1: the row tags differ"};
  const Strings sketchFailsB = {"round 0, client 1: the sketch proof fails"};
  const auto attack = [&](const attack_keys::KeyPair &pair) {
    const GenuineWrite forged = forgedWrite(pair, kRow);
    return [forged](ClientScript &c) { c.write(forged); };
  };
  const records::RsaPublicKey clientKey = common::publicKeyOf(otherKey_->get());
  const records::RsaPublicKey followerKey = common::publicKeyOf(followerKey_->get());
  const auto withByte = [](Bytes key, size_t at, uint8_t value) {
    key[at] = value;
    return key;
  };
  const auto withXor = [](Bytes bytes, size_t at, uint8_t value) {
    bytes[at] ^= value;
    return bytes;
  };
  const struct {
    const char *what;
    std::function<void(ClientScript &)> write;
    Strings leaderLines, followerLines;
  } cases[] = {
      {"a genuine write", [&](ClientScript &c) { c.write(w); }, {"round 0 write 1: client 1 accepted"}, {}},
      {"a flood pair, into every row", attack(attack_keys::floodPair(postRow("flood"))), tagsDiffer, tagsDifferB},
      {"a pair that writes the sibling row too", attack(attack_keys::siblingPair(genuine, kRow)), tagsDiffer, tagsDifferB},
      {"a sibling row whose seeds differ in bit 0", attack(attack_keys::lastSeedDeltaPair(genuine, 1)), tagsDiffer,
       tagsDifferB},
      {"a sibling row whose seeds differ in the top bit",
       attack(attack_keys::lastSeedDeltaPair(genuine, (uint128_t)1 << 127)), tagsDiffer, tagsDifferB},
      {"server B's part made and sealed for a seed the client chose",
       [&](ClientScript &c) {
         c.keys(0, ownSeedForB.keyA, ownSeedForB.keyB).proofs(ownSeedForB.proofA, ownSeedForB.proofB, chosenSeed);
       },
       {"round 0 write 1: client 1 rejected"},
       {"round 0, client 1: the sealed audit seed differs from the leader's"}},
      {"key A with a bit byte of 2",
       [&](ClientScript &c) { c.keys(0, withByte(w.keyA, kFirstLeftBit, 2), w.keyB).proofs(w.proofA, w.proofB); },
       {"round 0, client 1: key A is malformed", "round 0 write 1: client 1 rejected"}, {}},
      {"key A of another level count",
       [&](ClientScript &c) { c.keys(0, withByte(w.keyA, 0, 64), w.keyB).proofs(w.proofA, w.proofB); },
       {"round 0, client 1: key A is malformed", "round 0 write 1: client 1 rejected"}, {}},
      {"key B with a bit byte of 2",
       [&](ClientScript &c) { c.keys(0, w.keyA, withByte(w.keyB, 17, 2)).proofs(w.proofA, w.proofB); },
       {"round 0 write 1: client 1 rejected"},
       {"round 0, client 1: key B is malformed", "round 0, client 1: no key B is pending"}},
      {"key B a byte short, which makes the frame short",
       [&](ClientScript &c) { c.keys(0, w.keyA, Bytes(w.keyB.begin(), w.keyB.end() - 1)); },
       {"client 1 dropped: it sent its keys in " + std::to_string(common::keysPayloadBytes(kDataLen) - 1) +
        " bytes, not " + std::to_string(common::keysPayloadBytes(kDataLen))},
       {}},
      {"a data correction of key A that key B does not share",
       [&](ClientScript &c) { c.keys(0, withXor(w.keyA, kKeyLen - 1, 3), w.keyB).proofs(w.proofA, w.proofB); },
       {"round 0, client 1: the keys' correction words differ", "round 0 write 1: client 1 rejected"},
       {"round 0, client 1: the keys' correction words differ"}},
      {"keys of one write, proofs of another",
       [&](ClientScript &c) { c.keys(0, w.keyA, w.keyB).proofs(other.proofA, other.proofB); },
       {"round 0 write 1: client 1 rejected"}, sketchFailsB},
      {"proof share B changed",
       [&](ClientScript &c) { c.keys(0, w.keyA, w.keyB).proofs(w.proofA, withXor(w.proofB, 5, 1)); },
       {"round 0 write 1: client 1 rejected"}, sketchFailsB},
      {"another round", [&](ClientScript &c) { c.keys(3, w.keyA, w.keyB); }, {"client 1 dropped: it is in round 3"},
       {}},
      {"a proofs frame too long",
       [&](ClientScript &c) { c.keys(0, w.keyA, w.keyB).frame(Bytes(common::kProofsPayloadBytes + 1)); },
       {"client 1 dropped: it sent its proof shares in 385 bytes, not 384"}, {}},
      {"a client given a topic list of its own, to tag its posts",
       [&](ClientScript &c) {
         c = ClientScript(clientKey, followerKey, {"news\u200b"});
         c.write(w);
       },
       {"round 0 write 1: client 1 rejected"},
       {"client 1: it received another topic list; its writes will fail", "round 0, client 1: key B does not open",
        "round 0, client 1: proof share B does not open"}},
      {"a wrapped secret that does not unwrap, so key B does not open",
       [&](ClientScript &c) {
         c = ClientScript(clientKey, common::publicKeyOf(otherKey_->get()));
         c.write(w);
       },
       {"round 0 write 1: client 1 rejected"},
       {"client 1: its secret does not unwrap; its writes will fail", "round 0, client 1: key B does not open",
        "round 0, client 1: proof share B does not open"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ClientScript faulty(clientKey, followerKey);
    c.write(faulty);
    faulty.stays();
    ClientScript honest(clientKey, followerKey);
    honest.write(other).stays();
    const Session s = runSession(followerKey_->get(), otherKey_->get(), {faulty.bytes(), honest.bytes()});
    for (const std::string &line : c.leaderLines) EXPECT_TRUE(has(s.leaderLines, line)) << line;
    for (const std::string &line : c.followerLines) EXPECT_TRUE(has(s.followerLines, line)) << line;
    EXPECT_EQ(s.followerLines.size(), c.followerLines.size());
    // Both servers tag under the one seed the leader drew, whatever the
    // client sealed.
    EXPECT_FALSE(s.followerAuditSeeds.empty());
    for (const Bytes &seed : s.followerAuditSeeds) EXPECT_EQ(seed, kSeed);
    // The second client is served whatever the first did, and only accepted
    // writes reach the table: one row each (two that drew the same row
    // share it).
    EXPECT_TRUE(has(s.leaderLines, "round 0 write 1: client 2 accepted"));
    const bool firstAccepted = has(s.leaderLines, "round 0 write 1: client 1 accepted");
    EXPECT_EQ(firstAccepted, std::string(c.what) == "a genuine write");
    EXPECT_TRUE(has(s.leaderLines, "round 0: rows in use 1") ||
                (firstAccepted && has(s.leaderLines, "round 0: rows in use 2")));
  }
}

Bytes roundBytes(uint64_t round) {
  const auto bytes = common::roundAsBytes(round);
  return Bytes(bytes.begin(), bytes.end());
}

// A follower of one session (the topic list ["news"] given) and what one
// client sealed for it, relayed as the leader relays it.
struct FollowerFixture {
  FollowerFixture(EVP_PKEY *followerKey, int minWriters)
      : followerKey(followerKey),
        follower(kRows, kDataLen, 1, minWriters, upRef(followerKey), [this](const std::string &line) {
          lines.push_back(line);
        }) {
    follower.handle(server::linkSessionRequest(kLinkSession));
  }
  static common::PkeyPtr upRef(EVP_PKEY *key) {
    EVP_PKEY_up_ref(key);
    return common::PkeyPtr(key);
  }
  std::optional<Bytes> request(server::LinkRequest type, std::initializer_list<Bytes> body) {
    return follower.handle(server::linkRequest(type, 1, body));
  }
  std::optional<Bytes> table(uint64_t round) {
    return follower.handle(server::linkRequest(server::kLinkTable, 0, {roundBytes(round)}));
  }
  Bytes wrapped() const { return common::wrapSecret(common::publicKeyOf(followerKey), secret, topics); }
  Bytes sealedKey(const GenuineWrite &w) { return sealer.seal({0, common::kSendKeys}, w.keyB.data(), w.keyB.size()); }
  // Proof share B, the correction and the audit seed kSeed, sealed.
  Bytes sealedProof(const GenuineWrite &w) {
    Bytes forB = w.proofB;
    forB.insert(forB.end(), kSeed.begin(), kSeed.end());
    return sealer.seal({0, common::kSendProofs}, forB.data(), forB.size());
  }
  // Client 1's write of round 0 as the leader relays it, under the audit
  // seed leaderSeed; verdict is the body of the verdict request that
  // follows (the leader's part of the check): the follower's answer to it.
  Bytes write(const GenuineWrite &w, const Bytes &verdict, const Bytes &leaderSeed = kSeed) {
    request(server::kLinkKey, {round, sealedKey(w)});
    EXPECT_EQ(request(server::kLinkProof, {round, leaderSeed, foldSeed, sealedProof(w)}), std::nullopt);
    return *request(server::kLinkVerdict, {verdict});
  }

  EVP_PKEY *followerKey;
  Strings lines;
  server::FollowerService follower;
  const common::SharedSecret secret = [] {
    common::SharedSecret made{};
    made.fill(0x42);
    return made;
  }();
  common::SealedChannel sealer{secret, common::kServerB, common::kClientToServer};
  const common::TopicDigest topics = kLinkSession.topics;
  const Bytes round = Bytes(common::kRoundBytes, 0), foldSeed = kFoldSeed;
};

// Whether the follower's answer to a verdict request says it applied the
// write.
bool applied(const Bytes &answer) {
  return answer.size() == server::kVerdictAnswerBytes && answer.back() == common::kAccepted;
}

// A leader that replays what a client sealed for the follower, or restarts
// its channel with a second secret, gets nothing it did not get the first
// time: the follower audits each write once, with the seed the client
// sealed.
TEST_F(ServersTest, FollowerAnswersAReplayingLeaderNothingNew) {
  const GenuineWrite w = makeWrite("once");
  FollowerFixture f(followerKey_->get(), 1);
  const Bytes wrapped = f.wrapped(), sealedKey = f.sealedKey(w), sealedProof = f.sealedProof(w);
  const Bytes &round = f.round, &foldSeed = f.foldSeed;
  f.request(server::kLinkSecret, {wrapped});
  f.request(server::kLinkKey, {round, sealedKey});
  f.request(server::kLinkProof, {round, kSeed, foldSeed, sealedProof});
  // The same sealed part again, and under another fold seed: no second
  // audit, and the verdict request answers the first one's part.
  f.request(server::kLinkProof, {round, kSeed, foldSeed, sealedProof});
  f.request(server::kLinkProof, {round, kSeed, Bytes(16, 9), sealedProof});
  EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "round 0, client 1: proof share B does not open"), 2);
  const Bytes first = *f.request(server::kLinkVerdict, {leaderPart(w)});
  EXPECT_TRUE(applied(first));
  // A second secret does not restart the channel: key B sealed at counter 0
  // does not open again.
  f.request(server::kLinkSecret, {wrapped});
  f.request(server::kLinkKey, {round, sealedKey});
  EXPECT_TRUE(has(f.lines, "client 1: a second secret is refused"));
  EXPECT_TRUE(has(f.lines, "round 0, client 1: key B does not open"));
  f.request(server::kLinkProof, {round, kSeed, foldSeed, sealedProof});
  EXPECT_EQ(f.request(server::kLinkVerdict, {leaderPart(w)}), Bytes{server::kNoAnswer});
  // The session opens once.
  EXPECT_THROW(f.follower.handle(server::linkSessionRequest(kLinkSession)), std::runtime_error);
}

// The follower tags under the audit seed the leader drew only when the
// client sealed that seed: otherwise (a client that chose server B's seed
// itself, or a leader that passes another) it answers nothing and drops the
// write, so not even an accepting verdict applies it. What the leader learns
// is that the two seeds differ, which it knows: it drew one and sent it.
TEST_F(ServersTest, FollowerDropsAWriteWhoseSealedSeedIsNotTheLeaders) {
  FollowerFixture f(followerKey_->get(), 1);
  f.request(server::kLinkSecret, {f.wrapped()});
  // Client 1's write, under the leader's seed leaderSeed: whether the
  // follower answered with its part of the check.
  const auto answered = [&](const GenuineWrite &w, const Bytes &leaderSeed) {
    return f.write(w, leaderPart(w), leaderSeed).size() == server::kVerdictAnswerBytes;
  };
  EXPECT_FALSE(answered(makeWrite("refused"), Bytes(common::kSeedBytes, 7)));
  EXPECT_TRUE(has(f.lines, "round 0, client 1: the sealed audit seed differs from the leader's"));
  EXPECT_EQ(f.table(0), Bytes{server::kNoTable});
  EXPECT_TRUE(has(f.lines, "the table is refused: too few writers (0 of at least 1)"));
  // The client's next write, under the seed it sealed, goes in.
  EXPECT_TRUE(answered(makeWrite("taken"), kSeed));
  const auto handedOut = f.table(0);
  ASSERT_TRUE(handedOut && handedOut->size() == kRows * kDataLen);
  EXPECT_FALSE(allZero(*handedOut));
}

// The follower decides each verdict itself, from its own part of the check
// and the part the leader sends with the verdict request: a leader that
// claims a part that is not its own, to have a write applied that the
// checks reject, gets it dropped, with nothing of it in table B. A leader
// that rejects a write, or asks for the verdict of one the follower did not
// audit, gets nothing of the follower's part.
TEST_F(ServersTest, FollowerAppliesOnlyWritesThatPassItsOwnChecksWhateverTheLeaderClaims) {
  const GenuineWrite genuine = makeWrite("genuine"), other = makeWrite("other");
  const GenuineWrite flood = forgedWrite(attack_keys::floodPair(postRow("flood")), 3);
  const auto withXor = [](Bytes bytes, size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  const struct {
    const char *what;
    const GenuineWrite &write;
    Bytes verdict;     // the leader's part
    bool audited;      // the follower answers with its part
    const char *line;  // the follower's, when the write is dropped
  } cases[] = {
      {"a genuine write, with the leader's own part", genuine, leaderPart(genuine), true, nullptr},
      {"a flood pair, with the leader's own part", flood, leaderPart(flood), true,
       "round 0, client 1: the row tags differ"},
      {"a genuine write, with another write's part", genuine, leaderPart(other), true, nullptr},
      {"a genuine write, with the sketch answer changed", genuine, withXor(leaderPart(genuine), 1), true,
       "round 0, client 1: the sketch proof fails"},
      {"a genuine write, with the row-tag digest changed", genuine,
       withXor(leaderPart(genuine), server::kAuditPartBytes), true, "round 0, client 1: the row tags differ"},
      {"a write the leader rejects", genuine, Bytes{server::kNoAnswer}, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FollowerFixture f(followerKey_->get(), 1);
    f.request(server::kLinkSecret, {f.wrapped()});
    const Bytes answer = f.write(c.write, c.verdict);
    const bool genuineVerdict = &c == cases;
    EXPECT_EQ(applied(answer), genuineVerdict);
    EXPECT_EQ(answer.size(), c.audited ? server::kVerdictAnswerBytes : 1);
    if (c.line) {
      EXPECT_TRUE(has(f.lines, c.line));
    }
    const auto table = f.table(0);
    EXPECT_EQ(table && table->size() == kRows * kDataLen, genuineVerdict);
    if (!genuineVerdict) {
      EXPECT_TRUE(has(f.lines, "the table is refused: too few writers (0 of at least 1)"));
    }
  }
  // A verdict request for a write whose proof request never came.
  FollowerFixture f(followerKey_->get(), 1);
  f.request(server::kLinkSecret, {f.wrapped()});
  f.request(server::kLinkKey, {f.round, f.sealedKey(genuine)});
  EXPECT_EQ(f.request(server::kLinkVerdict, {leaderPart(genuine)}), Bytes{server::kNoAnswer});
  EXPECT_EQ(f.table(0), Bytes{server::kNoTable});
}

// A follower that says it applied a write that the checks reject (on its
// part as it sent it, or one the leader rejected) holds a write that table
// A lacks: every row of A XOR B would be garbled. The leader tells no
// client the write was accepted and ends the session (a service that goes
// on links again, and the opening then keeps only the writes both hold).
TEST_F(ServersTest, LeaderEndsTheSessionWhenTheFollowerAppliesAWriteTheChecksReject) {
  const GenuineWrite w = makeWrite("hello");
  const auto withByte = [](Bytes key, size_t at, uint8_t value) {
    key[at] = value;
    return key;
  };
  server::TableShare::Audit forged;
  forged.answer.fill(7);
  const Bytes acceptsForged = [&] {
    Bytes answer = server::auditPart(&forged);
    answer.push_back(common::kAccepted);
    return answer;
  }();
  const Bytes acceptsGenuine = [&] {
    Bytes answer = leaderPart(w);  // what a follower's genuine part is
    answer.push_back(common::kAccepted);
    return answer;
  }();
  const struct {
    const char *what;
    Bytes keyA, verdict;
  } cases[] = {
      {"a part that fails the checks", w.keyA, acceptsForged},
      {"a write whose key A is malformed", withByte(w.keyA, kFirstLeftBit, 2), acceptsGenuine},
  };
  const records::RsaPublicKey clientKey = common::publicKeyOf(otherKey_->get());
  const Bytes followerStream = records::encodeKeyStream(common::publicKeyOf(followerKey_->get()));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes script;
    for (const Bytes &answer : {server::linkOpened({0, false, {}, followerStream}), c.verdict})
      common::appendFrame(script, answer.data(), answer.size());
    server::FollowerLink follower(std::make_unique<server::ScriptedPeer>(script), kRows * kDataLen);
    server::LeaderSettings settings;
    settings.rows = kRows;
    settings.dataLen = kDataLen;
    settings.rounds = 1;
    settings.writes = 1;
    settings.topics = "[\"news\"]";
    settings.minWriters = 1;
    follower.open(kLinkSession);
    Strings lines;
    server::Leader leader(
        settings, follower, {records::encodeKeyStream(clientKey), followerStream},
        [&](const std::string &line) { lines.push_back(line); },
        [](uint8_t *seed) { std::fill_n(seed, common::kSeedBytes, kSeedByte); });
    ClientScript client(clientKey, common::publicKeyOf(followerKey_->get()));
    client.keys(0, c.keyA, w.keyB).proofs(w.proofA, w.proofB).stays();
    leader.admit(std::make_unique<server::ScriptedPeer>(client.bytes()));
    try {
      leader.runSession();
      ADD_FAILURE() << "the session went on";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(std::string(error.what()), "round 0, client 1: the follower applied a write that the checks reject");
    }
    EXPECT_FALSE(has(lines, "round 0 write 1: client 1 accepted"));
  }
}

// A client of the follower's as the leader relays it: its secret once, then
// key B of each write sealed for the write's round.
class FollowerClient {
 public:
  FollowerClient(server::FollowerService &follower, EVP_PKEY *followerKey, uint32_t id)
      : follower_(follower), id_(id), sealer_(secret(id), common::kServerB, common::kClientToServer) {
    const auto topics = common::topicListDigest({"news"});
    follower_.handle(server::linkRequest(server::kLinkSecret, id_,
                                         {common::wrapSecret(common::publicKeyOf(followerKey), secret(id), topics)}));
  }
  // Key B of a write in round; the verdict is left to the caller.
  void key(uint64_t round, const GenuineWrite &w) {
    follower_.handle(server::linkRequest(server::kLinkKey, id_,
                                         {roundBytes(round),
                                          sealer_.seal({round, common::kSendKeys}, w.keyB.data(), w.keyB.size())}));
  }
  // The proof request and the verdict request of the write whose key B
  // went last, with the leader's genuine part of the check: the follower's
  // answer.
  Bytes accept(uint64_t round, const GenuineWrite &w) {
    Bytes forB = w.proofB;
    forB.insert(forB.end(), kSeed.begin(), kSeed.end());
    follower_.handle(server::linkRequest(
        server::kLinkProof, id_,
        {roundBytes(round), kSeed, kFoldSeed, sealer_.seal({round, common::kSendProofs}, forB.data(), forB.size())}));
    return *follower_.handle(server::linkRequest(server::kLinkVerdict, id_, {leaderPart(w)}));
  }
  Bytes writeAccepted(uint64_t round, const GenuineWrite &w) {
    key(round, w);
    return accept(round, w);
  }

 private:
  static common::SharedSecret secret(uint32_t id) {
    common::SharedSecret s{};
    s.fill(static_cast<uint8_t>(id));
    return s;
  }
  server::FollowerService &follower_;
  uint32_t id_;
  common::SealedChannel sealer_;
};

// Table B goes out only after the round's writes are settled and when at
// least two clients wrote into it. It counts as writers only the clients
// whose writes it applied.
TEST_F(ServersTest, FollowerHandsOutItsTableOnlyForEnoughWriters) {
  FollowerFixture f(followerKey_->get(), 2);
  server::FollowerService &follower = f.follower;
  const auto refused = Bytes{server::kNoTable};
  FollowerClient one(follower, followerKey_->get(), 1), two(follower, followerKey_->get(), 2);
  EXPECT_EQ(f.table(0), refused);
  one.writeAccepted(0, makeWrite("one"));
  EXPECT_EQ(f.table(0), refused);  // one writer
  one.writeAccepted(0, makeWrite("one again"));
  EXPECT_EQ(f.table(0), refused);  // still one writer
  const GenuineWrite second = makeWrite("two");
  two.key(0, second);
  EXPECT_EQ(f.table(0), refused);  // its write is pending
  two.accept(0, second);
  const auto handedOut = f.table(0);
  ASSERT_TRUE(handedOut);
  EXPECT_EQ(handedOut->size(), kRows * kDataLen);
  EXPECT_TRUE(has(f.lines, "the table is refused: too few writers (1 of at least 2)"));
  EXPECT_TRUE(has(f.lines, "the table is refused: a write is pending (1 of at least 2)"));
  EXPECT_THROW(follower.handle(server::linkRequest(server::kLinkVerdict, 2, {Bytes(3, common::kAccepted)})),
               std::runtime_error);
}

// The follower's share, which counts the writes of each pass that settles
// writes and of each batch of audits.
class CountingShare : public server::ServerShare {
 public:
  CountingShare(std::vector<size_t> &passes, std::vector<size_t> &audits)
      : ServerShare(kRows, kDataLen, 1), passes_(passes), audits_(audits) {}
  void settle(const Verdicts &verdicts) override {
    passes_.push_back(verdicts.size());
    ServerShare::settle(verdicts);
  }
  std::vector<bool> auditAll(const std::vector<AuditRequest> &requests) override {
    audits_.push_back(requests.size());
    return ServerShare::auditAll(requests);
  }

 private:
  std::vector<size_t> &passes_, &audits_;
};

// A follower on a CountingShare with clients 1 and 2, and a run of their
// requests as the leader relays them, handled together.
struct FollowerRun {
  explicit FollowerRun(EVP_PKEY *followerKey)
      : follower(kRows, kDataLen, 1, 2, FollowerFixture::upRef(followerKey),
                 [this](const std::string &line) { lines.push_back(line); },
                 std::make_unique<CountingShare>(passes, audits)) {
    follower.handle(server::linkSessionRequest(kLinkSession));
    for (uint32_t client : {1u, 2u}) {
      common::SharedSecret secret{};
      secret.fill(static_cast<uint8_t>(client));
      sealers.push_back(std::make_unique<common::SealedChannel>(secret, common::kServerB, common::kClientToServer));
      follower.handle(server::linkRequest(
          server::kLinkSecret, client,
          {common::wrapSecret(common::publicKeyOf(followerKey), secret, kLinkSession.topics)}));
    }
  }
  void key(uint32_t client, const GenuineWrite &w, uint64_t round = 0) {
    run.push_back(server::linkRequest(
        server::kLinkKey, client,
        {roundBytes(round), sealers[client - 1]->seal({round, common::kSendKeys}, w.keyB.data(), w.keyB.size())}));
  }
  void proof(uint32_t client, const GenuineWrite &w, uint64_t round = 0) {
    Bytes forB = w.proofB;
    forB.insert(forB.end(), kSeed.begin(), kSeed.end());
    run.push_back(server::linkRequest(server::kLinkProof, client,
                                      {roundBytes(round), kSeed, kFoldSeed,
                                       sealers[client - 1]->seal({round, common::kSendProofs}, forB.data(),
                                                                 forB.size())}));
  }
  void write(uint32_t client, const GenuineWrite &w, uint64_t round = 0) {
    key(client, w, round);
    proof(client, w, round);
  }
  void verdict(uint32_t client, const GenuineWrite &w) {
    run.push_back(server::linkRequest(server::kLinkVerdict, client, {leaderPart(w)}));
  }
  // The write, then its verdict request.
  void writeDecided(uint32_t client, const GenuineWrite &w, uint64_t round = 0) {
    write(client, w, round);
    verdict(client, w);
  }
  void table(uint64_t round) { run.push_back(server::linkRequest(server::kLinkTable, 0, {roundBytes(round)})); }
  std::vector<Bytes> handle() {
    std::vector<Bytes> answers = follower.handleAll(run);
    run.clear();
    return answers;
  }

  std::vector<size_t> passes, audits;
  Strings lines;
  server::FollowerService follower;
  std::vector<std::unique_ptr<common::SealedChannel>> sealers;
  std::vector<Bytes> run;
};

// Handles f's run of three writes with their verdicts, then a table
// request: each verdict applied its write; table B.
Bytes threeAppliedThenTable(FollowerRun &f) {
  f.table(0);
  const std::vector<Bytes> answers = f.handle();
  EXPECT_EQ(answers.size(), 4u);
  for (size_t i = 0; i < 3 && i < answers.size(); ++i) EXPECT_TRUE(applied(answers[i])) << i;
  return answers.size() == 4 ? answers[3] : Bytes();
}

// Requests that arrived together are handled in order, and the writes of
// their verdict requests are settled in one pass; a request that could
// tell (here a client's next key B, which would drop its write decided
// just before, and the table request) settles those before it first.
TEST_F(ServersTest, FollowerSettlesTheVerdictsThatArriveTogetherInOnePass) {
  FollowerRun f(followerKey_->get());
  const GenuineWrite one = makeWrite("one"), two = makeWrite("two"), again = makeWrite("one again");
  for (const auto &[client, w] : {std::pair{1u, &one}, {2u, &two}, {1u, &again}}) f.writeDecided(client, *w);
  const Bytes tableB = threeAppliedThenTable(f);
  EXPECT_EQ(tableB.size(), kRows * kDataLen);
  // The first two verdicts went in one pass; every other pass settles one
  // write (the third verdict), or drops one (each key B's arrival drops
  // the client's write before it).
  std::vector<size_t> verdictPasses;
  std::copy_if(f.passes.begin(), f.passes.end(), std::back_inserter(verdictPasses), [](size_t n) { return n > 1; });
  EXPECT_EQ(verdictPasses, std::vector<size_t>{2});

  // Another client's key of a later round settles the verdict before it
  // too: with the write settled, nothing is pending, and the later round
  // begins (dropping round 1, whose table never went out).
  const GenuineWrite round1 = makeWrite("one, round 1");
  f.writeDecided(1, round1, 1);
  f.write(2, makeWrite("two, round 2"), 2);
  f.handle();
  EXPECT_TRUE(has(f.lines, "round 1: its table never went out; its writes are dropped"));
  for (const std::string &line : f.lines) EXPECT_EQ(line.find("refused"), std::string::npos) << line;
}

// The proofs that arrived together are audited in one pass, each for the
// key B pending when its proof came: a request that could tell (the
// client's verdict, its next key B) runs the audits before it first. Only
// the writes whose verdicts accept reach table B, a replaced one never.
TEST_F(ServersTest, FollowerAuditsTheProofsThatArriveTogetherInOnePass) {
  FollowerRun f(followerKey_->get());
  const GenuineWrite one = makeWrite("one"), two = makeWrite("two"), replaced = makeWrite("replaced"),
                     again = makeWrite("one again");
  f.write(1, one);
  f.write(2, two);
  f.verdict(1, one);
  f.verdict(2, two);
  f.write(1, replaced);
  f.write(1, again);
  f.verdict(1, again);
  const Bytes tableB = threeAppliedThenTable(f);
  EXPECT_EQ(f.audits, (std::vector<size_t>{2, 1, 1}));
  server::ServerShare expected(kRows, kDataLen, 1);
  for (const GenuineWrite *w : {&one, &two, &again}) {
    ASSERT_TRUE(expected.takeKey(1, w->keyB.data(), w->keyB.size()));
    expected.settle(1, true);
  }
  EXPECT_EQ(tableB, expected.table());
}

// A client that left is forgotten but for its id: its channel is dropped,
// so nothing sealed in it opens any more (a service that goes on keeps no
// channel of the clients gone), and a second secret for it is refused still,
// so a leader cannot restart the channel to replay what it sealed.
TEST_F(ServersTest, FollowerForgetsAClientThatLeftButItsSecret) {
  FollowerFixture f(followerKey_->get(), 1);
  FollowerClient one(f.follower, followerKey_->get(), 1);
  one.key(0, makeWrite("before it left"));
  EXPECT_FALSE(has(f.lines, "round 0, client 1: key B does not open"));
  f.follower.handle(server::linkRequest(server::kLinkLeft, 1));
  one.key(0, makeWrite("after it left"));
  EXPECT_TRUE(has(f.lines, "round 0, client 1: key B does not open"));
  const FollowerClient again(f.follower, followerKey_->get(), 1);
  EXPECT_TRUE(has(f.lines, "client 1: a second secret is refused"));
}

// A leader that asks for table B after each WRITE phase of a round gets
// each phase's writes apart (A XOR B of the phase alone). The follower
// hands out one table per round, the round named by the keys its clients
// sealed, and takes no key of a round whose table went out.
TEST_F(ServersTest, FollowerHandsOutOneTablePerRound) {
  FollowerFixture f(followerKey_->get(), 2);
  FollowerClient one(f.follower, followerKey_->get(), 1), two(f.follower, followerKey_->get(), 2);
  const auto handedOut = [](const std::optional<Bytes> &answer) { return answer && answer->size() == kRows * kDataLen; };

  one.writeAccepted(0, makeWrite("one, first phase"));
  two.writeAccepted(0, makeWrite("two, first phase"));
  EXPECT_TRUE(handedOut(f.table(0)));
  // The round's second WRITE phase: its keys are refused, and so is a
  // second table of the round.
  one.writeAccepted(0, makeWrite("one, second phase"));
  two.writeAccepted(0, makeWrite("two, second phase"));
  EXPECT_FALSE(handedOut(f.table(0)));
  EXPECT_TRUE(has(f.lines, "round 0, client 1: key B is refused: the table of round 0 went out"));
  EXPECT_TRUE(has(f.lines, "the table is refused: the table of round 0 went out"));

  // The next round is served, once; then neither it nor an earlier one.
  one.writeAccepted(1, makeWrite("one, round 1"));
  two.writeAccepted(1, makeWrite("two, round 1"));
  EXPECT_TRUE(handedOut(f.table(1)));
  EXPECT_FALSE(handedOut(f.table(1)));
  EXPECT_FALSE(handedOut(f.table(0)));

  // A round whose table never went out ends when a later round's key
  // comes: its writes are dropped, and its table is never handed out.
  one.writeAccepted(3, makeWrite("one, round 3"));
  two.writeAccepted(3, makeWrite("two, round 3"));
  one.writeAccepted(4, makeWrite("one, round 4"));
  EXPECT_TRUE(has(f.lines, "round 3: its table never went out; its writes are dropped"));
  EXPECT_FALSE(handedOut(f.table(3)));
  two.writeAccepted(3, makeWrite("two, round 3 again"));
  EXPECT_TRUE(has(f.lines, "round 3, client 2: key B is refused: the table holds the writes of round 4"));
  two.writeAccepted(4, makeWrite("two, round 4"));
  EXPECT_TRUE(handedOut(f.table(4)));

  // The next leader's session, whose clients' channels are new, counts its
  // rounds afresh.
  f.follower.endSession();
  f.follower.handle(server::linkSessionRequest(kLinkSession));
  FollowerClient again(f.follower, followerKey_->get(), 1), other(f.follower, followerKey_->get(), 2);
  again.writeAccepted(0, makeWrite("one, next session"));
  other.writeAccepted(0, makeWrite("two, next session"));
  EXPECT_TRUE(handedOut(f.table(0)));
}

// A throw-away state folder, removed with everything in it.
struct TempFolder {
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "follower-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    root = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(root); }
  std::string state() const { return root + "/state"; }
  std::string root;
};

// A follower of two writers at least on a state folder, whose table of
// round 0 went out with the writes of clients 1 and 2, once each.
class HandedOutRound {
 public:
  HandedOutRound(EVP_PKEY *followerKey, const std::string &stateDir) : key_(followerKey), stateDir_(stateDir) {
    restart();
    follower->handle(server::linkSessionRequest(kLinkSession));
    FollowerClient one(*follower, key_, 1), two(*follower, key_, 2);
    one.writeAccepted(0, makeWrite("one"));
    two.writeAccepted(0, makeWrite("two"));
    table = *this->tableOf(0);
  }
  // The follower made again on its folder, as after its restart.
  void restart() {
    follower.reset();
    follower = std::make_unique<server::FollowerService>(kRows, kDataLen, 1, 2, FollowerFixture::upRef(key_),
                                                         [this](const std::string &line) { lines.push_back(line); },
                                                         nullptr, std::nullopt, stateDir_);
  }
  // A restarted leader's session, which claims round 0 with writes: the
  // follower's opening.
  server::LinkOpening relink(const server::WriteCounts &writes) {
    follower->endSession();
    const Bytes answer =
        *follower->handle(server::linkSessionRequest({kRows, kDataLen, kLinkSession.topics, 0, writes, true}));
    server::LinkOpening opening;
    EXPECT_TRUE(answer[0] == server::kLinkOpened &&
                server::readLinkOpening(answer.data() + 1, answer.size() - 1, opening));
    return opening;
  }
  std::optional<Bytes> tableOf(uint64_t round) {
    return follower->handle(server::linkRequest(server::kLinkTable, 0, {roundBytes(round)}));
  }

  std::unique_ptr<server::FollowerService> follower;
  Strings lines;
  Bytes table;  // table B of round 0, as it went out

 private:
  EVP_PKEY *key_;
  std::string stateDir_;
};

const server::WriteCounts kRound0Writes{{1, 1}, {2, 1}};

// The leader restarted during round 0's READ asks for its table B again:
// it gets the bytes it got, in the same session or the next, and after
// the follower's own restart; a key added to the round is refused. Once
// the leader confirms that a client had the READ, the round's writes are
// gone from the folder and its table is refused.
TEST_F(ServersTest, FollowerHandsOutAHandedOutRoundsTableAgainAsItWas) {
  const TempFolder folder;
  HandedOutRound r(followerKey_->get(), folder.state());
  ASSERT_EQ(r.table.size(), kRows * kDataLen);
  EXPECT_EQ(r.tableOf(0), r.table);
  FollowerClient(*r.follower, followerKey_->get(), 3).writeAccepted(0, makeWrite("three, added"));
  EXPECT_TRUE(has(r.lines, "round 0, client 3: key B is refused: the table of round 0 went out"));
  EXPECT_EQ(r.tableOf(0), r.table);
  for (const bool followerRestarts : {false, true}) {
    SCOPED_TRACE(followerRestarts ? "the follower restarted too" : "the leader restarted");
    if (followerRestarts) r.restart();
    const server::LinkOpening opening = r.relink(kRound0Writes);
    EXPECT_EQ(opening.round, 0u);
    EXPECT_TRUE(opening.atRead);
    EXPECT_EQ(opening.writes, kRound0Writes);
    EXPECT_EQ(r.tableOf(0), r.table);
  }
  EXPECT_TRUE(has(r.lines, "round 0: its table goes out again, as it went before"));
  r.follower->handle(server::linkRequest(server::kLinkPublished, 0, {roundBytes(0)}));
  EXPECT_EQ(r.tableOf(0), Bytes{server::kNoTable});
  r.restart();
  EXPECT_FALSE(r.relink(kRound0Writes).atRead);
  EXPECT_EQ(r.tableOf(0), Bytes{server::kNoTable});
}

// Two tables of one round that differ by one writer's write would give the
// leader that writer's row: a leader that changes the round after its
// table went out, by a session that leaves a client's write out or claims
// another, or by going on to a later round, gets no table of it again.
TEST_F(ServersTest, FollowerRefusesTheTableOfAHandedOutRoundOnceTheLeaderChangedIt) {
  const struct {
    const char *what;
    server::WriteCounts claimed;
    uint64_t laterKey;  // a key of round 1 first, when 1
  } cases[] = {
      {"client 2's write left out", {{1, 1}}, 0},
      {"a write of client 3 claimed", {{1, 1}, {2, 1}, {3, 1}}, 0},
      {"a second write of client 1 claimed", {{1, 2}, {2, 1}}, 0},
      {"a key of the next round", kRound0Writes, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const TempFolder folder;
    HandedOutRound r(followerKey_->get(), folder.state());
    const server::LinkOpening opening = r.relink(c.claimed);
    EXPECT_EQ(opening.atRead, c.laterKey == 1);
    if (c.laterKey) FollowerClient(*r.follower, followerKey_->get(), 3).writeAccepted(1, makeWrite("round 1"));
    EXPECT_EQ(r.tableOf(0), Bytes{server::kNoTable});
    r.restart();
    EXPECT_FALSE(r.relink(kRound0Writes).atRead);
    EXPECT_EQ(r.tableOf(0), Bytes{server::kNoTable});
  }
}

// The last n bytes that peer was sent, before the last skip bytes.
Bytes lastSent(const server::ScriptedPeer &peer, size_t n, size_t skip = 0) {
  const Bytes &sent = peer.sent();
  if (sent.size() < n + skip) return {};
  return Bytes(sent.end() - static_cast<long>(n + skip), sent.end() - static_cast<long>(skip));
}

// A leader restarted on its state folder during round 0's READ, before
// any client answered it, goes on from that READ with its follower
// (restarted too): it makes its table A of the round again, gets the same
// table B, and sends the client that comes back the very table the
// round's clients were sent; that client's answer confirms the round on
// both servers.
TEST_F(ServersTest, ALeaderRestartedDuringAReadSendsTheSameTableAgain) {
  const TempFolder leaderFolder, followerFolder;
  const records::RsaPublicKey clientKey = common::publicKeyOf(otherKey_->get()),
                              followerKey = common::publicKeyOf(followerKey_->get());
  const size_t tableBytes = kRows * kDataLen;
  Strings lines;
  const auto report = [&](const std::string &line) { lines.push_back(line); };
  server::LeaderSettings settings{kRows, kDataLen, 1, 1, 1, "[\"news\"]", 0, 0, 0, 2};
  // One session of the servers on their folders with clients, each on a
  // peer of its own; the leader's share is the durable one that opens.
  const auto serve = [&](const std::vector<Bytes> &clients,
                         const std::function<void(server::DurableShare &, const server::LinkOpening &)> &resume) {
    server::FollowerService followerService(kRows, kDataLen, 1, 2, FollowerFixture::upRef(followerKey_->get()),
                                            report, nullptr, std::nullopt, followerFolder.state());
    server::FollowerLink link(std::make_unique<server::InProcessFollower>(followerService), tableBytes);
    auto share = std::make_unique<server::DurableShare>(std::make_unique<server::ServerShare>(kRows, kDataLen, 1),
                                                        leaderFolder.state(), kRows, kDataLen);
    server::DurableShare &durable = *share;
    const std::optional<uint64_t> unconfirmed = durable.unconfirmed();
    const server::LinkOpening opening = link.open({kRows, kDataLen, kLinkSession.topics,
                                                   unconfirmed.value_or(durable.round()), durable.writes(),
                                                   unconfirmed.has_value()});
    server::LeaderSettings these = settings;
    these.published = [&durable](uint64_t round) { durable.confirmPublished(round); };
    resume(durable, opening);
    these.firstRound = opening.round;
    these.firstRoundRead = opening.atRead;
    these.resumedWriters = opening.writes.size();
    these.firstClientId = opening.writes.empty() ? 1 : opening.writes.rbegin()->first + 1;
    server::Leader leader(these, link, {records::encodeKeyStream(clientKey), opening.keyStream}, report,
                          [](uint8_t *seed) { std::fill_n(seed, common::kSeedBytes, kSeedByte); }, std::move(share));
    std::vector<std::shared_ptr<server::ScriptedPeer>> peers;
    for (const Bytes &client : clients) {
      peers.push_back(std::make_shared<server::ScriptedPeer>(client));
      EXPECT_TRUE(leader.admit(std::make_unique<SharedPeer>(peers.back())));
    }
    leader.runSession();
    return peers;
  };
  // Round 0's clients write and are gone before they answer its READ.
  const auto first = serve({ClientScript(clientKey, followerKey).write(makeWrite("one")).bytes(),
                            ClientScript(clientKey, followerKey).write(makeWrite("two")).bytes()},
                           [](server::DurableShare &, const server::LinkOpening &) {});
  const Bytes table = lastSent(*first[0], tableBytes);
  std::string said;
  for (const std::string &line : lines) said += line + "\n";
  ASSERT_EQ(table.size(), tableBytes) << said;
  EXPECT_EQ(lastSent(*first[1], tableBytes), table);
  EXPECT_FALSE(allZero(table));  // the two writes, which may draw one of the 8 rows both

  bool atRead = false;
  const auto again = serve({ClientScript(clientKey, followerKey).stays().bytes()},
                           [&](server::DurableShare &durable, const server::LinkOpening &opening) {
                             atRead = opening.atRead;
                             EXPECT_EQ(opening.writes, kRound0Writes);
                             durable.reopen(0);
                           });
  EXPECT_TRUE(atRead);
  EXPECT_EQ(lastSent(*again[0], tableBytes, common::kPhaseBytes), table);  // DONE follows it
  EXPECT_TRUE(has(lines, "round 0: its table goes out again, as it went before"));

  // Both servers confirmed round 0: the next session goes on from round 1.
  serve({}, [](server::DurableShare &durable, const server::LinkOpening &opening) {
    EXPECT_FALSE(opening.atRead);
    EXPECT_EQ(opening.round, 1u);
    EXPECT_EQ(durable.lastClosed(), (server::DurableShare::Closed{0, server::WriteJournal::Closing::kPublished}));
  });
}

// A follower whose opening keeps more of a writer's writes than the
// leader holds would leave a write in table B that table A lacks, and
// every row of A XOR B garbled; one that goes back to an earlier round
// would hand out a closed round again; one that goes on from a READ with
// other writes than the leader's would pair table B with another table A,
// and one that goes on with the writes of a round whose table went out
// would take writes into it; a key stream longer than a key
// stream frame would go to every client, and size the wrapped secrets the
// leader takes from them. The leader refuses these openings.
TEST_F(ServersTest, LeaderRefusesAFollowersOpeningThatKeepsWritesItDoesNotHoldGoesBackOrRunsLong) {
  const server::LinkSession claim{kRows, kDataLen, kLinkSession.topics, 4, {{1, 1}, {2, 2}}};
  server::LinkSession handedOut = claim;
  handedOut.atRead = true;
  const Bytes stream = records::encodeKeyStream(common::publicKeyOf(followerKey_->get()));
  const auto keeps = [](int client) {
    return "the follower keeps writes of client " + std::to_string(client) + " that the leader does not hold";
  };
  const std::string otherRead = "the follower goes on from round 4's READ with other writes than the leader holds";
  const struct {
    const char *what;
    server::LinkOpening opening;
    std::string error;  // empty: accepted
    bool leaderHandedOut = false;  // the leader's table of round 4 went out
  } cases[] = {
      {"the writes both hold", {4, false, {{2, 1}}, stream}, ""},
      {"a later round, without writes", {6, false, {}, stream}, ""},
      {"more writes of a writer", {4, false, {{2, 3}}, stream}, keeps(2)},
      {"a writer not claimed", {4, false, {{3, 1}}, stream}, keeps(3)},
      {"writes of a later round", {5, false, {{1, 1}}, stream}, keeps(1)},
      {"an earlier round", {3, false, {}, stream}, "the follower goes on from round 3, before round 4"},
      {"the READ of the round, with its writes", {4, true, {{1, 1}, {2, 2}}, stream}, ""},
      {"the READ of the round, with fewer writes", {4, true, {{2, 2}}, stream}, otherRead},
      {"the READ of a later round", {5, true, {}, stream},
       "the follower goes on from round 5's READ with other writes than the leader holds"},
      {"the READ of the round handed out, with its writes", {4, true, {{1, 1}, {2, 2}}, stream}, "", true},
      {"the writes of the round handed out", {4, false, {}, stream},
       "the follower goes on from round 4, before round 5", true},
      {"the round after the one handed out", {5, false, {}, stream}, "", true},
      {"a key stream as long as a frame", {4, false, {}, Bytes(server::kMaxKeyStreamFrame, 0x30)}, ""},
      {"a key stream longer than a frame", {4, false, {}, Bytes(server::kMaxKeyStreamFrame + 1, 0x30)},
       "the follower sent a key stream of 4097 bytes, more than 4096"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes answer = server::linkOpened(c.opening);
    Bytes script;
    common::appendFrame(script, answer.data(), answer.size());
    server::FollowerLink link(std::make_unique<server::ScriptedPeer>(script), kRows * kDataLen);
    const server::LinkSession &sent = c.leaderHandedOut ? handedOut : claim;
    if (c.error.empty()) {
      EXPECT_EQ(link.open(sent).writes, c.opening.writes);
      continue;
    }
    try {
      link.open(sent);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

}  // namespace
