#include "rounds.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <optional>

#include "bridge_calls.h"
#include "dpf/dpf.h"
#include "driver.h"
#include "own_row.h"
#include "posting/common/client_error.h"
#include "posting/common/frames.h"
#include "posting/common/key_pins.h"
#include "posting/common/post_row.h"
#include "posting/common/rsa_key.h"
#include "posting/common/sealing.h"
#include "posts.h"
#include "report_writer.h"

namespace posting::client {

namespace {

using common::Bytes;

// A DPF key from prepQuery, wiped and released with free.
class KeyBuffer {
 public:
  KeyBuffer(uint8_t *bytes, size_t size) : bytes_(bytes), size_(size) {}
  ~KeyBuffer() { reset(); }
  KeyBuffer(const KeyBuffer &) = delete;
  KeyBuffer &operator=(const KeyBuffer &) = delete;
  const uint8_t *data() const { return bytes_; }
  size_t size() const { return size_; }
  void reset() {
    if (!bytes_) return;
    OPENSSL_cleanse(bytes_, size_);
    std::free(bytes_);
    bytes_ = nullptr;
  }

 private:
  uint8_t *bytes_;
  size_t size_;
};

// Wipes a buffer when its scope ends, however it ends.
struct WipedOnExit {
  uint8_t *bytes;
  size_t size;
  ~WipedOnExit() { OPENSSL_cleanse(bytes, size); }
};

// Whether prepAudit made no proof: it then leaves proof share B all zero,
// which a made share is with probability 2^-1280.
bool noProofMade(const uint8_t *shareB) {
  static const uint8_t zero[DPF_PROOF_SHARE_BYTES] = {};
  return CRYPTO_memcmp(shareB, zero, sizeof zero) == 0;
}

// What one WRITE writes: an input line that fits a row, or a cover write.
struct Post {
  int number = 0;  // the input line it came from, from 1; 0 for a cover write
  PostLine asked;
  Bytes row;       // zero bytes for a cover write
  bool cover() const { return number == 0; }
};

// An accepted write of the current round, checked when the table comes back
// (a cover write's check reports nothing).
struct WrittenPost {
  Post post;
  size_t rowIndex = 0;
  bool verdictLost = false;  // its proofs went out, and the connection was lost before the verdict
};

// A post kept to be posted again: its round did not publish it.
struct KeptPost {
  int number = 0;
  PostLine asked;
  uint64_t triedIn = 0;  // the round it was last written in; it goes in a later one
};

void append(Bytes &out, const uint8_t *data, size_t n) { out.insert(out.end(), data, data + n); }

// Wipes the shared secrets when the rounds end, however they end.
struct SecretWiper {
  std::vector<common::SharedSecret> &secrets;
  ~SecretWiper() { wipeSecrets(secrets); }
};

class Rounds {
 public:
  // rejoinable: the client connects again when its connection is lost
  // (rejoins).
  Rounds(ClientState &state, LeaderLink leader, LineInput &input, const WriteFaults &faults, ReportSink &reports,
         RoundEvents &events, bool rejoinable)
      : state_(state),
        settings_(state.settings),
        leader_(leader),
        input_(input),
        faults_(faults),
        reports_(reports),
        events_(events),
        rejoinable_(rejoinable) {}

  void run(uint32_t phase) {
    for (;; phase = nextPhase()) {
      switch (phase) {
        case common::kDonePhase:
          for (const WrittenPost &mine : written_)
            reports_.add(name(mine.post.number) + ": not published (the session ended before its READ)",
                         !mine.post.cover());
          return;
        case common::kWritePhase:
          beginOnce();
          enterRound(false);
          events_.phaseBegun(phase, round_);
          write();
          break;
        case common::kReadPhase:
          beginOnce();
          {
            const bool fresh = enterRound(true);
            events_.phaseBegun(phase, round_);
            if (fresh) read();
            else readAgain();
          }
          break;
        default:
          throw common::ClientError("the leader sent the unknown phase number " + std::to_string(phase));
      }
    }
  }

  // Whether the client, its connection lost, connects again: in a service
  // that goes on, unless it has left, when it wrote in the round under way
  // (a cover write counts, so that the leader cannot tell them apart), keeps
  // posts to post again, or has input still to come.
  bool rejoins() const {
    return rejoinable_ && leavesWhenDone_ && !left_ && (!written_.empty() || !kept_.empty() || !input_.ended());
  }

