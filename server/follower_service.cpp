#include "follower_service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "posting/common/hex_text.h"
#include "posting/common/rsa_key.h"
#include "posting/records/keystream.h"
#include "server_link.h"
#include "write_checks.h"

namespace posting::server {

using common::Bytes;

namespace {

// Wipes a secret when it goes out of scope.
struct WipedSecret {
  common::SharedSecret secret{};
  ~WipedSecret() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

std::unique_ptr<TableShare> shareFor(int rows, size_t dataLen, int threads, std::unique_ptr<TableShare> share,
                                     const std::string &stateDir) {
  if (!share) share = std::make_unique<ServerShare>(rows, dataLen, threads);
  if (stateDir.empty()) return share;
  return std::make_unique<DurableShare>(std::move(share), stateDir, rows, dataLen);
}

SecretLedger ledgerFor(const std::string &stateDir) {
  if (stateDir.empty()) return SecretLedger();
  return SecretLedger(StateFolder(stateDir));
}

std::string where(uint64_t round, uint32_t client) {
  return "round " + std::to_string(round) + ", client " + std::to_string(client) + ": ";
}

}  // namespace

FollowerService::FollowerService(int rows, size_t dataLen, int threads, int minWriters, common::PkeyPtr privateKey,
                                 Report report, std::unique_ptr<TableShare> share,
                                 std::optional<common::TopicDigest> acceptedTopics, const std::string &stateDir)
    : privateKey_(std::move(privateKey)),
      rows_(rows),
      dataLen_(dataLen),
      tableBytes_(static_cast<size_t>(rows) * dataLen),
      ownedShare_(shareFor(rows, dataLen, threads, std::move(share), stateDir)),
      durable_(stateDir.empty() ? nullptr : static_cast<DurableShare *>(ownedShare_.get())),
      share_(*ownedShare_),
      secrets_(ledgerFor(stateDir)),
      report_(std::move(report)),
      minWriters_(static_cast<size_t>(std::max(minWriters, 1))),
      acceptedTopics_(acceptedTopics) {
  if (!durable_) return;
  const std::optional<DurableShare::Closed> closed = durable_->lastClosed();
  if (closed && closed->how != WriteJournal::Closing::kAbandoned) handedOut_ = closed->round;
  // A round handed out whose writes are kept is still the table's round:
  // no later round's key has come.
  round_ = durable_->unconfirmed().value_or(durable_->round());
  if (!durable_->unconfirmed())
    for (const auto &[writer, count] : durable_->writes()) writers_.insert(writer);
}

Bytes FollowerService::keyStream() const { return records::encodeKeyStream(common::publicKeyOf(privateKey_.get())); }

std::optional<Bytes> FollowerService::handle(const Bytes &request) {
  std::optional<Bytes> answer = handleOne(request);
  auditDeferred();
  settleDecided();
  return answer;
}

std::vector<Bytes> FollowerService::handleAll(const std::vector<Bytes> &requests) {
  std::vector<Bytes> answers;
  for (const Bytes &request : requests)
    if (std::optional<Bytes> answer = handleOne(request)) answers.push_back(std::move(*answer));
  auditDeferred();
  settleDecided();
  return answers;
}

std::optional<Bytes> FollowerService::handleOne(const Bytes &request) {
  metrics_->requests.add();
  std::optional<Bytes> answer = answerRequest(request);
  if (answer) metrics_->bytesAnswered.add(answer->size());
  return answer;
}

// Answers a request; the audits deferred before it are run first, then
// the verdicts decided before it settled, when it could tell
// (observesDeferred, observesDecided).
std::optional<Bytes> FollowerService::answerRequest(const Bytes &request) {
  if (request.size() < kLinkHeaderBytes) throw std::runtime_error("the leader sent a request without a header");
  const uint32_t client = static_cast<uint32_t>(common::loadBigEndian(request.data() + 1, 4));
  const uint8_t *body = request.data() + kLinkHeaderBytes;
  const size_t bodyLen = request.size() - kLinkHeaderBytes;
  if (observesDeferred(request[0], client)) auditDeferred();
  if (observesDecided(request[0], client, body, bodyLen)) settleDecided();
  if ((request[0] == kLinkSession) == sessionOpen())
    throw std::runtime_error(sessionOpen() ? "the leader sent a second session request"
                                           : "the leader sent a request of type " + std::to_string(request[0]) +
                                                 " before opening its session");
  switch (request[0]) {
    case kLinkSession:
      return openSession(body, bodyLen);
    case kLinkSecret:
      takeSecret(client, body, bodyLen);
      return std::nullopt;
    case kLinkKey:
      takeKey(client, body, bodyLen);
      return std::nullopt;
    case kLinkProof:
      auditProof(client, body, bodyLen);
      return std::nullopt;
    case kLinkVerdict:
      if (bodyLen == 1 && body[0] == kNoAnswer) return decide(client, nullptr);
      if (bodyLen != kVerdictRequestBodyBytes || body[0] != kAnswer) break;
      return decide(client, body + 1);
    case kLinkTable:
      if (bodyLen != common::kRoundBytes) break;
      return handOutTable(body, bodyLen);
    case kLinkLeft:
      if (bodyLen != 0) break;
      forget(client);
      return std::nullopt;
    case kLinkPublished:
      if (bodyLen != common::kRoundBytes) break;
      if (durable_) durable_->confirmPublished(common::loadBigEndian(body, bodyLen));
      return std::nullopt;
  }
  throw std::runtime_error("the leader sent a malformed request of type " + std::to_string(request[0]));
}

// The leader's session opens when its parameters are the follower's own:
// the follower takes none from the leader.
Bytes FollowerService::openSession(const uint8_t *body, size_t n) {
  LinkSession session;
  if (!readLinkSession(body, n, session)) throw std::runtime_error("the leader sent a malformed session request");
  const std::string mismatch = sessionMismatch(session);
  if (!mismatch.empty()) {
    report_("a leader was refused: " + mismatch);
    metrics_->sessionsRefused.add();
    return linkRefusal(mismatch);
  }
  LinkOpening opening = resume(session);
  opening.keyStream = keyStream();
  sessionTopics_ = session.topics;
  metrics_->sessionsOpened.add();
  metrics_->leaderLinked.set(1);
  return linkOpened(opening);
}

// The session goes on from the READ of the round whose table went out and
// whose writes are kept, when the leader holds that round with exactly
// those writes (its table A is then the one that went with table B), so
// the same table B goes out again; else from the later of the leader's
// round (the one after, when its table went out) and the follower's own
// (the round its table holds, or the one after if that one's table went
// out): a round can resume only when both hold it. Of its writes, each
// writer's smaller count is kept: the writes both servers hold (a crash
// between their records of one verdict request leaves one with more). The
// follower counts from its own journal, never from the leader's claim,
// which can only leave writes out, or the handed-out round's table go.
LinkOpening FollowerService::resume(const LinkSession &session) {
  if (handsOutAgain(session.round) && session.writes == durable_->writes())
    return {round_, true, durable_->writes(), {}};
  const uint64_t own = handedOut_ && *handedOut_ >= round_ ? *handedOut_ + 1 : round_;
  const uint64_t round = std::max(session.atRead ? session.round + 1 : session.round, own);
  if (round != round_) moveToRound(round);
  WriteCounts kept;
  if (!durable_) return {round_, false, kept, {}};
  if (session.round == round)
    for (const auto &[writer, count] : durable_->writes())
      if (const auto claimed = session.writes.find(writer); claimed != session.writes.end())
        kept[writer] = std::min(count, claimed->second);
  durable_->retain(kept);
  writers_.clear();
  for (const auto &[writer, count] : kept) writers_.insert(writer);
  return {round_, false, kept, {}};
}

// Makes round the table's round; the writes of the round before, whose
// table never went out, are dropped unpublished.
void FollowerService::moveToRound(uint64_t round) {
  if (!writers_.empty()) report_("round " + std::to_string(round_) + ": its table never went out; its writes are dropped");
  if (durable_) durable_->beginRound(round);
  else if (!writers_.empty()) share_.clearTable();
  writers_.clear();
  round_ = round;
}

std::string FollowerService::sessionMismatch(const LinkSession &session) const {
  const auto differs = [](const std::string &what, const std::string &leaders, const std::string &own,
                           const char *option) {
    return what + " " + leaders + " at the leader, " + own + " here (" + option + ")";
  };
  const auto hex = [](const common::TopicDigest &digest) { return common::lowerHex(digest.data(), digest.size()); };
  if (session.rows != static_cast<uint32_t>(rows_))
    return differs("rows", std::to_string(session.rows), std::to_string(rows_), "--rows");
  if (session.dataLen != dataLen_)
    return differs("data length", std::to_string(session.dataLen), std::to_string(dataLen_), "--data-len");
  if (acceptedTopics_ && session.topics != *acceptedTopics_)
    return differs("topic list digest", hex(session.topics), hex(*acceptedTopics_), "--topics-digest");
  return "";
}

// Table B of a round that the leader did not finish is of no use without
// table A: every row of A XOR B would be garbled. Without a state folder,
// table A went with that leader, so the next session starts from an empty
// table, and counts its rounds afresh: its clients' channels are new. A
// durable share keeps the round's accepted writes for the next session,
// whose leader may hold them too (resume).
void FollowerService::endSession() {
  TableShare::Verdicts dropped;
  for (uint32_t client : secretsSeen_) dropped.emplace_back(client, false);
  if (!dropped.empty()) share_.settle(dropped);
  if (!durable_) {
    share_.clearTable();
    writers_.clear();
    round_ = 0;
    handedOut_.reset();
  }
  channels_.clear();
  deferred_.clear();
  audited_.clear();
  decided_.clear();
  secretsSeen_.clear();
  sessionTopics_.reset();
  metrics_->leaderLinked.set(0);
}

// One secret per client for the session: a second would restart its
// channel's counters, so it is refused, never taken. A client that received
// another topic list than the session's (which the leader gives once, for
// everybody) gets no channel, so none of its writes opens: the leader cannot
// tell clients apart by the lists it hands them.
void FollowerService::takeSecret(uint32_t client, const uint8_t *wrapped, size_t n) {
  const std::string who = "client " + std::to_string(client) + ": ";
  if (!secretsSeen_.insert(client).second) return report_(who + "a second secret is refused");
  if (!secrets_.takeOnce(wrapped, n)) return report_(who + "its secret was taken before and is refused");
  WipedSecret unwrapped;
  common::TopicDigest topics{};
  if (!common::unwrapSecret(privateKey_.get(), wrapped, n, unwrapped.secret, topics))
    return report_(who + "its secret does not unwrap; its writes will fail");
  if (!sessionTopics_ || topics != *sessionTopics_) return report_(who + "it received another topic list; its writes will fail");
  channels_.emplace(client, std::make_unique<common::SealedChannel>(unwrapped.secret, common::kServerB,
                                                                    common::kClientToServer));
}

// A client that left keeps only its place in secretsSeen_, so that no
// second secret restarts its channel; a write it left pending is dropped.
void FollowerService::forget(uint32_t client) {
  channels_.erase(client);
  audited_.erase(client);
  if (share_.pending(client)) share_.settle(client, false);
}

bool FollowerService::openFrom(uint32_t client, common::SealPlace place, const uint8_t *sealed, size_t n,
                               Bytes &opened, const char *what) {
  const auto channel = channels_.find(client);
  if (channel != channels_.end() && channel->second->open(place, sealed, n, opened)) return true;
  report_(where(place.round, client) + what + " does not open");
  return false;
}

// The verdict on the client's audited write, which the follower decides
// itself from its own part of the check and the leader's (leaders, none
// when the leader rejects the write); it is settled with the verdicts
// decided next to it (settleDecided), before the answer goes out, so an
// accepted write is durable here once the leader hears of it. A write
// without both parts is dropped, and its answer holds nothing of the
// follower's part.
Bytes FollowerService::decide(uint32_t client, const uint8_t *leaders) {
  const auto audited = audited_.find(client);
  if (audited == audited_.end() || !leaders) {
    if (audited != audited_.end()) audited_.erase(audited);
    decided_.emplace_back(client, false);
    return Bytes{kNoAnswer};
  }
  const Audited own = audited->second;
  audited_.erase(audited);
  const WriteCheck failed = failedWriteCheck(readAuditPart(leaders), own.audit);
  if (failed != WriteCheck::kPasses) report_(where(own.round, client) + writeCheckText(failed));
  const bool accepted = failed == WriteCheck::kPasses;
  decided_.emplace_back(client, accepted);
  Bytes answer = auditPart(&own.audit);
  answer.push_back(accepted ? common::kAccepted : common::kRejected);
  return answer;
}

// Whether a request could tell whether the verdicts decided are settled: a
// verdict request or secret never does, a key, proof or leaving of
// another client only when its key begins another round (a round
// changes only with no write pending), every other request does. So the
// writes decided in a run of requests go in one pass, and every request is
// handled as it would be with them settled.
bool FollowerService::observesDecided(uint8_t type, uint32_t client, const uint8_t *body, size_t n) const {
  if (decided_.empty() || type == kLinkVerdict || type == kLinkSecret) return false;
  if (type != kLinkKey && type != kLinkProof && type != kLinkLeft) return true;
  const bool decidedFor = std::any_of(decided_.begin(), decided_.end(), [&](const auto &v) { return v.first == client; });
  const bool otherRound =
      type == kLinkKey && (n < common::kRoundBytes || common::loadBigEndian(body, common::kRoundBytes) != round_);
  return decidedFor || otherRound;
}

// Records and applies the accepted writes of the verdicts decided, in one
// pass, and drops the others. Only a client's first verdict of a run can
// accept (deciding it ends the client's audit), so the writers counted
// are the writes applied.
void FollowerService::settleDecided() {
  if (decided_.empty()) return;
  TableShare::Verdicts verdicts;
  verdicts.swap(decided_);
  share_.settle(verdicts);
  for (const auto &[writer, accepted] : verdicts) {
    if (accepted) writers_.insert(writer);
    (accepted ? metrics_->writesApplied : metrics_->writesDropped).add();
  }
}

// Table B once per round, only once the round's writes are settled and
// enough clients wrote into it: A XOR B minus an earlier state would
// otherwise give a single write's row and post. The table then starts
// afresh, and the round takes no more keys. Until a later round begins or
// the leader confirms that a client has it, the round's table can go out
// again, made from the same writes: the same bytes, which tell the leader
// nothing new.
Bytes FollowerService::handOutTable(const uint8_t *body, size_t n) {
  const uint64_t round = common::loadBigEndian(body, n);
  const bool again = handsOutAgain(round);
  const std::string problem = again ? "" : tableProblem(round);
  if (!problem.empty()) {
    report_("the table is refused: " + problem);
    metrics_->tablesRefused.add();
    return Bytes{kNoTable};
  }
  if (again) {
    durable_->reopen(round);
    report_("round " + std::to_string(round) + ": its table goes out again, as it went before");
  }
  Bytes table(tableBytes_);
  share_.readTable([&table](size_t offset, const uint8_t *part, size_t n) {
    std::copy_n(part, n, table.begin() + static_cast<long>(offset));
  });
  share_.clearTable();
  writers_.clear();
  handedOut_ = round;
  metrics_->tablesHandedOut.add();
  return table;
}

// Whether round's table went out and can go out again, unchanged: its
// writes are kept, and no later round has begun.
bool FollowerService::handsOutAgain(uint64_t round) const {
  return durable_ && handedOut_ == round && round_ == round && durable_->unconfirmed() == round &&
         !share_.pending();
}

// Why the table cannot go out as round's, or "".
std::string FollowerService::tableProblem(uint64_t round) const {
  if (handedOut_ && round <= *handedOut_)
    return "the table of round " + std::to_string(*handedOut_) + " went out";
  if (round != round_) return "it holds the writes of round " + std::to_string(round_) + ", not " + std::to_string(round);
  const std::string writers = " (" + std::to_string(writers_.size()) + " of at least " + std::to_string(minWriters_) + ")";
  if (share_.pending()) return "a write is pending" + writers;
  if (writers_.size() < minWriters_) return "too few writers" + writers;
  return "";
}

void FollowerService::takeKey(uint32_t client, const uint8_t *body, size_t n) {
  audited_.erase(client);
  share_.settle(client, false);
  if (n < common::kRoundBytes) throw std::runtime_error("the leader sent a key request without a round");
  const uint64_t round = common::loadBigEndian(body, common::kRoundBytes);
  // Opened whatever the round, so that the channel's counter stays in step
  // with the client's.
  Bytes key;
  if (!openFrom(client, {round, common::kSendKeys}, body + common::kRoundBytes, n - common::kRoundBytes, key,
                "key B"))
    return;
  if (enterRound(client, round) && !share_.takeKey(client, key.data(), key.size()))
    report_(where(round, client) + "key B is malformed");
  OPENSSL_cleanse(key.data(), key.size());
}

// Whether a key of round may go into the table, which holds the writes of
// one round: an earlier round, or one whose table went out, is over. A
// later round begins once no write is pending; the writes of the round
// before, whose table never went out, are dropped unpublished.
bool FollowerService::enterRound(uint32_t client, uint64_t round) {
  std::string problem;
  if (handedOut_ && round <= *handedOut_)
    problem = "the table of round " + std::to_string(*handedOut_) + " went out";
  else if (round < round_)
    problem = "the table holds the writes of round " + std::to_string(round_);
  else if (round > round_ && share_.pending())
    problem = "a write of round " + std::to_string(round_) + " is pending";
  if (!problem.empty()) {
    report_(where(round, client) + "key B is refused: " + problem);
    return false;
  }
  if (round != round_) moveToRound(round);
  return true;
}

// Checks the client's proof share for its pending write and defers its
// audit, whose part of the check is kept for the verdict request.
void FollowerService::auditProof(uint32_t client, const uint8_t *body, size_t n) {
  const size_t head = common::kRoundBytes + 2 * common::kSeedBytes;
  if (n < head)
    throw std::runtime_error("the leader sent a proof request without a round, an audit seed and a fold seed");
  const uint64_t round = common::loadBigEndian(body, common::kRoundBytes);
  const uint8_t *seed = body + common::kRoundBytes;
  Bytes opened;
  if (openFrom(client, {round, common::kSendProofs}, body + head, n - head, opened, "proof share B")) {
    if (const char *problem = proofProblem(client, opened, seed)) {
      report_(where(round, client) + problem);
    } else {
      DeferredAudit audit{client, round, SecretBytes(opened.data(), opened.size()), {}};
      std::copy_n(seed, audit.seeds.size(), audit.seeds.begin());
      deferred_.push_back(std::move(audit));
    }
  }
  OPENSSL_cleanse(opened.data(), opened.size());
}

// Why the opened proof share cannot be audited for the pending write, or
// null. The audit seed the leader drew must be the one the client sealed
// after its proof share and correction: so both servers tag under one
// seed, drawn after the keys were fixed, and proof share B is answered
// only for the seed it was made for. A write whose seeds differ is
// dropped, which ends its one audit.
const char *FollowerService::proofProblem(uint32_t client, const Bytes &opened, const uint8_t *seed) {
  if (!share_.pending(client)) return "no key B is pending";
  if (opened.size() != common::kSealedProofPlainBytes) return "proof share B is malformed";
  if (CRYPTO_memcmp(seed, opened.data() + common::kServerProofBytes, common::kSeedBytes) != 0) {
    share_.settle(client, false);
    return "the sealed audit seed differs from the leader's";
  }
  return nullptr;
}

// Whether a request could tell whether the deferred audits have run: a
// secret, key, proof, verdict or leaving of a client without one never
// does (an audit reads no row, and ends no pending write), every other
// request does.
bool FollowerService::observesDeferred(uint8_t type, uint32_t client) const {
  if (deferred_.empty()) return false;
  if (type != kLinkSecret && type != kLinkKey && type != kLinkProof && type != kLinkVerdict && type != kLinkLeft)
    return true;
  return std::any_of(deferred_.begin(), deferred_.end(), [&](const DeferredAudit &d) { return d.client == client; });
}

// Audits the deferred proofs' pending writes under the audit seeds the
// leader drew, together, and keeps the follower's parts of the checks.
void FollowerService::auditDeferred() {
  if (deferred_.empty()) return;
  std::vector<DeferredAudit> batch;
  batch.swap(deferred_);
  std::vector<Audited> audits(batch.size());
  std::vector<TableShare::AuditRequest> requests;
  for (size_t i = 0; i < batch.size(); ++i) {
    const uint8_t *seeds = batch[i].seeds.data();
    audits[i].round = batch[i].round;
    requests.push_back({batch[i].client, seeds, seeds + common::kSeedBytes, batch[i].opened.bytes().data(),
                        common::kServerProofBytes, &audits[i].audit});
  }
  const std::vector<bool> made = share_.auditAll(requests);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (made[i]) audited_[batch[i].client] = audits[i];
    else report_(where(batch[i].round, batch[i].client) + "key B has been audited already");
  }
}

}  // namespace posting::server
