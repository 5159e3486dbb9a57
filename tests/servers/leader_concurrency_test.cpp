// The leader serves every client at once: a client that is slow, late for
// the write window, silent or stops reading holds up only itself, and a
// round of 200 clients is served whole. The leader and its follower run in
// this process; the clients are byte streams whose parts the tests hold
// back (PacedPeer).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_script.h"
#include "follower_service.h"
#include "in_process_link.h"
#include "leader_service.h"
#include "paced_peer.h"

namespace {

using namespace test_clients;

// A bound for waiting on the leader in a test that fails, not a timing check.
constexpr auto kPatience = std::chrono::seconds(20);

class LeaderConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initializeCipher();
    followerKey_ = new client::PkeyPtr(client::generateRsaKeyPair());
    clientKey_ = new client::PkeyPtr(client::generateRsaKeyPair());
  }
  static void TearDownTestSuite() {
    delete followerKey_;
    delete clientKey_;
  }

  // A client's bytes for one genuine write; keysAt and proofsAt receive
  // where its keys and its proof shares start.
  static Bytes clientBytes(const std::string &text, size_t *keysAt = nullptr, size_t *proofsAt = nullptr) {
    const GenuineWrite w = makeWrite(text);
    ClientScript script(client::publicKeyOf(clientKey_->get()), client::publicKeyOf(followerKey_->get()));
    if (keysAt) *keysAt = script.bytes().size();
    script.keys(0, w.keyA, w.keyB);
    if (proofsAt) *proofsAt = script.bytes().size();
    script.proofs(w.proofA, w.proofB);
    return script.bytes();
  }

  static devserver::LeaderSettings settings(int clientSeconds, int writeSeconds) {
    devserver::LeaderSettings s;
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
  // its own; its lines can be waited for.
  class Deployment {
   public:
    explicit Deployment(const devserver::LeaderSettings &settings)
        : settings_(settings),
          followerService_(kRows, kDataLen, 1, 1, sharedFollowerKey(), [](const std::string &) {}),
          link_(std::make_unique<devserver::InProcessFollower>(followerService_), kRows * kDataLen),
          leader_(settings_, link_,
                  {wire::encodeKeyStream(client::publicKeyOf(clientKey_->get())), link_.open(kLinkSession)},
                  [this](const std::string &line) { add(line); },
                  [](uint8_t *seed) { std::fill_n(seed, protocol::kSeedBytes, kSeedByte); }) {}
    ~Deployment() { finish(); }

    devserver::Leader &leader() { return leader_; }
    // Admits a client; the connection stays the test's to watch.
    template <class Peer>
    std::shared_ptr<Peer> admit(std::shared_ptr<Peer> peer) {
      EXPECT_TRUE(leader_.admit(std::make_unique<SharedPeer>(peer)));
      return peer;
    }
    void start() {
      session_ = std::thread([this] { leader_.runSession(); });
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
    // The first line that starts with prefix, or "".
    std::string lineStarting(const std::string &prefix) {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const std::string &line : lines_)
        if (line.rfind(prefix, 0) == 0) return line;
      return "";
    }
    size_t count(const std::string &suffix) {
      const std::lock_guard<std::mutex> lock(mutex_);
      return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string &line) {
        return line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
      }));
    }

   private:
    static client::PkeyPtr sharedFollowerKey() {
      EVP_PKEY_up_ref(followerKey_->get());
      return client::PkeyPtr(followerKey_->get());
    }
    void add(const std::string &line) {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      added_.notify_all();
    }
    bool has(const std::string &line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

    devserver::LeaderSettings settings_;
    devserver::FollowerService followerService_;
    devserver::FollowerLink link_;
    devserver::Leader leader_;
    std::mutex mutex_;
    std::condition_variable added_;
    Strings lines_;
    std::thread session_;
  };

  // Whether what the leader sent a client holds the READ table's frame.
  static bool gotTable(const Bytes &sent) {
    Bytes header;
    protocol::appendFrame(header, nullptr, 0);
    protocol::storeBigEndian(header.data(), kRows * kDataLen, header.size());
    return std::search(sent.begin(), sent.end(), header.begin(), header.end()) != sent.end();
  }

  static client::PkeyPtr *followerKey_;
  static client::PkeyPtr *clientKey_;
};

client::PkeyPtr *LeaderConcurrencyTest::followerKey_ = nullptr;
client::PkeyPtr *LeaderConcurrencyTest::clientKey_ = nullptr;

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
  std::vector<std::shared_ptr<devserver::ScriptedPeer>> peers;
  for (size_t i = 0; i < kClients; ++i)
    peers.push_back(d.admit(std::make_shared<devserver::ScriptedPeer>(clientBytes("post " + std::to_string(i)))));
  d.start();
  d.finish();
  EXPECT_EQ(d.count(" accepted"), kClients);
  EXPECT_TRUE(d.reported("done"));
  for (const auto &peer : peers) {
    const Bytes &sent = peer->sent();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(protocol::loadBigEndian(sent.data() + sent.size() - 4, 4), protocol::kDonePhase);
    EXPECT_TRUE(gotTable(sent));
  }
}

}  // namespace
