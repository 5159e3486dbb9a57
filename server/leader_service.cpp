#include "leader_service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "posting/common/frames.h"
#include "posting/records/keystream.h"
#include "server_link.h"
#include "server_share.h"
#include "write_checks.h"

namespace posting::server {

using common::Bytes;

namespace {

Bytes roundBytes(uint64_t round) {
  const auto bytes = common::roundAsBytes(round);
  return Bytes(bytes.begin(), bytes.end());
}

// The loops that serve the clients' rounds, one per core (within bounds):
// each READ is encrypted for its client on its loop, all clients' at
// once. And the threads that take their calls to the follower link and
// the share: a verdict waits on the link, and as many may be under way at
// once.
size_t roundLoops() { return std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 16); }
constexpr size_t kBlockingThreads = 16;
// Each client's read buffer: the leader reads short messages, and a
// thousand clients' buffers must stay small.
constexpr size_t kClientReadBytes = 2048;

void secureSeed(uint8_t *seed) {
  if (RAND_bytes(seed, static_cast<int>(common::kSeedBytes)) != 1) throw std::runtime_error("RAND_bytes failed");
}

}  // namespace

FollowerLink::FollowerLink(std::unique_ptr<PeerConnection> peer, size_t tableBytes)
    : peer_(std::move(peer)), in_(*peer_), tableBytes_(tableBytes) {}