  // Whether it told the leader it leaves (it then waits only for DONE).
  bool hasLeft() const { return left_; }

  // Goes on over a new connection: the first WRITE or READ on it begins
  // the rounds afresh (new secrets), and learns from the leader's closings
  // how the round of this client's accepted writes ended meanwhile.
  void rejoin(LeaderLink leader) {
    leader_.emplace(leader);
    toServerB_.reset();
    wipeSecrets(state_.sharedSecret);
    away_ = true;
  }

  // Lines of input that the session ended before: read now, without
  // waiting, and counted with the posts taken that no READ published.
  size_t linesLeft() {
    size_t left = kept_.size() + static_cast<size_t>(std::count_if(written_.begin(), written_.end(), [](const auto &w) {
                    return !w.post.cover();
                  }));
    for (std::string line; input_.nextLine(line);) ++left;
    return left;
  }

 private:
  void beginOnce() {
    if (toServerB_) return;
    const Bytes parameters = receiveFrame(common::kSessionParametersBytes, "the session's parameters");
    const common::SessionParameters session = common::decodeSessionParameters(parameters.data());
    const std::optional<std::vector<common::RoundClosing>> closings =
        common::decodeClosings(receiveFrame(0, common::kMaxClosings * common::kClosingBytes, "the closings"));
    if (!closings) throw common::ClientError("the leader sent closings that are not in order or of no known outcome");
    closings_ = *closings;
    const std::string mismatch = sessionMismatch(settings_, session);
    if (!mismatch.empty()) throw common::ClientError(mismatch);
    checkRoundSettings(settings_);
    dataLen_ = static_cast<size_t>(settings_.dataLen);
    coverText_ = longestText(dataLen_, "");
    common::requirePinnedFollowerKeys(state_.followerKeysFile, state_.serverPublicKeys);
    state_.sharedSecret = createSharedSecret(settings_.serverAmount);
    Bytes secrets;
    const common::TopicDigest topics = common::topicListDigest(state_.topicList);
    for (size_t server = 1; server < state_.sharedSecret.size(); ++server) {
      const records::RsaPublicKey &key = state_.serverPublicKeys.at(server);
      const Bytes wrapped = common::wrapSecret(key, state_.sharedSecret[server], topics);
      common::appendFrame(secrets, wrapped.data(), wrapped.size());
    }
    send(secrets);
    toServerB_ = std::make_unique<common::SealedChannel>(state_.sharedSecret[common::kServerB],
                                                         common::kServerB, common::kClientToServer);
    subscriptions_ = subscriptionsOf(state_.topicList, neededSubscriptions);
    leavesWhenDone_ = session.rounds == common::kRoundsGoOn;
  }

  // The round the leader names for the phase: the round under way, or a
  // later one, never one that is over, but for the READ of the round read
  // last, first on a new connection (a leader that restarted before it had
  // this client's answer sends it again): false for that one. The posts
  // accepted in a round that ended without its READ were not published:
  // they are posted again.
  bool enterRound(bool reading) {
    const Bytes frame = receiveFrame(common::kRoundBytes, "the round");
    const uint64_t round = common::loadBigEndian(frame.data(), common::kRoundBytes);
    if (reading && away_ && round + 1 == lowestRound_ && round == round_) {
      away_ = false;
      return false;
    }
    if (round < lowestRound_)
      throw common::ClientError("the leader sent a phase of round " + std::to_string(round) + ", which is over");
    if (round > round_) {
      for (const WrittenPost &mine : written_) away_ ? reportWhileAway(mine) : reportNotPublished(mine.post, "");
      written_.clear();
    }
    away_ = false;
    round_ = lowestRound_ = round;
    return true;
  }

  void reportNotPublished(const Post &post, const std::string &how) {
    reports_.add(name(post.number) + ": not published in round " + std::to_string(round_) +
                     " (the round ended without its READ" + how + ")",
                 !post.cover());
    keep(post, true);
  }

