// The leader's rounds as a schedule between the session's thread and the
// clients' fibers: who is present for a round, when its writes end, and
// when its READ (or DONE) goes out. Every field it shares is under mutex_;
// the session's thread waits on changed_, a fiber on roundChanged_, which
// only the round's start, its READ and the end notify, so that a step of
// one client wakes no other.
#include <algorithm>
#include <stdexcept>

#include "leader_service.h"

namespace posting::server {

// A client let go of a READ it did not take is dropped once its late
// message comes: no later round waits for it.
bool Leader::isPresent(const std::unique_ptr<ClientSession> &c) { return c->conn && !c->leaving && !c->missedRead; }

void Leader::runSession() {
  for (uint64_t round = o_.firstRound; goesOn() || round < o_.firstRound + static_cast<uint64_t>(o_.rounds); ++round) {
    if (!startRound(round)) break;
    const Clock::time_point started = Clock::now();
    const bool goOn = awaitWrites(round) && concludeRound(round);
    metrics_.roundSeconds.observe(Clock::now() - started);
    if (!goOn) break;
  }
  endSession();
}

void Leader::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    stopDeadline_ = Clock::now() + std::chrono::seconds(o_.stopSeconds);
    changed_.notify_all();
  }
  closeAdmission();
  say("stopping: no round starts after the one under way");
}

// The clients present at the round's start are its writers: each gets a
// fiber of its own at its first round. A session of a fixed number of
// rounds takes the clients admitted before it; a service that goes on
// waits for enough of them (awaitClients). False when the service ends
// first. The clients gone since the last round are let go of.
bool Leader::startRound(uint64_t round) {
  if (!goesOn() && round == o_.firstRound) closeAdmission();
  std::vector<std::unique_ptr<ClientSession>> gone;
  size_t clients = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (goesOn() && !awaitClients(lock)) return false;
    if (failure_) return false;
    gone = finishedClients();
    for (const auto &c : clients_) {
      c->wroteThisRound = false;  // of the clients gone too: they are no writers of this round
      if (!isPresent(c)) continue;
      c->round = round;
      c->writing = true;
      c->writesBegun = 0;
      c->readsLeftOutRound = false;
      startServing(*c);
      if (c->conn) ++clients;
    }
    round_ = round;
    windowClosed_ = false;
    windowStart_ = lastStep_ = Clock::now();
    writerDone_ = false;
    changed_.notify_all();
    roundChanged_.notify_all();
  }
  metrics_.clientsPresent.set(static_cast<int64_t>(clients));
  if (goesOn()) say("round " + std::to_string(round) + " starts with " + std::to_string(clients) + " clients");
  return true;
}

// A round of a service that goes on starts once every client of the round
// before has said whether it stays (so that the clients present at its
// start are its writers), as soon as o_.clients clients are present; with
// fewer, after o_.admissionSeconds of waiting for more, with at least
// o_.minClients; with fewer still, once they are there. False when the
// service stops (or the follower fails) first.
bool Leader::awaitClients(std::unique_lock<std::mutex> &lock) {
  const auto over = [&] { return stopping_ || failure_ != nullptr; };
  const auto enough = [&](int clients) {
    return over() || (present() >= static_cast<size_t>(std::max(clients, 1)) &&
                      std::none_of(clients_.begin(), clients_.end(), [](const auto &c) { return c->reading; }));
  };
  changed_.wait_until(lock, Clock::now() + std::chrono::seconds(o_.admissionSeconds),
                      [&] { return enough(o_.clients); });
  changed_.wait(lock, [&] { return enough(o_.minClients); });
  return !over();
}

// The clients present: admitted, and neither dropped, leaving nor let go of a READ.
size_t Leader::present() const {
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), isPresent));
}