LinkOpening FollowerLink::open(const LinkSession &session) {
  const Bytes answer = receive(ask(linkSessionRequest(session)), 1, kMaxLinkOpeningBytes, "its key stream");
  if (answer[0] != kLinkOpened) {
    std::string why(answer.begin() + 1, answer.end());
    std::replace_if(why.begin(), why.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    throw std::runtime_error("the follower refused the session: " + why);
  }
  LinkOpening opening;
  if (!readLinkOpening(answer.data() + 1, answer.size() - 1, opening))
    throw std::runtime_error("the follower sent a malformed opening");
  if (opening.keyStream.size() > kMaxKeyStreamFrame)
    throw std::runtime_error("the follower sent a key stream of " + std::to_string(opening.keyStream.size()) +
                             " bytes, more than " + std::to_string(kMaxKeyStreamFrame));
  // A round whose table went out takes no writes again: the session goes
  // on from its READ, with the writes the leader holds, or from a later round.
  const uint64_t earliest = session.atRead && !opening.atRead ? session.round + 1 : session.round;
  if (opening.round < earliest)
    throw std::runtime_error("the follower goes on from round " + std::to_string(opening.round) + ", before round " +
                             std::to_string(earliest));
  if (opening.atRead && (opening.round != session.round || opening.writes != session.writes))
    throw std::runtime_error("the follower goes on from round " + std::to_string(opening.round) +
                             "'s READ with other writes than the leader holds");
  for (const auto &[writer, count] : opening.writes) {
    const auto held = session.writes.find(writer);
    if (opening.round != session.round || held == session.writes.end() || held->second < count)
      throw std::runtime_error("the follower keeps writes of client " + std::to_string(writer) +
                               " that the leader does not hold");
  }
  return opening;
}

void FollowerLink::secret(uint32_t client, const Bytes &wrapped) { send(linkRequest(kLinkSecret, client, {wrapped})); }

void FollowerLink::left(uint32_t client) { send(linkRequest(kLinkLeft, client)); }

void FollowerLink::published(uint64_t round) { send(linkRequest(kLinkPublished, 0, {roundBytes(round)})); }

void FollowerLink::key(uint32_t client, uint64_t round, const Bytes &sealedKey) {
  send(linkRequest(kLinkKey, client, {roundBytes(round), sealedKey}));
}

void FollowerLink::proof(uint32_t client, uint64_t round, const Bytes &seed, const Bytes &foldSeed,
                         const Bytes &sealedProof) {
  send(linkRequest(kLinkProof, client, {roundBytes(round), seed, foldSeed, sealedProof}));
}

FollowerLink::Ticket FollowerLink::requestVerdict(uint32_t client, const TableShare::Audit *leaders) {
  return ask(linkRequest(kLinkVerdict, client, {auditPart(leaders)}));
}

FollowerLink::Verdict FollowerLink::verdict(Ticket ticket) {
  const Bytes answer = receive(ticket, 1, kVerdictAnswerBytes, "its verdict");
  Verdict verdict;
  if (answer.size() == 1 && answer[0] == kNoAnswer) return verdict;
  const uint8_t applied = answer.back();
  if (answer.size() != kVerdictAnswerBytes || answer[0] != kAnswer ||
      (applied != common::kAccepted && applied != common::kRejected))
    throw std::runtime_error("the follower sent a malformed verdict");
  verdict.audited = true;
  verdict.audit = readAuditPart(answer.data() + 1);
  verdict.accepted = applied == common::kAccepted;
  return verdict;
}

Bytes FollowerLink::table(uint64_t round) {
  Bytes table = receive(ask(linkRequest(kLinkTable, 0, {roundBytes(round)})), 1, tableBytes_, "its table");
  if (table.size() != tableBytes_) throw std::runtime_error("the follower refused its table");
  return table;
}

void FollowerLink::close() {
  const std::lock_guard<std::mutex> sending(sending_);
  const std::lock_guard<std::mutex> reading(reading_);
  const std::lock_guard<std::mutex> receiving(receiving_);
  peer_.reset();
}

void FollowerLink::send(const Bytes &payload) {
  const std::lock_guard<std::mutex> lock(sending_);
  if (!peer_) throw std::runtime_error("the link to the follower is closed");
  Bytes frame;
  common::appendFrame(frame, payload.data(), payload.size());
  peer_->writeAll(frame.data(), frame.size());
}

FollowerLink::Ticket FollowerLink::ask(const Bytes &payload) {
  const std::lock_guard<std::mutex> lock(sending_);
  if (!peer_) throw std::runtime_error("the link to the follower is closed");
  Bytes frame;
  common::appendFrame(frame, payload.data(), payload.size());
  peer_->writeAll(frame.data(), frame.size());
  return asked_++;
}

// Waits until the answers before ticket's have been read, then reads it:
// only the one whose turn it is reads, without the lock, so that a fiber
// may suspend while it waits for the link.
Bytes FollowerLink::receive(Ticket ticket, size_t minLength, size_t maxLength, const char *what) {
  std::unique_lock<std::mutex> lock(receiving_);
  LoopCondition myTurn;
  waiting_.emplace(ticket, &myTurn);
  myTurn.wait(lock, [&] { return answered_ == ticket || !broken_.empty(); });
  waiting_.erase(ticket);
  Bytes payload;
  if (broken_.empty()) {
    lock.unlock();
    std::string failed;
    {
      const std::lock_guard<std::mutex> reading(reading_);
      size_t declared = 0;
      if (!peer_ || common::readFrame(in_, minLength, maxLength, payload, declared) != common::FrameStatus::Ok)
        failed = std::string("the follower did not send ") + what + (peer_ ? ": " + peer_->failure() : "");
    }
    lock.lock();
    if (broken_.empty()) broken_ = failed;
  }
  ++answered_;
  wakeNext();
  if (!broken_.empty()) throw std::runtime_error(broken_);
  return payload;
}

// Under receiving_: the one whose turn it is now, or, once the link is
// broken, every one waiting.
void FollowerLink::wakeNext() {
  if (broken_.empty()) {
    const auto next = waiting_.find(answered_);
    if (next != waiting_.end()) next->second->notify_all();
    return;
  }
  for (const auto &[ticket, turn] : waiting_) turn->notify_all();
}

Leader::Leader(const LeaderSettings &settings, FollowerLink &follower, std::vector<Bytes> keyStreams, Report report,
               SeedSource seeds, std::unique_ptr<TableShare> share)
    : o_(settings),
      follower_(follower),
      streams_(std::move(keyStreams)),
      report_(std::move(report)),
      seeds_(seeds ? std::move(seeds) : SeedSource(secureSeed)),
      ownedShare_(share ? std::move(share)
                        : std::make_unique<ServerShare>(settings.rows, settings.dataLen, settings.threads)),
      share_(*ownedShare_),
      metrics_(settings.metrics ? *settings.metrics : ownMetrics_),
      nextId_(settings.firstClientId),
      loops_(roundLoops(), kBlockingThreads) {
  records::BufferReader reader(streams_.at(common::kServerB));
  records::RsaPublicKey key;
  std::string why;
  if (records::readKeyStream(reader, key, why) != records::StreamStatus::Ok)
    throw std::runtime_error("the follower's key stream is unreadable: " + why);
  wrappedSecretBytes_ = key.modulus.size();
}

Leader::~Leader() = default;

uint32_t Leader::newClientId() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return nextId_++;
}