  // A post of a round that ended while the client was away, accepted or
  // its verdict lost, as the leader's closings tell: published (kept no
  // longer), dropped (posted again), or unknown when the leader keeps no
  // closing of it, stopped during its READ, or published a round whose
  // verdict on it never came (kept no longer: it may have been published).
  void reportWhileAway(const WrittenPost &mine) {
    const Post &post = mine.post;
    const auto closing = std::find_if(closings_.begin(), closings_.end(),
                                      [&](const common::RoundClosing &c) { return c.round == round_; });
    if (closing != closings_.end() && closing->outcome == common::RoundOutcome::kDropped)
      return reportNotPublished(post, ", while the client was away");
    const std::string round = std::to_string(round_);
    const std::string line =
        closing == closings_.end() ? ": outcome unknown (round " + round +
                                         " ended while the client was away, and the leader keeps no record of how)"
        : closing->outcome == common::RoundOutcome::kUnconfirmed
            ? ": outcome unknown (the leader stopped during round " + round + "'s READ, before any client had it)"
        : mine.verdictLost
            ? ": outcome unknown (round " + round + " was published while the client was away, its verdict lost)"
            : ": published in round " + round + " while the client was away";
    reports_.add(name(post.number) + line, !post.cover());
    keep(post, false);
  }

  static std::string name(int number) { return "post " + std::to_string(number); }

  // Queues whether the post is kept (shown when it is; a cover write's
  // never, and never kept), and keeps it to be posted again in a later
  // round.
  void keep(const Post &post, bool kept) {
    const bool shown = kept && !post.cover();
    reports_.add(name(post.number) + ": to be posted again in a later round", shown);
    if (shown) kept_.push_back({post.number, post.asked, round_});
  }

  uint32_t nextPhase() {
    uint8_t phaseBytes[common::kPhaseBytes];
    if (!leader_->in.readExact(phaseBytes, sizeof phaseBytes))
      throw ConnectionLost("cannot read the next phase number: " + leader_->source.failure());
    return byteToInt(phaseBytes);
  }

  // The next post that fits a row, each that does not reported: a kept one
  // whose round is over first, then the next input line; or a cover write
  // when none is ready. Either way one post is encoded into a row: a cover
  // write's fills the row and is then replaced by zero bytes, so that a post
  // and a cover write cost the same.
  Post takePost() {
    for (auto kept = kept_.begin(); kept != kept_.end();) {
      if (kept->triedIn >= round_) {
        ++kept;
        continue;
      }
      Post post{kept->number, kept->asked, {}};
      kept = kept_.erase(kept);
      if (fitsRow(post)) return post;
    }
    std::string line;
    while (input_.nextLine(line)) {
      Post post{++index_, parsePostLine(line, state_.topicList), {}};
      if (fitsRow(post)) return post;
    }
    Post cover{0, {}, {}};
    common::encodeRow(postOf("", coverText_), dataLen_, cover.row);
    cover.row.assign(dataLen_, 0);
    return cover;
  }

  // Encodes the post as a row of this round; false, reported, when it does
  // not fit.
  bool fitsRow(Post &post) {
    const records::Tweet tweet = postOf(post.asked.topic, post.asked.text);
    if (common::encodeRow(tweet, dataLen_, post.row)) return true;
    reports_.add(name(post.number) + ": not posted (too long: needs " + std::to_string(common::rowBytesFor(tweet)) +
                 " bytes, a row holds " + std::to_string(dataLen_) + ")");
    return false;
  }

  records::Tweet postOf(const std::string &topic, const std::string &text) const {
    records::Tweet post;
    post.TopicPointer = topic;
    post.Text = text;
    post.RoundPosted = static_cast<int64_t>(round_);
    return post;
  }

