// The follower's links to leaders, without sockets: one leader is served at
// a time, and only one that opens its session within the handshake
// deadline; a silent peer is dropped at the deadline while the real leader
// is served, a second leader and one whose session differs from the
// follower's are refused with a line, and a leader that goes away mid-round
// leaves the next one a clean session.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_script.h"
#include "paced_peer.h"
#include "posting/common/frames.h"
#include "posting/common/hex_text.h"
#include "posting/common/rsa_key.h"
#include "posting/common/sealing.h"
#include "posting/server/leader_links.h"
#include "posting/server/server_link.h"
#include "posting/server/server_share.h"
#include "scratch_folder.h"

using namespace posting;

namespace {

using namespace test_clients;

constexpr int kHandshakeSeconds = 1;
// A bound for waiting on the follower in a test that fails, not a timing check.
constexpr auto kPatience = std::chrono::seconds(20);

Bytes framed(std::initializer_list<Bytes> payloads) {
  Bytes frames;
  for (const Bytes &payload : payloads) common::appendFrame(frames, payload.data(), payload.size());
  return frames;
}

// The payloads of the frames in bytes.
std::vector<Bytes> answersIn(const Bytes &bytes) {
  std::vector<Bytes> answers;
  for (size_t at = 0; at + common::kFrameHeaderBytes <= bytes.size();) {
    const size_t n = common::loadBigEndian(bytes.data() + at, common::kFrameHeaderBytes);
    at += common::kFrameHeaderBytes;
    answers.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    at += n;
  }
  return answers;
}

Bytes joined(Bytes first, const Bytes &second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

Bytes refusal(const std::string &why) {
  Bytes answer(why.begin(), why.end());
  answer.insert(answer.begin(), server::kLinkRefused);
  return answer;
}

class LeaderLinksTest : public ScratchFolder {
 protected:
  static void SetUpTestSuite() {
    initializeCipher();
    followerKey_ = new common::PkeyPtr(common::generateRsaKeyPair());
  }
  static void TearDownTestSuite() { delete followerKey_; }

  // A follower of kRows rows of kDataLen bytes that hands out its table for
  // one writer, and its links.
  struct Follower {
    explicit Follower(std::optional<common::TopicDigest> topics = std::nullopt, const std::string &stateDir = "")
        : service(kRows, kDataLen, 1, 1, sharedKey(), [this](const std::string &line) { add(line); }, nullptr,
                  topics, stateDir),
          links(service, kDataLen, kHandshakeSeconds, [this](const std::string &line) { add(line); }) {}

    // Serves peer on a thread of its own.
    std::shared_ptr<PacedPeer> serve(std::shared_ptr<PacedPeer> peer) {
      threads.emplace_back([this, peer] { links.serve(std::make_unique<SharedPeer>(peer)); });
      return peer;
    }
    void finish() {
      links.close();
      for (std::thread &thread : threads) thread.join();
      threads.clear();
    }
    ~Follower() { finish(); }
    bool said(const std::string &line) {
      const std::lock_guard<std::mutex> lock(mutex);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    server::FollowerService service;
    server::LeaderLinks links;
    std::vector<std::thread> threads;
    std::mutex mutex;
    Strings lines;

   private:
    void add(const std::string &line) {
      const std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    }
  };

  static common::PkeyPtr sharedKey() {
    EVP_PKEY_up_ref(followerKey_->get());
    return common::PkeyPtr(followerKey_->get());
  }

  // Client 1's secret, key B and proof request for a genuine write, sealed
  // under secret.
  static Bytes clientRequests(uint8_t secretByte, const GenuineWrite &w) {
    common::SharedSecret secret{};
    secret.fill(secretByte);
    common::SealedChannel sealer(secret, common::kServerB, common::kClientToServer);
    const Bytes round(common::kRoundBytes, 0), &foldSeed = kFoldSeed;
    Bytes forB = w.proofB;
    forB.insert(forB.end(), kSeed.begin(), kSeed.end());
    return framed({server::linkRequest(server::kLinkSecret, 1,
                                       {common::wrapSecret(common::publicKeyOf(followerKey_->get()), secret,
                                                           kLinkSession.topics)}),
                   server::linkRequest(server::kLinkKey, 1,
                                       {round, sealer.seal({0, common::kSendKeys}, w.keyB.data(), w.keyB.size())}),
                   server::linkRequest(server::kLinkProof, 1,
                                       {round, kSeed, foldSeed,
                                        sealer.seal({0, common::kSendProofs}, forB.data(), forB.size())})});
  }

  // Client 1's verdict request for w, with the leader's genuine part.
  static Bytes verdict(const GenuineWrite &w) {
    return server::linkRequest(server::kLinkVerdict, 1, {leaderPart(w)});
  }

  static common::PkeyPtr *followerKey_;
};

// The answer to opening, and the table B of round 0 after it, from a
// follower restarted on its state folder with client 1's write accepted.
struct Reopened {
  server::LinkOpening opening;
  Bytes table;
};

common::PkeyPtr *LeaderLinksTest::followerKey_ = nullptr;

// Waits until check holds; whether it did within kPatience.
template <class Check>
bool eventually(Check check) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(LeaderLinksTest, ServesOneLeaderThatOpensItsSessionInTimeAndRefusesEveryOther) {
  Follower follower;
  const Bytes opening = framed({server::linkSessionRequest(kLinkSession)});
  // Connected first, it says nothing: dropped at the deadline, while the
  // leader that came after it is served.
  const auto silent = follower.serve(std::make_shared<PacedPeer>(Bytes{}, 0));
  ASSERT_TRUE(silent->awaitHeld(kPatience));
  const auto leader = follower.serve(std::make_shared<PacedPeer>(opening, opening.size()));
  ASSERT_TRUE(eventually([&] { return answersIn(leader->sent()).size() == 1; }));
  const Bytes answer = answersIn(leader->sent())[0];
  ASSERT_EQ(answer[0], server::kLinkOpened);
  server::LinkOpening opened;
  ASSERT_TRUE(server::readLinkOpening(answer.data() + 1, answer.size() - 1, opened));
  EXPECT_EQ(opened.keyStream, follower.service.keyStream());
  EXPECT_TRUE(eventually([&] { return follower.said("a leader was refused: it did not open its session: the peer "
                                                    "took too long"); }));
  EXPECT_TRUE(silent->sent().empty());

  // A second leader while the first is served, and one whose first request
  // is another: each refused, with the reason, the first still served.
  const auto second = follower.serve(std::make_shared<PacedPeer>(opening));
  const auto other = follower.serve(std::make_shared<PacedPeer>(
      framed({server::linkRequest(server::kLinkTable, 0, {Bytes(common::kRoundBytes, 0)})})));
  ASSERT_TRUE(eventually([&] { return !answersIn(second->sent()).empty() && !answersIn(other->sent()).empty(); }));
  EXPECT_EQ(answersIn(second->sent()), std::vector<Bytes>{refusal("this follower serves another leader")});
  EXPECT_EQ(answersIn(other->sent()), std::vector<Bytes>{refusal("its first request does not open its session")});
  EXPECT_TRUE(follower.said("a leader was refused: this follower serves another leader"));
  EXPECT_TRUE(follower.service.sessionOpen());
  EXPECT_TRUE(leader->held());
}

TEST_F(LeaderLinksTest, ALeaderThatGoesAwayMidRoundLeavesTheNextOneACleanSession) {
  Follower follower;
  const Bytes opening = framed({server::linkSessionRequest(kLinkSession)});
  // Client 1's write is pending (audited, no verdict) when the link ends.
  const auto gone = follower.serve(std::make_shared<PacedPeer>(joined(opening, clientRequests(1, makeWrite("first")))));
  ASSERT_TRUE(eventually([&] { return follower.said("the leader's link ended: the script ended"); }));
  ASSERT_EQ(answersIn(gone->sent()).size(), 1u);

  // The next leader's client 1 is another client: its secret is taken, its
  // write opens and is checked and applied, and the table goes out, with
  // nothing left pending from the session before.
  const GenuineWrite second = makeWrite("second");
  const Bytes afterwards = joined(clientRequests(2, second),
                                  framed({verdict(second), server::linkRequest(server::kLinkTable, 0,
                                                                               {Bytes(common::kRoundBytes, 0)})}));
  const auto next = follower.serve(std::make_shared<PacedPeer>(joined(opening, afterwards)));
  ASSERT_TRUE(eventually([&] { return answersIn(next->sent()).size() == 3; }));
  const std::vector<Bytes> answers = answersIn(next->sent());
  EXPECT_EQ(answers[0][0], server::kLinkOpened);
  EXPECT_EQ(answers[1].size(), server::kVerdictAnswerBytes);
  EXPECT_EQ(answers[1].back(), common::kAccepted);
  EXPECT_EQ(answers[2].size(), kRows * kDataLen);
  for (const std::string &line : follower.lines) EXPECT_EQ(line.find("client 1"), std::string::npos) << line;
}

// A leader that kept what a client sent in an earlier session (its wrapped
// secret, sealed key B and sealed proof share B) and replays it in a new
// one, under another fold seed, would get a second audit of one write:
// to the same follower, or to one restarted on its state folder.
TEST_F(LeaderLinksTest, ASecretTakenInAnEarlierSessionIsRefusedWhenALeaderReplaysIt) {
  const Bytes opening = framed({server::linkSessionRequest(kLinkSession)});
  const GenuineWrite write = makeWrite("once");
  const Bytes requests = clientRequests(1, write);
  // The same requests, but for the fold seed, which is the leader's to
  // choose: header, round and audit seed come before it.
  std::vector<Bytes> replayed = answersIn(requests);
  std::fill_n(replayed[2].begin() + server::kLinkHeaderBytes + common::kRoundBytes + common::kSeedBytes,
              common::kSeedBytes, 4);
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "a restarted follower" : "a new session");
    const std::string stateDir = state() + (restarted ? "-restarted" : "-same");
    auto follower = std::make_unique<Follower>(std::nullopt, stateDir);
    const auto first = follower->serve(std::make_shared<PacedPeer>(joined(opening, joined(requests, framed({verdict(write)})))));
    ASSERT_TRUE(eventually([&] { return follower->said("the leader's link ended: the script ended"); }));
    ASSERT_EQ(answersIn(first->sent()).size(), 2u);
    ASSERT_EQ(answersIn(first->sent())[1].size(), server::kVerdictAnswerBytes);
    if (restarted) {
      follower.reset();
      follower = std::make_unique<Follower>(std::nullopt, stateDir);
    }
    const auto second =
        follower->serve(std::make_shared<PacedPeer>(joined(opening, framed({replayed[0], replayed[1], replayed[2], verdict(write)}))));
    ASSERT_TRUE(eventually([&] { return answersIn(second->sent()).size() == 2; }));
    EXPECT_EQ(answersIn(second->sent())[1], Bytes{server::kNoAnswer});
    EXPECT_TRUE(follower->said("client 1: its secret was taken before and is refused"));
  }
}

// A follower killed with client 1's write accepted, and restarted on its
// state folder, goes on with a leader that holds the round too: it keeps
// the writes both hold, counted from its own journal, whatever the leader
// claims, and drops the round when the leader has gone on past it.
TEST_F(LeaderLinksTest, ARestartedFollowerResumesTheRoundWithTheWritesBothServersHold) {
  const GenuineWrite write = makeWrite("kept");
  server::ServerShare tableA(kRows, kDataLen, 1);
  ASSERT_TRUE(tableA.takeKey(1, write.keyA.data(), write.keyA.size()));
  tableA.settle(1, true);
  Bytes combinedWithA(kRows * kDataLen);
  tableA.readTable([&](size_t offset, const uint8_t *part, size_t n) {
    std::copy_n(part, n, combinedWithA.begin() + static_cast<long>(offset));
  });
  const Bytes table0 = framed({server::linkRequest(server::kLinkTable, 0, {Bytes(common::kRoundBytes, 0)})});
  const auto session = [](uint64_t round, server::WriteCounts writes) {
    return framed({server::linkSessionRequest({kRows, kDataLen, kLinkSession.topics, round, std::move(writes)})});
  };
  const struct {
    const char *what;
    uint64_t round;
    server::WriteCounts claimed, kept;
  } cases[] = {
      {"the same round and writes", 0, {{1, 1}}, {{1, 1}}},
      {"a leader that claims writes the follower lacks", 0, {{1, 3}, {7, 1}}, {{1, 1}}},
      // The follower recorded and applied the write on its verdict request,
      // and the leader died before its own record: the write is never
      // published.
      {"a leader that died before recording the write", 0, {}, {}},
      {"a leader gone on to a later round", 3, {{1, 1}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stateDir = state() + "-" + std::to_string(&c - cases);
    {
      Follower before(std::nullopt, stateDir);
      const auto leader = before.serve(
          std::make_shared<PacedPeer>(joined(session(0, {}), joined(clientRequests(1, write), framed({verdict(write)})))));
      ASSERT_TRUE(eventually([&] { return answersIn(leader->sent()).size() == 2; }));
    }
    Follower after(std::nullopt, stateDir);
    const auto leader = after.serve(std::make_shared<PacedPeer>(joined(session(c.round, c.claimed), table0)));
    ASSERT_TRUE(eventually([&] { return answersIn(leader->sent()).size() == 2; }));
    const std::vector<Bytes> answers = answersIn(leader->sent());
    server::LinkOpening opened;
    ASSERT_TRUE(server::readLinkOpening(answers[0].data() + 1, answers[0].size() - 1, opened));
    EXPECT_EQ(opened.round, c.round);
    EXPECT_EQ(opened.writes, c.kept);
    if (c.kept.empty()) {
      EXPECT_EQ(answers[1], Bytes{server::kNoTable});
      continue;
    }
    // Table A XOR table B: the post in one row, every other row zero.
    ASSERT_EQ(answers[1].size(), combinedWithA.size());
    Bytes combined = combinedWithA;
    for (size_t i = 0; i < combined.size(); ++i) combined[i] ^= answers[1][i];
    const Bytes row = postRow("kept");
    EXPECT_NE(std::search(combined.begin(), combined.end(), row.begin(), row.end()), combined.end());
    const auto zeros = [](const Bytes &bytes) { return std::count(bytes.begin(), bytes.end(), 0); };
    EXPECT_EQ(zeros(combined), static_cast<long>(combined.size() - kDataLen) + zeros(row));
  }
}

TEST_F(LeaderLinksTest, RefusesALeaderWhoseSessionDiffersFromTheFollowersWithTheReason) {
  const common::TopicDigest other = common::topicListDigest({"sport"});
  const struct {
    const char *what;
    server::LinkSession session;
    std::string why;
  } cases[] = {
      {"rows", {kRows + 1, kDataLen, kLinkSession.topics}, "rows 9 at the leader, 8 here (--rows)"},
      {"data length", {kRows, kDataLen + 1, kLinkSession.topics}, "data length 161 at the leader, 160 here (--data-len)"},
      {"topic list", {kRows, kDataLen, other},
       "topic list digest " + common::lowerHex(other.data(), other.size()) + " at the leader, " +
           common::lowerHex(kLinkSession.topics.data(), kLinkSession.topics.size()) + " here (--topics-digest)"},
  };
  Follower follower(kLinkSession.topics);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto leader = follower.serve(std::make_shared<PacedPeer>(framed({server::linkSessionRequest(c.session)})));
    ASSERT_TRUE(eventually([&] { return !answersIn(leader->sent()).empty(); }));
    EXPECT_EQ(answersIn(leader->sent()), std::vector<Bytes>{refusal(c.why)});
    EXPECT_TRUE(eventually([&] { return follower.said("a leader was refused: " + c.why); }));
  }
  EXPECT_FALSE(follower.service.sessionOpen());
}

}  // namespace