std::unique_ptr<Leader::ClientSession> Leader::sessionOf(uint32_t id, std::unique_ptr<PeerConnection> connection) {
  auto session = std::make_unique<ClientSession>();
  session->id = id;
  session->conn = std::move(connection);
  session->in = std::make_unique<common::BufferedByteReader>(*session->conn, kClientReadBytes);
  return session;
}

bool Leader::admit(uint32_t id, std::unique_ptr<PeerConnection> connection) {
  countConnection();
  auto session = sessionOf(id, std::move(connection));
  bool open;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    open = !admissionClosed_;
    if (open) admitting_.insert(session.get());
  }
  if (!open) {
    drop(*session, "admission has closed");
    return false;
  }
  bool admitted = handshake(*session);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    admitting_.erase(session.get());
    if (admitted && !admissionClosed_) clients_.push_back(std::move(session));
    else admitted = false;
    changed_.notify_all();
  }
  if (session && session->conn) drop(*session, "admission has closed");
  if (admitted) metrics_.clientsAdmitted.add();
  return admitted;
}

bool Leader::join(uint32_t id, std::unique_ptr<PeerConnection> connection) {
  auto session = sessionOf(id, std::move(connection));
  say("client " + std::to_string(id) + " connected");
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!admissionClosed_) {
      clients_.push_back(std::move(session));
      changed_.notify_all();
    }
  }
  if (!session) {
    metrics_.clientsAdmitted.add();
    return true;
  }
  drop(*session, "admission has closed");
  return false;
}

void Leader::countConnection() { metrics_.clientConnections.add(); }

void Leader::closeAdmission() {
  const std::lock_guard<std::mutex> lock(mutex_);
  admissionClosed_ = true;
  for (ClientSession *c : admitting_)
    if (c->conn) c->conn->cancel();
}

bool Leader::admissionOpen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return !admissionClosed_;
}

size_t Leader::clientCount() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return present();
}

std::vector<Bytes> Leader::greeting() const {
  std::vector<Bytes> greeting{Bytes(o_.topics.begin(), o_.topics.end())};
  greeting.insert(greeting.end(), streams_.begin(), streams_.end());
  return greeting;
}

std::string Leader::unreadableKeyStream(const std::string &why, const std::string &failure) {
  return "its key stream is unreadable: " + why + (failure.empty() ? "" : " (" + failure + ")");
}

bool Leader::handshake(ClientSession &c) {
  c.conn->armDeadline(o_.handshakeSeconds);
  for (const Bytes &message : greeting())
    if (!sendTo(c, message)) return false;
  records::RsaPublicKey clientKey;
  std::string why;
  if (records::readKeyStream(*c.in, clientKey, why) != records::StreamStatus::Ok) {
    drop(c, unreadableKeyStream(why, c.conn->failure()));
    return false;
  }
  say("client " + std::to_string(c.id) + " connected");
  return true;
}