  // Every write queues one report once its verdict is in, and one more for
  // whether it is kept, a cover write's shown nowhere, so that both queue
  // alike.
  void write() {
    Post post = takePost();
    const std::string label = name(post.number);
    writeSent_ = false;
    try {
      const uint8_t verdict = writeRow(post.row);
      const bool accepted = verdict == common::kAccepted;
      reports_.add(label + verdictReport(verdict), !post.cover());
      keep(post, !accepted);
      if (accepted) written_.push_back({std::move(post), writtenRow_});
    } catch (const ConnectionLost &) {
      if (!post.cover()) reports_.add(label + (writeSent_ ? ": outcome unknown (connection lost before the verdict)"
                                                          : ": not posted (connection lost)"));
      // Nothing of a write whose proofs did not go out is applied: a client
      // that connects again posts it again. One whose proofs went out may
      // have been applied on both servers: it is held as written, so that
      // the client connects again and learns from its round's READ or
      // closing whether to post it again.
      if (rejoinable_ && leavesWhenDone_) {
        if (writeSent_) written_.push_back({std::move(post), writtenRow_, true});
        else keep(post, true);
      }
      throw;
    } catch (const std::exception &) {
      if (!post.cover()) reports_.add(label + (writeSent_ ? ": outcome unknown (the verdict could not be read)"
                                                          : ": not posted (the write broke off)"));
      throw;
    }
  }

  std::string verdictReport(uint8_t verdict) const {
    if (verdict == common::kAccepted) return ": accepted in round " + std::to_string(round_);
    if (verdict == common::kLeftOut)
      return ": not posted (left out of round " + std::to_string(round_) + ": the others were done before it)";
    return ": not posted (rejected by the servers)";
  }

  // The four sub-phases of one write; the verdict byte.
  uint8_t writeRow(const Bytes &row) {
    const std::array<uint8_t, common::kRoundBytes> roundAsBytes = common::roundAsBytes(round_);
    subPhase_ = common::kSendKeys;
    const MadeKeys made = makeWriteKeys(static_cast<int>(settings_.dbSize), row.data(), static_cast<int>(dataLen_));
    KeyBuffer keyA(made.keyA, static_cast<size_t>(made.size)), keyB(made.keyB, static_cast<size_t>(made.size));
    if (!keyA.data() || !keyB.data()) throw common::ClientError("cannot make the keys of a write");
    writtenRow_ = made.row;
    faults_.keysMade(made.keyA, made.keyB, keyA.size(), row);
    Bytes sealedKeyB = sealKeyB(keyB);
    faults_.sealedKeyBSent(sealedKeyB);
    Bytes keys(roundAsBytes.begin(), roundAsBytes.end());
    append(keys, keyA.data(), keyA.size());
    faults_.keyASent(keys.data() + common::kRoundBytes);
    append(keys, sealedKeyB.data(), sealedKeyB.size());
    {
      const WipedOnExit wipeKeys{keys.data(), keys.size()};
      sendFrame(keys);
    }

    subPhase_ = common::kSendSeed;
    const Bytes seed = receiveFrame(common::kSeedBytes, "the audit seed");

    subPhase_ = common::kSendProofs;
    const Bytes proofs = proofsOf(seed, keyA, keyB);
    faults_.proofsReady();
    sendFrame(proofs);
    // From here the servers may apply the write whatever becomes of the
    // verdict.
    writeSent_ = true;
    events_.proofsSent(round_);

    subPhase_ = common::kSendVerdict;
    const uint8_t verdict = receiveFrame(1, "the verdict").front();
    if (verdict != common::kAccepted && verdict != common::kRejected && verdict != common::kLeftOut)
      throw common::ClientError("the leader sent the verdict byte " + std::to_string(verdict));
    events_.verdictCame(round_, verdict);
    return verdict;
  }

  // Sub-phase 3's payload. Server A's part: proof share A and the row-tag
  // correction; server B's, sealed: proof share B, the correction and the
  // seed it is for. Both keys are wiped once the proofs are made.
  Bytes proofsOf(const Bytes &seed, KeyBuffer &keyA, KeyBuffer &keyB) {
    uint8_t proofA[common::kServerProofBytes], forB[common::kSealedProofPlainBytes];
    const WipedOnExit wipeForB{forB, sizeof forB};
    const uint128_t provedRow = faults_.provedRow(writtenRow_, settings_.dbSize);
    const bool proved =
        makeWriteProofs(provedRow, seed.data(), proofA, forB, keyA.data(), keyB.data()) == 1 && !noProofMade(forB);
    keyA.reset();
    keyB.reset();
    if (!proved) throw common::ClientError("cannot make the proofs of a write");
    std::memcpy(forB + DPF_PROOF_SHARE_BYTES, proofA + DPF_PROOF_SHARE_BYTES, DPF_ROW_TAG_CORRECTION_BYTES);
    std::memcpy(forB + common::kServerProofBytes, seed.data(), common::kSeedBytes);
    faults_.proofForBSealed(forB);
    Bytes proofs(proofA, proofA + sizeof proofA);
    const Bytes sealedProofB = toServerB_->seal({round_, subPhase_}, forB, sizeof forB);
    append(proofs, sealedProofB.data(), sealedProofB.size());
    return proofs;
  }