// Takes the sessions whose fibers are done with them out of clients_.
std::vector<std::unique_ptr<Leader::ClientSession>> Leader::finishedClients() {
  std::vector<std::unique_ptr<ClientSession>> finished;
  const auto done = std::stable_partition(clients_.begin(), clients_.end(), [](const auto &c) { return !c->finished; });
  std::move(done, clients_.end(), std::back_inserter(finished));
  clients_.erase(done, clients_.end());
  return finished;
}

// Waits until every client present for the round is done with its writes
// (a dropped client's once its write is settled on both servers); the
// straggler grace leaves out those still to send a message of their write
// (leaveOut); when the write window, or after stop() its deadline, ends
// first, the clients still busy (in a write, or in the READ before) are cut
// off, and dropped. False when the follower failed.
bool Leader::awaitWrites(uint64_t round) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto everyoneDone = [&] {
    return failure_ || std::none_of(clients_.begin(), clients_.end(), [](const auto &c) { return c->writing; });
  };
  while (!everyoneDone() && !windowClosed_) {
    const std::optional<Clock::time_point> grace = graceEnd(), end = writesEnd();
    const bool graceFirst = grace && (!end || *grace < *end);
    const std::optional<Clock::time_point> next = graceFirst ? grace : end;
    if (!next) changed_.wait(lock);
    else if (Clock::now() < *next) changed_.wait_until(lock, *next);
    else if (graceFirst) leaveOut(round, lock);
    else cutOff(round, stopping_ && *end == stopDeadline_ ? "the stop deadline passed" : "the write window ended");
  }
  changed_.wait(lock, everyoneDone);
  return !failure_;
}

// When the clients still writing are left out: the straggler grace after
// the last step that ended, once a client is done writing; none before, or
// without a grace.
std::optional<Leader::Clock::time_point> Leader::graceEnd() const {
  if (o_.stragglerSeconds <= 0 || !writerDone_) return std::nullopt;
  return lastStep_ + std::chrono::seconds(o_.stragglerSeconds);
}

bool Leader::isLeftOut(const ClientSession &c, uint64_t round) { return c.leftOutOf && *c.leftOutOf >= round; }

// Leaves the clients of the round that are waited for (to send their keys
// or proofs, or still in an earlier round's write) out of its writes, and
// settles their pending writes of it as rejected on both servers, with the
// lock released meanwhile: each is told when its message comes. One left
// out after a WRITE of the round (accepted or not) is sent the round's READ,
// which holds its earlier writes, as any client; one left out of its first
// has nothing in the round and reads the next. Clients whose message came
// and are being audited are waited for; the grace starts again.
void Leader::leaveOut(uint64_t round, std::unique_lock<std::mutex> &lock) {
  std::vector<uint32_t> pending;
  size_t left = 0;
  for (const auto &c : clients_) {
    if (!c->writing || c->round != round || c->awaiting == Awaiting::kNothing) continue;
    c->leftOutOf = round;
    c->readsLeftOutRound = c->writesBegun > 1;
    c->writing = false;
    ++left;
    if (c->awaiting == Awaiting::kProofs && c->awaitingRound == round) pending.push_back(c->id);
  }
  lastStep_ = Clock::now();
  if (left == 0) return;
  say("round " + std::to_string(round) + ": " + std::to_string(left) + " clients left out after the " +
      std::to_string(o_.stragglerSeconds) + " s straggler grace");
  lock.unlock();
  try {
    for (const uint32_t client : pending) decideWrite(client, round, nullptr);
  } catch (...) {
    fail(std::current_exception());
  }
  lock.lock();
}

// When the round's writes end at the latest: its write window's end, or the
// stop deadline if that comes first; none when there is neither.
std::optional<Leader::Clock::time_point> Leader::writesEnd() const {
  std::optional<Clock::time_point> end;
  if (o_.writeSeconds > 0) end = windowStart_ + std::chrono::seconds(o_.writeSeconds);
  if (stopping_ && (!end || stopDeadline_ < *end)) end = stopDeadline_;
  return end;
}