// A client's fiber. A failure of the follower ends the session for all.
// Once the client is gone (its writes settled on both servers), the
// follower drops its channel.
void Leader::serve(ClientSession &c) {
  try {
    serveRounds(c);
    if (c.secretsRelayed) offLoop([&] { follower_.left(c.id); });
  } catch (...) {
    fail(std::current_exception());
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  c.writing = c.reading = false;
  c.read.reset();
  c.in.reset();
  c.conn.reset();
  c.finished = true;
  changed_.notify_all();
}

// Each round the client is present for: its WRITEs while the round's write
// window is open (the ones it has not begun when it ends are skipped),
// then, once every client is done writing, the round's READ (none when the
// round ends without it), after which the client says whether it stays;
// then DONE.
void Leader::serveRounds(ClientSession &c) {
  std::optional<uint64_t> served;
  while (const std::optional<uint64_t> round = awaitRound(c, served)) {
    served = round;
    const int writes = o_.firstRoundRead && *round == o_.firstRound ? 0 : o_.writes;
    for (int write = 1; write <= writes && beginStep(c, *round, true); ++write) {
      if (enterPhase(c, common::kWritePhase, *round)) runWrite(c, *round, write);
      endStep(c);
      if (!c.conn) return;
    }
    doneWriting(c, *round);
    const std::optional<bool> leaves = readRound(c, *round);
    if (!leaves) {
      if (!c.conn) return;
      continue;
    }
    endStep(c, *leaves);
    if (!c.conn) return;
    if (*leaves) {
      say("client " + std::to_string(c.id) + " left after round " + std::to_string(*round));
      break;
    }
  }
  enterPhase(c, common::kDonePhase, 0);
}

// The round's READ: none when the round ends without it or the client is
// sent none (dropped when it was let go of it), else whether the client
// then says it leaves. The client lets the table go before its step
// ends, so that the next round, which starts once no client is reading,
// finds no table of this one held.
std::optional<bool> Leader::readRound(ClientSession &c, uint64_t round) {
  const Table table = awaitRead(c, round);
  if (!table && missedItsRead(c))
    drop(c, "it was left out of round " + std::to_string(round) + " and not back for its READ within the grace");
  if (!table) return std::nullopt;
  beginStep(c, round, false);
  return enterPhase(c, common::kReadPhase, round) && sendRead(c, round, *table);
}

// Sends the phase number and, for a WRITE or READ, the round it is of;
// before the first WRITE or READ the session's parameters and the leader's
// closings come between them, and the client's secrets follow. The client's deadline starts
// here: it covers the client's whole step, input included.
bool Leader::enterPhase(ClientSession &c, uint32_t phase, uint64_t round) {
  if (!c.conn) return false;
  c.conn->armDeadline(o_.clientSeconds);
  const auto phaseBytes = common::phaseAsBytes(phase);
  if (!sendTo(c, Bytes(phaseBytes.begin(), phaseBytes.end()))) return false;
  if (phase == common::kDonePhase) return true;
  const bool first = !c.secretsRelayed;
  Bytes frames;
  if (first) {
    std::vector<common::RoundClosing> closings;
    if (o_.closings) offLoop([&] { closings = o_.closings(); });
    common::appendSessionOpening(frames,
                                 {static_cast<uint64_t>(o_.rows), o_.dataLen,
                                  static_cast<uint64_t>(streams_.size() - 1), static_cast<uint64_t>(o_.rounds)},
                                 closings);
  }
  const Bytes roundFrame = roundBytes(round);
  common::appendFrame(frames, roundFrame.data(), roundFrame.size());
  return sendTo(c, frames) && (!first || relaySecrets(c));
}

// Relays the client's wrapped secret to the follower.
bool Leader::relaySecrets(ClientSession &c) {
  Bytes wrapped;
  if (!receiveFrom(c, wrappedSecretBytes_, wrapped, "its wrapped secret")) return false;
  offLoop([&] { follower_.secret(c.id, wrapped); });
  c.secretsRelayed = true;
  return true;
}

void Leader::runWrite(ClientSession &c, uint64_t round, int write) {
  Bytes keys;
  const Reply reply = awaitReply(c, round, Awaiting::kKeys, keys);
  if (reply == Reply::kLost || !c.conn) return;
  uint8_t verdict;
  if (reply == Reply::kLeftOut) {
    verdict = leftOutWrite(c, round);
  } else {
    const uint64_t clientRound = common::loadBigEndian(keys.data(), common::kRoundBytes);
    if (clientRound != round) return drop(c, "it is in round " + std::to_string(clientRound));
    verdict = auditWrite(c, round, keys);
  }
  OPENSSL_cleanse(keys.data(), keys.size());
  if (!c.conn) return;
  const bool accepted = verdict == common::kAccepted;
  say("round " + std::to_string(round) + " write " + std::to_string(write) + ": client " + std::to_string(c.id) +
      (accepted ? " accepted" : verdict == common::kLeftOut ? " left out" : " rejected"));
  if (accepted) {
    const std::lock_guard<std::mutex> lock(mutex_);
    c.wroteThisRound = true;
  }
  sendFrameTo(c, &verdict, 1);
}

// The rest of a write whose keys came after the client was left out of
// the round: a seed and the proofs, as for any write (a later round may
// leave it out while it waits); nothing of it reaches either server, the
// follower gets empty messages in the places of key B and proof share B
// (skipLateProofs). Its verdict.
uint8_t Leader::leftOutWrite(ClientSession &c, uint64_t round) {
  offLoop([&] { follower_.key(c.id, round, {}); });
  Bytes seed(common::kSeedBytes), proofs;
  seeds_(seed.data());
  if (sendFrameTo(c, seed.data(), seed.size()) && awaitReply(c, round, Awaiting::kProofs, proofs) != Reply::kLost &&
      c.conn)
    skipLateProofs(c, round);
  return common::kLeftOut;
}

// The follower's sealed channel with the client counts every message the
// client seals: a late key or proof share is relayed empty in its place,
// which the follower counts, cannot open and takes nothing of.
void Leader::skipLateProofs(ClientSession &c, uint64_t round) {
  const Bytes noSeed(common::kSeedBytes);
  offLoop([&] { follower_.proof(c.id, round, noSeed, noSeed, {}); });
}

// Waits for the client's keys or proofs, during which the straggler grace
// may leave it out of the round (and settle its pending write as rejected
// on both servers: leaveOut).
Leader::Reply Leader::awaitReply(ClientSession &c, uint64_t round, Awaiting what, Bytes &payload) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    c.awaiting = what;
    c.awaitingRound = round;
  }
  const bool came = what == Awaiting::kKeys
                        ? receiveFrom(c, common::keysPayloadBytes(o_.dataLen), payload, "its keys")
                        : receiveFrom(c, common::kProofsPayloadBytes, payload, "its proof shares");
  const std::lock_guard<std::mutex> lock(mutex_);
  c.awaiting = Awaiting::kNothing;
  if (isLeftOut(c, round)) return Reply::kLeftOut;
  return came ? Reply::kCame : Reply::kLost;
}

