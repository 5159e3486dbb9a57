// The leader serves every client at once: a client that is slow, late for
// the write window, silent or stops reading holds up only itself, and a
// round of 200 clients is served whole. The leader and its follower run in
// this process; the clients are byte streams whose parts the tests hold
// back (PacedPeer).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_script.h"
#include "paced_peer.h"
#include "posting/server/follower_service.h"
#include "posting/server/in_process_link.h"
#include "posting/server/leader_service.h"

using namespace posting;

namespace {

using namespace test_clients;

// A bound for waiting on the leader in a test that fails, not a timing check.
constexpr auto kPatience = std::chrono::seconds(20);

class LeaderConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initializeCipher();
    followerKey_ = new common::PkeyPtr(common::generateRsaKeyPair());
    clientKey_ = new common::PkeyPtr(common::generateRsaKeyPair());
  }
  static void TearDownTestSuite() {
    delete followerKey_;
    delete clientKey_;
  }

  // A client's bytes for one genuine write; keysAt and proofsAt receive
  // where its keys and its proof shares start.
  static Bytes clientBytes(const std::string &text, size_t *keysAt = nullptr, size_t *proofsAt = nullptr) {
    const GenuineWrite w = makeWrite(text);
    ClientScript script(common::publicKeyOf(clientKey_->get()), common::publicKeyOf(followerKey_->get()));
    if (keysAt) *keysAt = script.bytes().size();
    script.keys(0, w.keyA, w.keyB);
    if (proofsAt) *proofsAt = script.bytes().size();
    script.proofs(w.proofA, w.proofB).stays();
    return script.bytes();
  }

  static server::LeaderSettings settings(int clientSeconds, int writeSeconds) {
    server::LeaderSettings s;
    s.rows = kRows;
    s.dataLen = kDataLen;
    s.rounds = 1;
    s.writes = 1;
    s.topics = "[\"news\"]";
    s.clientSeconds = clientSeconds;
    s.writeSeconds = writeSeconds;
    s.minWriters = 1;
    return s;
  }

  // A leader with its follower in place, whose session runs on a thread of
  // its own; its lines (and the follower's, after "follower: ") can be
  // waited for.
  class Deployment {
   public:
    explicit Deployment(const server::LeaderSettings &settings, int followerMinWriters = 1)
        : settings_(settings),
          followerService_(kRows, kDataLen, 1, followerMinWriters, sharedFollowerKey(),
                           [this](const std::string &line) { add("follower: " + line); }),
          link_(std::make_unique<server::InProcessFollower>(followerService_), kRows * kDataLen),
          leader_(
              settings_, link_,
              {records::encodeKeyStream(common::publicKeyOf(clientKey_->get())), link_.open(kLinkSession).keyStream},
              [this](const std::string &line) { add(line); },
              [](uint8_t *seed) { std::fill_n(seed, common::kSeedBytes, kSeedByte); }) {}
    ~Deployment() { finish(); }

    server::Leader &leader() { return leader_; }
    common::Bytes followerKeyStream() const { return followerService_.keyStream(); }
    // Admits a client; the connection stays the test's to watch.
    template <class Peer>
    std::shared_ptr<Peer> admit(std::shared_ptr<Peer> peer) {
      EXPECT_TRUE(leader_.admit(std::make_unique<SharedPeer>(peer)));
      return peer;
    }
    void start() {
      session_ = std::thread([this] {
        try {
          leader_.runSession();
        } catch (const std::exception &error) {
          add(std::string("the session failed: ") + error.what());
        }
      });
    }
    void finish() {
      if (session_.joinable()) session_.join();
    }
    // Waits until the leader has reported line; false when it does not.
    bool waitFor(const std::string &line) {
      std::unique_lock<std::mutex> lock(mutex_);
      return added_.wait_for(lock, kPatience, [&] { return has(line); });
    }
    bool reported(const std::string &line) {
      const std::lock_guard<std::mutex> lock(mutex_);
      return has(line);
    }
    // Waits until the leader has reported a line that starts with prefix.
    bool waitForLineStarting(const std::string &prefix) {
      std::unique_lock<std::mutex> lock(mutex_);
      return added_.wait_for(lock, kPatience, [&] { return !firstStarting(prefix).empty(); });
    }
    // The first line that starts with prefix, or "".
    std::string lineStarting(const std::string &prefix) {
      const std::lock_guard<std::mutex> lock(mutex_);
      return firstStarting(prefix);
    }
    std::string dump() {
      const std::lock_guard<std::mutex> lock(mutex_);
      std::string all;
      for (const std::string &line : lines_) all += line + "\n";
      return all;
    }
    size_t count(const std::string &suffix) {
      const std::lock_guard<std::mutex> lock(mutex_);
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string &line) {
        return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
      }));
    }

   private:
    static common::PkeyPtr sharedFollowerKey() {
      EVP_PKEY_up_ref(followerKey_->get());
      return common::PkeyPtr(followerKey_->get());
    }
    void add(const std::string &line) {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      added_.notify_all();
    }
    bool has(const std::string &line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }
    std::string firstStarting(const std::string &prefix) const {
      for (const std::string &line : lines_)
        if (line.rfind(prefix, 0) == 0) return line;
      return "";
    }

    std::mutex mutex_;
    std::condition_variable added_;
    Strings lines_;
    server::LeaderSettings settings_;
    server::FollowerService followerService_;
    server::FollowerLink link_;
    server::Leader leader_;
    std::thread session_;
  };

  // Whether what the leader sent a client holds the READ table's frame.
  static bool gotTable(const Bytes &sent) {
    Bytes header;
    common::appendFrame(header, nullptr, 0);
    common::storeBigEndian(header.data(), kRows * kDataLen, header.size());
    return std::search(sent.begin(), sent.end(), header.begin(), header.end()) != sent.end();
  }

  static common::PkeyPtr *followerKey_;
  static common::PkeyPtr *clientKey_;
};