// Ends the round's writes (under mutex_): the clients still busy are cut off.
void Leader::cutOff(uint64_t round, const char *why) {
  windowClosed_ = true;
  size_t cut = 0;
  for (const auto &c : clients_)
    if (c->conn && c->busy && c->writing) {
      c->conn->cancel();
      ++cut;
    }
  say("round " + std::to_string(round) + ": " + why + ", " + std::to_string(cut) + " clients cut off");
}

// The round's READ, or its end without one (a resumed round's earlier
// writers count): a table of fewer writers than o_.minWriters would show
// too few clients' posts, and the follower would
// refuse its part anyway. Then a session of a fixed number of rounds ends,
// while a service that goes on drops the round's writes and goes on (its
// clients post them again). False when the session ends.
bool Leader::concludeRound(uint64_t round) {
  const size_t minWriters = static_cast<size_t>(std::max(o_.minWriters, 1));
  size_t writers;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    writers = static_cast<size_t>(
                  std::count_if(clients_.begin(), clients_.end(), [](const auto &c) { return c->wroteThisRound; })) +
              (round == o_.firstRound ? o_.resumedWriters : 0);
  }
  if (writers < minWriters) {
    say("round " + std::to_string(round) + ": writes from " + std::to_string(writers) + " clients, at least " +
        std::to_string(minWriters) + " needed: " +
        (goesOn() ? "the round ends without its READ, its writes dropped" : "the session ends without its READ"));
    if (!goesOn()) return false;
    share_.clearTable();
    metrics_.roundsWithoutRead.add();
    publish(round, nullptr);
    return true;
  }
  try {
    const Table table = combinedTable(round);
    if (o_.tableMade) o_.tableMade(round, table, writers);
    metrics_.roundsPublished.add();
    publish(round, table);
  } catch (...) {
    fail(std::current_exception());
    return false;
  }
  awaitReads(round);
  return true;
}