  Bytes sealKeyB(const KeyBuffer &keyB) {
    Bytes plain(keyB.data(), keyB.data() + keyB.size());
    const WipedOnExit wipePlain{plain.data(), plain.size()};
    faults_.keyBSealed(plain.data());
    return toServerB_->seal({round_, subPhase_}, plain.data(), plain.size());
  }

  void read() {
    const size_t rows = static_cast<size_t>(settings_.dbSize);
    const Bytes table = receiveTable();
    // Only this round's posts are kept.
    state_.dbR.clear();
    size_t posts = 0, elsewhere = 0, garbled = 0;
    for (size_t at = 0; at < table.size(); at += dataLen_) {
      records::Tweet post;
      switch (common::decodeRow(table.data() + at, dataLen_, post)) {
        case common::RowContent::Empty:
          break;
        case common::RowContent::Garbled:
          ++garbled;
          break;
        case common::RowContent::Post:
          if (std::find(subscriptions_.begin(), subscriptions_.end(), post.TopicPointer) == subscriptions_.end()) {
            ++elsewhere;
            break;
          }
          ++posts;
          reports_.add("read round " + std::to_string(round_) + ", " + common::printable(post.TopicPointer) + ": " +
                       common::printable(post.Text));
          state_.dbR[post.TopicPointer].push_back(std::move(post));
      }
    }
    size_t back = 0;
    for (const WrittenPost &mine : written_) back += keepIfNotBack(mine, table.data(), rows) ? 1 : 0;
    reports_.add("round " + std::to_string(round_) + " read: posts " + std::to_string(posts) + ", on other topics " +
                 std::to_string(elsewhere) + ", garbled rows " + std::to_string(garbled));
    const size_t accepted = written_.size();
    written_.clear();
    lowestRound_ = round_ + 1;
    answerRead();
    events_.tableTaken(round_, back, accepted);
  }

  // The READ of the round read last, again: its posts were reported then.
  void readAgain() {
    receiveTable();
    reports_.add("round " + std::to_string(round_) + " read again, as before the connection was lost");
    answerRead();
    events_.tableTaken(round_, 0, 0);
  }

  Bytes receiveTable() {
    const size_t rows = static_cast<size_t>(settings_.dbSize);
    return receiveFrame(rows * dataLen_, "the table of round " + std::to_string(round_));
  }

  // A client of a service that goes on leaves once its input has ended
  // and every post it took is published.
  void answerRead() {
    const bool leaves = leavesWhenDone_ && kept_.empty() && input_.ended();
    sendFrame({leaves ? common::kLeaves : common::kStays});
    left_ = leaves;
  }

  // An accepted post whose row did not come back as written (missing when
  // the row is empty, lost when it holds anything else) is kept to be posted
  // again. A cover write's row is checked and its reports queued as a
  // post's, and shown nowhere. Returns whether it came back as written.
  bool keepIfNotBack(const WrittenPost &mine, const uint8_t *table, size_t rows) {
    const RowBack back = rowBack(table, rows, dataLen_, mine.rowIndex, mine.post.row.data());
    const bool empty = back == RowBack::Empty;
    reports_.add(name(mine.post.number) + (empty ? ": missing in round " : ": lost in round ") +
                     std::to_string(round_) + (empty ? " (its row came back empty)" : " (another write hit its row)"),
                 back != RowBack::AsWritten && !mine.post.cover());
    keep(mine.post, back != RowBack::AsWritten);
    return back == RowBack::AsWritten;
  }

  void send(const Bytes &bytes) {
    try {
      leader_->out.writeAll(bytes.data(), bytes.size());
    } catch (const common::ClientError &error) {
      throw ConnectionLost(error.what());
    }
  }

  // The frame's copy of the payload is wiped once sent, or when sending
  // fails: it may hold key A.
  void sendFrame(const Bytes &payload) {
    Bytes frame;
    common::appendFrame(frame, payload.data(), payload.size());
    const WipedOnExit wipeFrame{frame.data(), frame.size()};
    send(frame);
  }