common::PkeyPtr *LeaderConcurrencyTest::followerKey_ = nullptr;
common::PkeyPtr *LeaderConcurrencyTest::clientKey_ = nullptr;

// Client 1's keys are held back until the other two have their verdicts: a
// leader that served one client at a time would never give them any.
TEST_F(LeaderConcurrencyTest, ASlowClientDelaysNoOtherClientsVerdict) {
  Deployment d(settings(60, 60));
  size_t keysAt = 0;
  const Bytes slowBytes = clientBytes("slow", &keysAt);
  const auto slow = d.admit(std::make_shared<PacedPeer>(slowBytes, keysAt));
  const auto second = d.admit(std::make_shared<PacedPeer>(clientBytes("second")));
  const auto third = d.admit(std::make_shared<PacedPeer>(clientBytes("third")));
  d.start();
  EXPECT_TRUE(d.waitFor("round 0 write 1: client 2 accepted"));
  EXPECT_TRUE(d.waitFor("round 0 write 1: client 3 accepted"));
  EXPECT_TRUE(slow->awaitHeld(std::chrono::seconds(10)));  // it holds its post back
  EXPECT_FALSE(d.reported("round 0 write 1: client 1 accepted"));
  slow->release();
  d.finish();
  EXPECT_TRUE(d.reported("round 0 write 1: client 1 accepted"));
  for (const auto &peer : {slow, second, third}) {
    EXPECT_TRUE(gotTable(peer->sent()));
    EXPECT_TRUE(peer->gotDone());
  }
}