// With a straggler grace: waits until every client sent the round's READ
// has taken it (and said whether it stays, or was dropped); once one has,
// those still taking it when no other has for the grace are cut off, and
// dropped (before that, each is bounded by its own deadline: a large table
// may take every client longer than the grace). A
// left-out client still in its late write then is let go of the READ: it is
// told its verdict when its message comes, then dropped (missedItsRead), as
// it cannot read back the writes it has in the round.
void Leader::awaitReads(uint64_t round) {
  if (o_.stragglerSeconds <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto anyReading = [&] {
    return !failure_ && std::any_of(clients_.begin(), clients_.end(), [](const auto &c) { return c->reading; });
  };
  while (anyReading()) {
    if (!readerDone_) {
      if (stopping_) return;  // endSession cuts off who is still reading at the stop deadline
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point grace = lastStep_ + std::chrono::seconds(o_.stragglerSeconds);
    if (Clock::now() < grace) {
      changed_.wait_until(lock, grace);
      continue;
    }
    size_t cut = 0;
    for (const auto &c : clients_) {
      if (!c->reading || !c->conn) continue;
      if (c->read && isLeftOut(*c, round)) {
        c->reading = false;
        c->read.reset();
        c->missedRead = true;
      } else {
        c->conn->cancel();
      }
      ++cut;
    }
    say("round " + std::to_string(round) + ": " + std::to_string(cut) + " clients had not taken the READ after the " +
        std::to_string(o_.stragglerSeconds) + " s straggler grace, cut off");
    changed_.wait(lock, [&] { return !anyReading(); });
  }
}

void Leader::publish(uint64_t round, Table table) {
  const std::lock_guard<std::mutex> lock(mutex_);
  concluded_ = round;
  readerDone_ = false;
  if (table)
    for (const auto &c : clients_) {
      c->reading = c->conn && c->round == round && (!isLeftOut(*c, round) || c->readsLeftOutRound);
      c->read = c->reading ? table : nullptr;
    }
  changed_.notify_all();
  roundChanged_.notify_all();
}

// No more rounds: every client still there gets DONE (one that never had
// a round, from a fiber of its own too), and the session ends once every
// client's fiber has; after stop(), a client still busy at the stop
// deadline is cut off.
void Leader::endSession() {
  closeAdmission();
  std::unique_lock<std::mutex> lock(mutex_);
  ended_ = true;
  for (const auto &c : clients_) startServing(*c);
  roundChanged_.notify_all();
  const auto allFinished = [&] {
    return std::all_of(clients_.begin(), clients_.end(), [](const auto &c) { return c->finished; });
  };
  if (stopping_ && !changed_.wait_until(lock, stopDeadline_, allFinished))
    for (const auto &c : clients_)
      if (c->conn) c->conn->cancel();
  changed_.wait(lock, allFinished);
  const std::exception_ptr failure = failure_;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
  say("done");
}

// Starts the client's fiber, once (under mutex_). Short of memory or
// threads for it, the client is dropped and the others go on.
void Leader::startServing(ClientSession &c) {
  if (c.started) return;
  c.started = true;
  try {
    loops_.start([this, &c] { serve(c); });
  } catch (const std::exception &error) {
    say("client " + std::to_string(c.id) + " dropped: it cannot be served: " + error.what());
    c.writing = c.reading = false;
    c.in.reset();
    c.conn.reset();
    c.finished = true;
  }
}

// The next round the client is present for after served (to write in it,
// or, left out of its writes while still in an earlier round, to read it);
// none once the session has ended.
std::optional<uint64_t> Leader::awaitRound(ClientSession &c, std::optional<uint64_t> served) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto next = [&] { return (c.writing || c.reading) && c.round != served; };
  roundChanged_.wait(lock, [&] { return next() || ended_; });
  return next() ? c.round : std::nullopt;
}

// Whether the client may begin a step of the round: a WRITE only while the
// round's write window is open. While busy, the window's end cuts it off.
bool Leader::beginStep(ClientSession &c, uint64_t round, bool write) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (write && (windowClosed_ || round_ != round || failure_ || isLeftOut(c, round))) return false;
  c.busy = true;
  if (write) ++c.writesBegun;
  return true;
}

bool Leader::missedItsRead(const ClientSession &c) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return c.missedRead;
}

// Ends a step of the client's (for a READ, once the client has said
// whether it stays, or is dropped).
void Leader::endStep(ClientSession &c, bool leaves) {
  const std::lock_guard<std::mutex> lock(mutex_);
  c.busy = false;
  readerDone_ = readerDone_ || c.reading;
  c.reading = false;
  c.leaving = c.leaving || leaves;
  lastStep_ = Clock::now();
  changed_.notify_all();
}

// The client is done with its writes of round (nothing changes when a
// later round has started for it since it was left out of round).
void Leader::doneWriting(ClientSession &c, uint64_t round) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (c.round != round) return;
  writerDone_ = writerDone_ || (c.writing && round == round_);
  c.writing = false;
  lastStep_ = Clock::now();
  changed_.notify_all();
}

// The round's table, once every client is done writing; null when the
// round ends without its READ, the client was left out of its first WRITE
// of it or let go of its READ (awaitReads), a later round is concluded
// already (the client, in a write of this round until then, may be sent
// that round's), or the session ends first. The client's fiber takes it:
// the table goes once every client of the round has sent it.
Leader::Table Leader::awaitRead(ClientSession &c, uint64_t round) {
  std::unique_lock<std::mutex> lock(mutex_);
  roundChanged_.wait(lock, [&] { return (concluded_ && *concluded_ >= round) || ended_; });
  return concluded_ == round ? std::move(c.read) : nullptr;
}

// Records the first failure and cuts every client off: the session ends.
void Leader::fail(std::exception_ptr error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_) failure_ = error;
  for (const auto &c : clients_)
    if (c->conn) c->conn->cancel();
  changed_.notify_all();
}

}  // namespace posting::server