  Bytes receiveFrame(size_t length, const std::string &what) { return receiveFrame(length, length, what); }

  Bytes receiveFrame(size_t least, size_t most, const std::string &what) {
    Bytes payload;
    size_t declared = 0;
    switch (common::readFrame(leader_->in, least, most, payload, declared)) {
      case common::FrameStatus::Ok:
        return payload;
      case common::FrameStatus::Ended:
        throw ConnectionLost("cannot read " + what + ": " + leader_->source.failure());
      case common::FrameStatus::OutOfBounds:
        break;
    }
    throw common::ClientError("the leader sent " + what + " in " + std::to_string(declared) + " bytes, not " +
                              (least == most ? std::to_string(least) : "at most " + std::to_string(most)));
  }

  ClientState &state_;
  const Settings &settings_;
  std::optional<LeaderLink> leader_;
  LineInput &input_;
  const WriteFaults &faults_;
  ReportSink &reports_;
  RoundEvents &events_;
  const bool rejoinable_;
  std::unique_ptr<common::SealedChannel> toServerB_;  // set when the rounds begin
  std::vector<std::string> subscriptions_;
  size_t dataLen_ = 0;
  std::string coverText_;         // of the post a cover write encodes
  bool leavesWhenDone_ = false;  // the service goes on: the client leaves once it is done
  bool left_ = false;            // it told the leader it leaves
  bool away_ = false;            // connected again, before the first WRITE or READ on the new connection
  std::vector<common::RoundClosing> closings_;  // the leader's, as of this connection's first WRITE or READ
  uint64_t round_ = 0;           // the round under way, as the leader named it
  uint64_t lowestRound_ = 0;     // the earliest round the leader may name next
  uint32_t subPhase_ = 0;
  int index_ = 0;  // input lines taken so far
  size_t writtenRow_ = 0;
  bool writeSent_ = false;  // the write under way has sent its proofs
  std::vector<WrittenPost> written_;  // accepted in this round, not yet read back
  std::list<KeptPost> kept_;
};

void runRoundsWith(ClientState &state, uint32_t firstPhase, LeaderLink leader, LineInput &input,
                   const WriteFaults &faults, const Rejoin &rejoin, ReportSink &reports, RoundEvents &events) {
  SecretWiper wiper{state.sharedSecret};
  Rounds rounds(state, leader, input, faults, reports, events, static_cast<bool>(rejoin));
  const auto reportLeft = [&] {
    reports.add("session over: input lines left unposted " + std::to_string(rounds.linesLeft()));
  };
  try {
    for (uint32_t phase = firstPhase;;) {
      try {
        rounds.run(phase);
        break;
      } catch (const ConnectionLost &lost) {
        // Only DONE was still to come: nothing of the client's is lost.
        if (rounds.hasLeft()) {
          reports.add(std::string("connection to the leader lost after the client left (") + lost.what() + ")");
          break;
        }
        if (!rounds.rejoins()) throw;
        reports.add(std::string("connection to the leader lost (") + lost.what() + "): connecting again");
        const Rejoined again = rejoin();
        reports.add("connected again: first phase " + std::to_string(again.firstPhase));
        rounds.rejoin(again.link);
        phase = again.firstPhase;
      }
    }
  } catch (const std::exception &) {
    try {
      reportLeft();
    } catch (const std::exception &) {
      // The input failed too; the first failure is the one to report.
    }
    throw;
  }
  reportLeft();
}

}  // namespace

void runRounds(ClientState &state, uint32_t firstPhase, LeaderLink leader, LineInput &input, const WriteFaults &faults,
               const Rejoin &rejoin) {
  ReportWriter reports;
  RoundEvents noEvents;
  runRoundsWith(state, firstPhase, leader, input, faults, rejoin, reports, noEvents);
}

void runRounds(ClientState &state, uint32_t firstPhase, LeaderLink leader, LineInput &input, ReportSink &reports,
               RoundEvents &events, const WriteFaults &faults) {
  runRoundsWith(state, firstPhase, leader, input, faults, Rejoin{}, reports, events);
}

}  // namespace posting::client