// Sub-phases 1 to 3 of one write and both servers' settling of it; the
// verdict. The follower gets each request before the leader does its own
// part, so the two servers audit at the same time, and only the verdict
// request waits for an answer: one round trip on the link per write, while
// other clients' writes are on the link too. Whenever the client is
// dropped on the way, the write is settled as rejected on both servers;
// when it is left out of the round, leaveOut has settled it so. The link's
// and the share's work runs off the client's loop. The keys (the round, key
// A, sealed key B) are wiped and let go of once both servers have theirs:
// thousands of clients wait for their proofs at once.
uint8_t Leader::auditWrite(ClientSession &c, uint64_t round, Bytes &keys) {
  const size_t keyLen = common::keyBytes(o_.dataLen);
  bool wellFormed = false;
  offLoop([&] {
    follower_.key(c.id, round, Bytes(keys.begin() + static_cast<long>(common::kRoundBytes + keyLen), keys.end()));
    wellFormed = share_.takeKey(c.id, keys.data() + common::kRoundBytes, keyLen);
  });
  OPENSSL_cleanse(keys.data(), keys.size());
  Bytes().swap(keys);
  if (!wellFormed) say("round " + std::to_string(round) + ", client " + std::to_string(c.id) + ": key A is malformed");

  Bytes seed(common::kSeedBytes);
  seeds_(seed.data());
  if (!sendFrameTo(c, seed.data(), seed.size())) return abandonWrite(c, round);
  Bytes proofs;
  switch (awaitReply(c, round, Awaiting::kProofs, proofs)) {
    case Reply::kLost:
      return abandonWrite(c, round);
    case Reply::kLeftOut:
      if (c.conn) skipLateProofs(c, round);
      return common::kLeftOut;
    case Reply::kCame:
      break;
  }
  const Clock::time_point proofsIn = Clock::now();
  // The fold seed comes after everything the client sends, and the client
  // never sees it. The follower tags under the audit seed drawn here, as
  // the leader does: it refuses a write whose sealed seed differs.
  Bytes foldSeed(common::kSeedBytes);
  seeds_(foldSeed.data());
  const Bytes sealedProofB(proofs.begin() + static_cast<long>(common::kServerProofBytes), proofs.end());
  TableShare::Audit a;
  bool auditedA = false;
  offLoop([&] {
    follower_.proof(c.id, round, seed, foldSeed, sealedProofB);
    auditedA = share_.audit(c.id, seed.data(), foldSeed.data(), proofs.data(), common::kServerProofBytes, a);
  });
  metrics_.auditSeconds.observe(Clock::now() - proofsIn);
  if (!auditedA) metrics_.reject(Rejection::kLeaderPart);
  const bool accepted = decideWrite(c.id, round, auditedA ? &a : nullptr);
  if (accepted) metrics_.writesAccepted.add();
  metrics_.verdictSeconds.observe(Clock::now() - proofsIn);
  return accepted ? common::kAccepted : common::kRejected;
}