// A client still writing when the round's write window ends is cut off,
// its write abandoned on both servers, and the others read the round.
TEST_F(LeaderConcurrencyTest, AClientLateForTheWriteWindowIsDroppedAndTheOthersRead) {
  size_t keysAt = 0, proofsAt = 0;
  const Bytes lateBytes = clientBytes("late", &keysAt, &proofsAt);
  const struct {
    const char *what;
    size_t holdFrom;
    const char *dropped;
  } cases[] = {
      {"before its keys", keysAt, "client 1 dropped: it did not send its keys: the server closed the connection"},
      {"before its proof shares", proofsAt,
       "client 1 dropped: it did not send its proof shares: the server closed the connection"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Deployment d(settings(60, 1));
    const auto late = d.admit(std::make_shared<PacedPeer>(lateBytes, c.holdFrom));
    const auto second = d.admit(std::make_shared<PacedPeer>(clientBytes("second")));
    d.start();
    d.finish();
    EXPECT_TRUE(d.reported("round 0: the write window ended, 1 clients cut off"));
    EXPECT_TRUE(d.reported(c.dropped));
    EXPECT_TRUE(d.reported("round 0 write 1: client 2 accepted"));
    EXPECT_TRUE(d.reported("round 0: rows in use 1"));  // the follower handed out its table
    EXPECT_FALSE(gotTable(late->sent()));
    EXPECT_TRUE(gotTable(second->sent()));
    EXPECT_TRUE(second->gotDone());
  }
}

// Client 1 stops reading during READ: the others get the table and DONE
// while its write is still stuck, and it is dropped at its deadline.
TEST_F(LeaderConcurrencyTest, AClientThatStopsReadingHoldsUpNoOneElse) {
  Deployment d(settings(2, 60));
  const auto stuck = d.admit(std::make_shared<PacedPeer>(clientBytes("stuck"), SIZE_MAX, kRows * kDataLen - 1));
  const auto second = d.admit(std::make_shared<PacedPeer>(clientBytes("second")));
  const auto third = d.admit(std::make_shared<PacedPeer>(clientBytes("third")));
  d.start();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!(second->gotDone() && third->gotDone()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(second->gotDone() && third->gotDone());
  EXPECT_TRUE(stuck->awaitHeld(std::chrono::seconds(10)));
  d.finish();
  EXPECT_TRUE(d.reported("client 1 dropped: the peer took too long"));
  EXPECT_FALSE(stuck->gotDone());
  EXPECT_TRUE(gotTable(second->sent()) && gotTable(third->sent()));
}

// Every client takes its READ slowly (a large table), longer than the
// straggler grace, but none is behind the others: the grace starts once a
// client has taken its READ, so nobody is cut off.
TEST_F(LeaderConcurrencyTest, ReadsSlowerThanTheGraceForEveryClientAreNotCutOff) {
  server::LeaderSettings s = settings(60, 60);
  s.stragglerSeconds = 1;
  Deployment d(s);
  std::vector<std::shared_ptr<PacedPeer>> peers;
  for (const char *text : {"one", "two", "three"})
    peers.push_back(d.admit(std::make_shared<PacedPeer>(clientBytes(text), SIZE_MAX, kRows * kDataLen - 1)));
  d.start();
  for (const auto &peer : peers) EXPECT_TRUE(peer->awaitWriteHeld(std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (const auto &peer : peers) peer->release();
  d.finish();
  EXPECT_FALSE(d.reported("round 0: 3 clients had not taken the READ after the 1 s straggler grace, cut off"))
      << d.dump();
  for (const auto &peer : peers) EXPECT_TRUE(gotTable(peer->sent()) && peer->gotDone()) << d.dump();
}

// A connection that never sends its key stream holds up the admission of no
// other client, and is cut off when the session starts.
TEST_F(LeaderConcurrencyTest, ASilentConnectionHoldsUpNoOneAndIsCutOffWhenTheSessionStarts) {
  Deployment d(settings(60, 60));
  const auto silent = std::make_shared<PacedPeer>(Bytes{}, 0);
  bool silentAdmitted = true;
  std::thread admitting([&] { silentAdmitted = d.leader().admit(std::make_unique<SharedPeer>(silent)); });
  ASSERT_TRUE(silent->awaitHeld(std::chrono::seconds(10)));
  const auto second = d.admit(std::make_shared<PacedPeer>(clientBytes("second")));
  const auto third = d.admit(std::make_shared<PacedPeer>(clientBytes("third")));
  EXPECT_EQ(d.leader().clientCount(), 2u);
  d.start();
  admitting.join();
  d.finish();
  EXPECT_FALSE(silentAdmitted);
  EXPECT_NE(d.lineStarting("client 1 dropped: its key stream is unreadable: "), "");
  EXPECT_TRUE(d.reported("round 0 write 1: client 2 accepted"));
  EXPECT_TRUE(d.reported("round 0 write 1: client 3 accepted"));
  EXPECT_TRUE(second->gotDone() && third->gotDone());
}

TEST_F(LeaderConcurrencyTest, TwoHundredClientsInOneRoundAreAllServed) {
  constexpr size_t kClients = 200;
  Deployment d(settings(60, 60));
  std::vector<std::shared_ptr<server::ScriptedPeer>> peers;
  for (size_t i = 0; i < kClients; ++i)
    peers.push_back(d.admit(std::make_shared<server::ScriptedPeer>(clientBytes("post " + std::to_string(i)))));
  d.start();
  d.finish();
  EXPECT_EQ(d.count(" accepted"), kClients);
  EXPECT_TRUE(d.reported("done"));
  for (const auto &peer : peers) {
    const Bytes &sent = peer->sent();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(common::loadBigEndian(sent.data() + sent.size() - 4, 4), common::kDonePhase);
    EXPECT_TRUE(gotTable(sent));
  }
}

size_t threadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// A hundred clients, each holding back its proof shares at once, are all
// waited for on a few threads: a leader with a thread per client had more
// than a hundred, and one whose loops blocked on a client would hold no
// more than a client per loop.
TEST_F(LeaderConcurrencyTest, AHundredClientsHeldInTheirWritesAtOnceTakeAFewThreads) {
  constexpr size_t kClients = 100;
  constexpr size_t kFewThreads = 40;
  Deployment d(settings(60, 60));
  const size_t before = threadsOfThisProcess();
  std::vector<std::shared_ptr<PacedPeer>> peers;
  for (size_t i = 0; i < kClients; ++i) {
    size_t proofsAt = 0;
    const Bytes bytes = clientBytes("held " + std::to_string(i), nullptr, &proofsAt);
    peers.push_back(d.admit(std::make_shared<PacedPeer>(bytes, proofsAt)));
  }
  d.start();
  for (const auto &peer : peers) ASSERT_TRUE(peer->awaitHeld(kPatience)) << d.dump();
  EXPECT_LT(threadsOfThisProcess(), before + kFewThreads);
  for (const auto &peer : peers) peer->release();
  d.finish();
  EXPECT_EQ(d.count(" accepted"), kClients);
  for (const auto &peer : peers) EXPECT_TRUE(peer->gotDone());
}

// What the leader sent a client after the handshake (the topic list and two
// key streams of handshakeBytes), as the client reads it: "WRITE r" and its
// verdict ("accepted", "rejected" or "left out"), "READ r", "DONE".
Strings asTheClientReadsIt(const Bytes &sent, size_t handshakeBytes) {
  if (sent.size() < handshakeBytes) return {};
  records::BufferReader in(sent.data() + handshakeBytes, sent.size() - handshakeBytes);
  Strings seen;
  Bytes payload;
  size_t declared = 0;
  const auto frame = [&](size_t length) {
    return common::readFrame(in, length, length, payload, declared) == common::FrameStatus::Ok;
  };
  const auto round = [&] { return std::to_string(common::loadBigEndian(payload.data(), common::kRoundBytes)); };
  bool first = true;
  for (uint8_t phase[common::kPhaseBytes]; in.readExact(phase, sizeof phase);) {
    const uint64_t number = common::loadBigEndian(phase, sizeof phase);
    if (number == common::kDonePhase) {
      seen.push_back("DONE");
      break;
    }
    if (first && (!frame(common::kSessionParametersBytes) || !frame(0))) break;
    first = false;
    if (!frame(common::kRoundBytes)) break;
    const bool write = number == common::kWritePhase;
    seen.push_back((write ? "WRITE " : "READ ") + round());
    if (write && frame(common::kSeedBytes) && frame(1))
      seen.push_back(payload[0] == common::kAccepted ? "accepted"
                     : payload[0] == common::kLeftOut ? "left out"
                                                         : "rejected");
    else if (!write && !frame(kRows * kDataLen))
      break;
  }
  return seen;
}

// A service that goes on, with two writers needed for a READ (by the leader
// and by the follower). Clients 1 and 2 come at round 0; client 2 leaves
// after round 2, and client 1 goes on alone, its rounds without a READ;
// client 3 joins at round 5 and is served as client 1 was at round 0; then
// both leave, and stop() ends the service.
TEST_F(LeaderConcurrencyTest, AServiceThatGoesOnServesAClientJoiningAtRound5AsOneFromRound0) {
  server::LeaderSettings s = settings(60, 60);
  s.rounds = 0;
  s.minWriters = 2;
  Deployment d(s, 2);
  const records::RsaPublicKey clientKey = common::publicKeyOf(clientKey_->get()),
                           followerKey = common::publicKeyOf(followerKey_->get());
  ClientScript one(clientKey, followerKey), two(clientKey, followerKey), three(clientKey, followerKey);
  for (uint64_t round = 0; round <= 2; ++round) {
    one.write(makeWrite("one"), round).stays();
    two.write(makeWrite("two"), round);
    if (round < 2) two.stays();
    else two.leaves();
  }
  one.write(makeWrite("one alone"), 3);
  const size_t roundFourAt = one.bytes().size();
  one.write(makeWrite("one alone"), 4).write(makeWrite("one with three"), 5).leaves();
  three.write(makeWrite("three"), 5).leaves();
  const size_t handshake = s.topics.size() + records::encodeKeyStream(clientKey).size() + d.followerKeyStream().size();
  const auto served = [&](const std::shared_ptr<PacedPeer> &peer) { return asTheClientReadsIt(peer->sent(), handshake); };

  const auto first = d.admit(std::make_shared<PacedPeer>(one.bytes(), roundFourAt));
  const auto second = d.admit(std::make_shared<PacedPeer>(two.bytes()));
  d.start();
  ASSERT_TRUE(first->awaitHeld(kPatience)) << d.dump();  // round 4 is under way
  const auto joining = d.admit(std::make_shared<PacedPeer>(three.bytes()));
  first->release();
  EXPECT_TRUE(d.waitFor("client 3 left after round 5")) << d.dump();
  EXPECT_TRUE(d.waitFor("client 1 left after round 5"));
  d.leader().stop();
  d.finish();

  EXPECT_EQ(served(joining), (Strings{"WRITE 5", "accepted", "READ 5", "DONE"}));
  EXPECT_EQ(served(second), (Strings{"WRITE 0", "accepted", "READ 0", "WRITE 1", "accepted",
                                                         "READ 1", "WRITE 2", "accepted", "READ 2", "DONE"}));
  // Client 1's rounds without a second writer end without a READ, and its
  // leaving partner ended nothing for it.
  EXPECT_EQ(served(first),
            (Strings{"WRITE 0", "accepted", "READ 0", "WRITE 1", "accepted", "READ 1", "WRITE 2", "accepted", "READ 2",
                     "WRITE 3", "accepted", "WRITE 4", "accepted", "WRITE 5", "accepted", "READ 5", "DONE"}));
  EXPECT_TRUE(d.reported("client 2 left after round 2"));
  EXPECT_TRUE(d.reported("round 3 starts with 1 clients"));
  EXPECT_TRUE(d.reported("round 5 starts with 2 clients"));
  EXPECT_TRUE(d.reported(
      "round 4: writes from 1 clients, at least 2 needed: the round ends without its READ, its writes dropped"));
  EXPECT_NE(d.lineStarting("round 5: rows in use "), "");
  EXPECT_TRUE(d.reported("done"));
}

// A service that goes on keeps no round's READ table once every client
// has it: while client 1 is held in its round-3 write, after both read
// round 2, the leader holds none; a leader that kept the last round's
// table until the next one's was made held one.
TEST_F(LeaderConcurrencyTest, NoReadTableIsHeldOnceEveryClientHasIt) {
  server::LeaderSettings s = settings(60, 60);
  s.rounds = 0;
  s.minWriters = 2;
  Deployment d(s, 2);
  const records::RsaPublicKey clientKey = common::publicKeyOf(clientKey_->get()),
                           followerKey = common::publicKeyOf(followerKey_->get());
  ClientScript one(clientKey, followerKey), two(clientKey, followerKey);
  size_t roundThreeAt = 0;
  for (uint64_t round = 0; round <= 3; ++round) {
    if (round == 3) roundThreeAt = one.bytes().size();
    one.write(makeWrite("one"), round);
    two.write(makeWrite("two"), round);
    if (round < 3) {
      one.stays();
      two.stays();
    }
  }
  one.leaves();
  two.leaves();
  const auto first = d.admit(std::make_shared<PacedPeer>(one.bytes(), roundThreeAt));
  d.admit(std::make_shared<PacedPeer>(two.bytes()));
  d.start();
  ASSERT_TRUE(first->awaitHeld(kPatience)) << d.dump();
  EXPECT_TRUE(d.waitFor("round 3 starts with 2 clients")) << d.dump();
  EXPECT_EQ(d.leader().tablesHeld(), 0);
  first->release();
  EXPECT_TRUE(d.waitFor("client 1 left after round 3")) << d.dump();
  EXPECT_TRUE(d.waitFor("client 2 left after round 3"));
  d.leader().stop();
  d.finish();
  EXPECT_EQ(d.leader().tablesHeld(), 0);
}

// stop() ends the round under way within its deadline: client 2, still
// writing then, is cut off (its write rejected on both servers), client 1
// reads the round, and client 3, waiting for the next round, gets DONE.
TEST_F(LeaderConcurrencyTest, StopEndsTheRoundUnderWayWithinItsDeadlineAndEveryClientGetsDone) {
  server::LeaderSettings s = settings(60, 60);
  s.rounds = 0;
  s.clients = 2;
  s.stopSeconds = 1;
  Deployment d(s);
  size_t proofsAt = 0;
  const Bytes heldBytes = clientBytes("held", nullptr, &proofsAt);
  const auto one = d.admit(std::make_shared<PacedPeer>(clientBytes("one")));
  const auto held = d.admit(std::make_shared<PacedPeer>(heldBytes, proofsAt));
  d.start();
  ASSERT_TRUE(held->awaitHeld(kPatience));
  const auto waiting = d.admit(std::make_shared<PacedPeer>(clientBytes("waiting")));
  ASSERT_TRUE(d.waitFor("round 0 write 1: client 1 accepted"));
  d.leader().stop();
  d.finish();
  const size_t handshake = s.topics.size() + records::encodeKeyStream(common::publicKeyOf(clientKey_->get())).size() +
                           d.followerKeyStream().size();
  EXPECT_TRUE(d.reported("round 0: the stop deadline passed, 1 clients cut off"));
  EXPECT_TRUE(d.reported("client 2 dropped: it did not send its proof shares: the server closed the connection"));
  EXPECT_EQ(asTheClientReadsIt(one->sent(), handshake), (Strings{"WRITE 0", "accepted", "READ 0", "DONE"}));
  EXPECT_FALSE(held->gotDone());
  EXPECT_EQ(asTheClientReadsIt(waiting->sent(), handshake), Strings{"DONE"});
  EXPECT_FALSE(d.reported("round 1 starts with 2 clients"));
}

// A client that keeps a write's keys or proofs back once the others are
// done is left out of the round after the straggler grace: the others read
// the round while it still holds them back, its pending write is dropped on
// both servers (the follower hands out its table), and once its message
// comes it is told it was left out. Left out of its first write, it has
// nothing in the round and is served the next; left out of its second, it
// reads the round (its first write in it) like the others when it comes
// back within the READ's grace, and is dropped when it does not, as it
// cannot read back its first write.
TEST_F(LeaderConcurrencyTest, AStragglerIsLeftOutOfItsRoundAndTheOthersReadItWithoutWaiting) {
  server::LeaderSettings s = settings(60, 60);
  s.rounds = 2;
  s.writes = 2;
  s.stragglerSeconds = 1;
  const records::RsaPublicKey clientKey = common::publicKeyOf(clientKey_->get()),
                           followerKey = common::publicKeyOf(followerKey_->get());
  const Strings nextRound = {"WRITE 1", "accepted", "WRITE 1", "accepted", "READ 1", "DONE"};
  const auto then = [&](Strings first) {
    first.insert(first.end(), nextRound.begin(), nextRound.end());
    return first;
  };
  const struct {
    const char *what;
    bool secondWrite, keys;  // which write holds back which message
    bool pastTheRead;        // held until the READ's grace has passed
    Strings reads;
  } cases[] = {
      {"the first write's keys", false, true, false, then({"WRITE 0", "left out"})},
      {"the first write's proofs", false, false, false, then({"WRITE 0", "left out"})},
      {"the second write's keys", true, true, false, then({"WRITE 0", "accepted", "WRITE 0", "left out", "READ 0"})},
      {"the second write's proofs", true, false, false,
       then({"WRITE 0", "accepted", "WRITE 0", "left out", "READ 0"})},
      {"the second write's proofs, past the READ", true, false, true, {"WRITE 0", "accepted", "WRITE 0", "left out"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ClientScript late(clientKey, followerKey);
    if (c.secondWrite) late.write(makeWrite("late first"), 0);
    const GenuineWrite w = makeWrite("late");
    const size_t keysAt = late.bytes().size();
    late.keys(0, w.keyA, w.keyB);
    const size_t proofsAt = late.bytes().size();
    late.proofs(w.proofA, w.proofB);
    if (c.secondWrite) late.stays();
    late.write(makeWrite("late again"), 1).write(makeWrite("late more"), 1).stays();
    Deployment d(s);
    ClientScript one(clientKey, followerKey), two(clientKey, followerKey);
    for (uint64_t round = 0; round <= 1; ++round) {
      one.write(makeWrite("one"), round).write(makeWrite("one more"), round).stays();
      two.write(makeWrite("two"), round).write(makeWrite("two more"), round).stays();
    }
    const auto straggler = d.admit(std::make_shared<PacedPeer>(late.bytes(), c.keys ? keysAt : proofsAt));
    const auto first = d.admit(std::make_shared<PacedPeer>(one.bytes()));
    const auto second = d.admit(std::make_shared<PacedPeer>(two.bytes()));
    d.start();
    EXPECT_TRUE(d.waitFor("round 0: 1 clients left out after the 1 s straggler grace")) << d.dump();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(gotTable(first->sent()) && gotTable(second->sent())) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(d.lineStarting("round 0: rows in use "), "");
    if (c.pastTheRead) {
      EXPECT_TRUE(d.waitFor("round 0: 1 clients had not taken the READ after the 1 s straggler grace, cut off"));
      // The next round goes on without it: it is no writer of that round,
      // so no grace waits for it there.
      EXPECT_TRUE(d.waitForLineStarting("round 1: rows in use ")) << d.dump();
      EXPECT_FALSE(d.reported("round 1: 1 clients left out after the 1 s straggler grace")) << d.dump();
    }
    EXPECT_TRUE(straggler->held());
    straggler->release();
    d.finish();
    const size_t handshake =
        s.topics.size() + records::encodeKeyStream(clientKey).size() + d.followerKeyStream().size();
    EXPECT_EQ(asTheClientReadsIt(straggler->sent(), handshake), c.reads) << d.dump();
    EXPECT_EQ(asTheClientReadsIt(first->sent(), handshake),
              then({"WRITE 0", "accepted", "WRITE 0", "accepted", "READ 0"}));
    EXPECT_TRUE(d.reported(std::string("round 0 write ") + (c.secondWrite ? "2" : "1") + ": client 1 left out"));
    EXPECT_EQ(d.reported("client 1 dropped: it was left out of round 0 and not back for its READ within the grace"),
              c.pastTheRead)
        << d.dump();
  }
}

// A client that stops taking its READ is dropped after the straggler grace,
// not waited for: the others go on to the next round and read it.
TEST_F(LeaderConcurrencyTest, AClientThatDoesNotTakeItsReadWithinTheGraceIsDroppedAndHoldsUpNoNextRound) {
  server::LeaderSettings s = settings(60, 60);
  s.rounds = 2;
  s.stragglerSeconds = 1;
  Deployment d(s);
  const records::RsaPublicKey clientKey = common::publicKeyOf(clientKey_->get()),
                           followerKey = common::publicKeyOf(followerKey_->get());
  ClientScript stuckScript(clientKey, followerKey), one(clientKey, followerKey), two(clientKey, followerKey);
  for (uint64_t round = 0; round <= 1; ++round) {
    stuckScript.write(makeWrite("stuck"), round).stays();
    one.write(makeWrite("one"), round).stays();
    two.write(makeWrite("two"), round).stays();
  }
  const auto stuck = d.admit(std::make_shared<PacedPeer>(stuckScript.bytes(), SIZE_MAX, kRows * kDataLen - 1));
  const auto first = d.admit(std::make_shared<PacedPeer>(one.bytes()));
  const auto second = d.admit(std::make_shared<PacedPeer>(two.bytes()));
  d.start();
  d.finish();
  EXPECT_TRUE(d.reported("round 0: 1 clients had not taken the READ after the 1 s straggler grace, cut off"))
      << d.dump();
  EXPECT_TRUE(d.reported("client 1 dropped: the server closed the connection")) << d.dump();
  const size_t handshake = s.topics.size() + records::encodeKeyStream(clientKey).size() + d.followerKeyStream().size();
  for (const auto &peer : {first, second})
    EXPECT_EQ(asTheClientReadsIt(peer->sent(), handshake),
              (Strings{"WRITE 0", "accepted", "READ 0", "WRITE 1", "accepted", "READ 1", "DONE"}));
  EXPECT_FALSE(stuck->gotDone());
}

}  // namespace
