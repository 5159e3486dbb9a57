/*
 * Runs one load client on the caller's thread. runLoadClient catches what runRounds throws;
 * runRounds connects, waits for the first phase and passes one LoadHooks object to the client's
 * rounds twice, as event listener and as fault hook. The hooks write timings into the caller's
 * ClientRun and carry out the stall or drop. Clients share the two gates in LoadBounds, which lock
 * themselves, while a ClientRun is written without a lock and so must belong to one client.
 */
#include "load_client.h"

#include <sstream>
#include <thread>
#include <utility>

#include "posting/client/driver.h"
#include "posting/client/line_input.h"
#include "posting/client/report_sink.h"
#include "posting/client/round_events.h"
#include "posting/client/rounds.h"
#include "posting/client/write_faults.h"
#include "posting/common/endpoint.h"
#include "posting/common/protocol.h"

namespace posting::tools {

namespace {

// A client's report lines have no reader here: what the load reports comes
// from the round events.
class UnreadReports : public client::ReportSink {
 public:
  void add(std::string, bool) override {}
};

void stall(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The timings and the misbehaviour of one client, at the hooks of its
// rounds. A stall or a drop happens once, at the client's first write or
// READ; its place among the readers is given up however the rounds end.
class LoadHooks : public client::RoundEvents, public client::WriteFaults {
 public:
  LoadHooks(const Misbehaviour &misbehaviour, AtOnce &reading, client::TlsConnection &tls, ClientRun &run)
      : m_(misbehaviour), reading_(reading), tls_(tls), run_(run) {}
  // Gives the place back when the rounds end between the start of a READ and its table, for
  // example by an exception. Otherwise the place would stay taken and clients waiting in enter
  // could wait for good.
  ~LoadHooks() override {
    if (holdsReadPlace_) reading_.leave();
  }
  LoadHooks(const LoadHooks &) = delete;
  LoadHooks &operator=(const LoadHooks &) = delete;

  void phaseBegun(uint32_t phase, uint64_t round) override {
    // Makes the round's record on its first phase. A std::map keeps its elements where they are,
    // so the pointer stays good as later rounds are added.
    round_ = &run_.rounds[round];
    if (phase == common::kWritePhase) {
      // A further write phase in the same round leaves the start alone, so the round is timed from
      // its first one.
      if (!round_->wrote) round_->writeBegun = LoadClock::now();
      round_->wrote = true;
      return;
    }
    round_->readBegun = LoadClock::now();
    // The stall comes before enter, so a sleeping client does not keep a reading place from the
    // others.
    if (std::exchange(firstRead_, false)) {
      if (m_.drop == DropStep::Read) tls_.abandon();
      stall(m_.stallReadSeconds);
    }
    reading_.enter();
    holdsReadPlace_ = true;
  }
  void proofsSent(uint64_t) override { proofsSentAt_ = LoadClock::now(); }
  // Measures from the latest proofsSent, which must therefore come before the verdict: proofs out
  // at 2.0 s and a verdict at 2.3 s add 0.3. A verdict that is neither accepted nor left out
  // counts as rejected.
  void verdictCame(uint64_t, uint8_t verdict) override {
    round_->verdictCame = LoadClock::now();
    round_->verdictSeconds.push_back(std::chrono::duration<double>(round_->verdictCame - proofsSentAt_).count());
    (verdict == common::kAccepted ? round_->accepted : verdict == common::kLeftOut ? round_->leftOut
                                                                                  : round_->rejected)++;
  }
  void tableTaken(uint64_t, size_t back, size_t accepted) override {
    // The flag is cleared along with the place, so that the destructor does not leave a second
    // time and spoil the gate's count.
    reading_.leave();
    holdsReadPlace_ = false;
    round_->tableTaken = LoadClock::now();
    round_->read = true;
    round_->rowsBack += back;
    round_->rowsAccepted += accepted;
  }

  void keysMade(uint8_t *, uint8_t *, size_t, const std::vector<uint8_t> &) const override {
    if (m_.drop == DropStep::Keys) tls_.abandon();
  }
  void proofsReady() const override {
    if (!std::exchange(firstWrite_, false)) return;
    if (m_.drop == DropStep::Proofs) tls_.abandon();
    stall(m_.stallWriteSeconds);
  }

 private:
  const Misbehaviour &m_;
  AtOnce &reading_;
  client::TlsConnection &tls_;
  ClientRun &run_;
  RoundSeen *round_ = nullptr;  // the round under way
  LoadClock::time_point proofsSentAt_{};
  bool holdsReadPlace_ = false;
  bool firstRead_ = true;
  // Mutable because proofsReady is const, yet has to use it up.
  mutable bool firstWrite_ = true;
};

// Holds a place in a step while it lives.
class Place {
 public:
  explicit Place(AtOnce &step) : step_(step) { step_.enter(); }
  ~Place() { step_.leave(); }
  Place(const Place &) = delete;
  Place &operator=(const Place &) = delete;

 private:
  AtOnce &step_;
};

// The handshake holds a place among those connecting; the wait for the
// rounds to begin does not.
client::Connection handshake(const LoadTarget &target, AtOnce &connecting) {
  // Given back on return and on a throw alike, so a failed handshake does not block the next
  // client.
  const Place place(connecting);
  client::Connection leader = client::handshakeWithLeader(target.settings, target.leader, target.context);
  common::setSocketDeadline(leader.tls->socketFd(), target.idleSeconds);
  return leader;
}

void runRounds(const LoadTarget &target, int number, const Misbehaviour &misbehaviour, LoadBounds &bounds,
               ClientRun &run) {
  client::Connection leader = handshake(target, bounds.connecting);
  // Set before the wait for the first phase, so that a client failing later still counts as
  // connected.
  run.connected = true;
  run.connectedAt = LoadClock::now();
  client::awaitFirstPhase(leader, target.settings);
  records::TopicPosts posts;
  client::ClientState state(posts);
  state.settings = target.settings;
  state.topicList = leader.topicList;
  state.serverPublicKeys = leader.serverPublicKeys;
  state.followerKeysFile = target.followerKeysFile;
  std::istringstream text("load client " + std::to_string(number) + "\n");
  client::StreamLines input(text);
  UnreadReports reports;
  LoadHooks hooks(misbehaviour, bounds.reading, *leader.tls, run);
  client::runRounds(state, leader.firstPhase, leader.link(), input, reports, hooks, hooks);
}

}  // namespace

void AtOnce::enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested again after each wake. With most_ 2 and two inside, a third caller
  // sleeps until a leave brings inside_ down to 1.
  freed_.wait(lock, [this] { return most_ == 0 || inside_ < most_; });
  ++inside_;
}

void AtOnce::leave() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    --inside_;
  }
  // One freed place can admit one waiter, so one wake is enough. It comes after the unlock, so the
  // woken thread need not wait for this one to release the mutex.
  freed_.notify_one();
}

void runLoadClient(const LoadTarget &target, int number, const Misbehaviour &misbehaviour, LoadBounds &bounds,
                   ClientRun &run) {
  // Set before anything can fail, because the report treats the failure of a misbehaving client
  // differently.
  run.misbehaves = misbehaviour.any();
  try {
    runRounds(target, number, misbehaviour, bounds, run);
  } catch (const std::exception &error) {
    // The rounds recorded before the failure stay in run and are still reported.
    run.failure = error.what();
  }
}

}  // namespace posting::tools