// The write's verdict, from both servers' parts of its check (a: the
// leader's, none when the leader rejects the write or its client is gone),
// settled on both servers: the follower decides and applies it on the
// verdict request, from the same parts, then the leader. Accepted only
// when both parts pass the checks and the follower applied it; a follower
// that applied a write the checks reject breaks the link, for its table
// would then hold a write the leader's does not.
bool Leader::decideWrite(uint32_t client, uint64_t round, const TableShare::Audit *a) {
  const Clock::time_point asked = Clock::now();
  FollowerLink::Ticket ticket = 0;
  offLoop([&] { ticket = follower_.requestVerdict(client, a); });
  const FollowerLink::Verdict b = follower_.verdict(ticket);
  const Clock::time_point answered = Clock::now();
  metrics_.followerSeconds.observe(answered - asked);
  if (a && !b.audited) metrics_.reject(Rejection::kFollowerPart);
  const bool valid = a && b.audited && writeChecks(client, round, *a, b.audit);
  if (b.accepted && !valid)
    throw std::runtime_error("round " + std::to_string(round) + ", client " + std::to_string(client) +
                             ": the follower applied a write that the checks reject");
  offLoop([&] { settleWrite(client, valid && b.accepted); });
  metrics_.settleSeconds.observe(Clock::now() - answered);
  return valid && b.accepted;
}

// Settles the client's write on the leader's share, together with the
// verdicts that came in meanwhile: the first writer to arrive while no pass
// is running settles everything queued by then, and the others wait for
// the pass that takes theirs. Returns once the write is settled: taken
// for the leader's table (or dropped).
void Leader::settleWrite(uint32_t client, bool accepted) {
  std::unique_lock<std::mutex> lock(settling_);
  verdicts_.emplace_back(client, accepted);
  const uint64_t mine = ++verdictsIn_;
  while (verdictsSettled_ < mine) {
    if (settleFailed_) throw std::runtime_error("the leader's share failed while settling writes");
    if (applying_) {
      settled_.wait(lock);
      continue;
    }
    applying_ = true;
    const auto end = verdicts_.begin() +
                     static_cast<long>(std::min(verdicts_.size(), maxVerdictsPerRequest(o_.dataLen)));
    const std::vector<std::pair<uint32_t, bool>> batch(verdicts_.begin(), end);
    verdicts_.erase(verdicts_.begin(), end);
    const uint64_t upTo = verdictsSettled_ + batch.size();
    lock.unlock();
    try {
      share_.settle(batch);
    } catch (...) {
      lock.lock();
      applying_ = false;
      settleFailed_ = true;
      settled_.notify_all();
      throw;
    }
    lock.lock();
    applying_ = false;
    verdictsSettled_ = upTo;
    settled_.notify_all();
  }
}

// Whether both servers' parts of the check agree that the write changes
// one row (write_checks.h).
bool Leader::writeChecks(uint32_t client, uint64_t round, const TableShare::Audit &a, const TableShare::Audit &b) {
  const WriteCheck failed = failedWriteCheck(a, b);
  if (failed == WriteCheck::kPasses) return true;
  metrics_.reject(failed == WriteCheck::kSketchProof       ? Rejection::kProof
                  : failed == WriteCheck::kCorrectionWords ? Rejection::kCorrectionWords
                                                           : Rejection::kRowTags);
  say("round " + std::to_string(round) + ", client " + std::to_string(client) + ": " + writeCheckText(failed));
  return false;
}

// Ends the write of a client that has been dropped with nothing applied on
// either server; its verdict.
uint8_t Leader::abandonWrite(ClientSession &c, uint64_t round) {
  metrics_.reject(Rejection::kClientGone);
  decideWrite(c.id, round, nullptr);
  return common::kRejected;
}

// Table A XOR table B, which every client's READ sends; the leader's table
// starts afresh.
Leader::Table Leader::combinedTable(uint64_t round) {
  const std::shared_ptr<Bytes> combined = countedTable(follower_.table(round));
  const size_t rowsInUse = share_.combineInto(*combined, o_.dataLen, o_.threads);
  say("round " + std::to_string(round) + ": rows in use " + std::to_string(rowsInUse));
  return combined;
}

// A READ table, counted in tablesHeld_ while it lives.
std::shared_ptr<Bytes> Leader::countedTable(Bytes bytes) {
  auto *table = new Bytes(std::move(bytes));
  ++tablesHeld_;
  return std::shared_ptr<Bytes>(table, [this](Bytes *held) {
    delete held;
    --tablesHeld_;
  });
}

// Sends the round's table; true when the client then says it leaves.
bool Leader::sendRead(ClientSession &c, uint64_t round, const Bytes &table) {
  Bytes answer;
  if (!sendFrameTo(c, table.data(), table.size()) || !receiveFrom(c, 1, answer, "whether it stays")) return false;
  confirmRead(round);
  if (answer[0] == common::kLeaves) return true;
  if (answer[0] != common::kStays) drop(c, "it sent " + std::to_string(answer[0]) + " for whether it stays");
  return false;
}

// The first client's answer to a round's READ says the table reached it:
// the round is published (settings' published), once, and then the
// follower is told, so that neither server keeps its writes; a crash
// between the two leaves them kept on the follower alone, which lets them
// go when the next round comes. Off the loop: the state folder and the
// link may take their time.
void Leader::confirmRead(uint64_t round) {
  offLoop([&] {
    const std::lock_guard<std::mutex> lock(confirming_);
    if (confirmed_ && *confirmed_ >= round) return;
    if (o_.published) o_.published(round);
    follower_.published(round);
    confirmed_ = round;
  });
}

bool Leader::sendTo(ClientSession &c, const Bytes &bytes) {
  try {
    c.conn->writeAll(bytes.data(), bytes.size());
    metrics_.bytesSent.add(bytes.size());
    return true;
  } catch (const std::exception &error) {
    drop(c, error.what());
    return false;
  }
}

// The READ table goes out from the one buffer every client shares.
bool Leader::sendFrameTo(ClientSession &c, const uint8_t *payload, size_t n) {
  try {
    common::writeFrame(*c.conn, payload, n);
    metrics_.bytesSent.add(common::kFrameHeaderBytes + n);
    return true;
  } catch (const std::exception &error) {
    drop(c, error.what());
    return false;
  }
}

// Reads one frame of exactly length bytes from the client.
bool Leader::receiveFrom(ClientSession &c, size_t length, Bytes &payload, const char *what) {
  size_t declared = 0;
  switch (common::readFrame(*c.in, length, length, payload, declared)) {
    case common::FrameStatus::Ok:
      return true;
    case common::FrameStatus::Ended:
      drop(c, std::string("it did not send ") + what + ": " + c.conn->failure());
      return false;
    case common::FrameStatus::OutOfBounds:
      break;
  }
  drop(c, std::string("it sent ") + what + " in " + std::to_string(declared) + " bytes, not " +
              std::to_string(length));
  return false;
}

void Leader::drop(ClientSession &c, const std::string &reason) {
  say("client " + std::to_string(c.id) + " dropped: " + reason);
  const std::lock_guard<std::mutex> lock(mutex_);
  c.in.reset();
  c.conn.reset();
  changed_.notify_all();
}

void Leader::say(const std::string &line) {
  const std::lock_guard<std::mutex> lock(reporting_);
  report_(line);
}

}  // namespace posting::server
