/*
 * Carries one session between the client and the leader on a single thread, reading from whichever
 * side the protocol says speaks next. Each read goes through a tee that hands the chunk to the
 * other peer before the parser sees it, so following the messages is also what moves them. The tee
 * notes times as chunks pass, and a reply time runs from the last chunk passed one way to the
 * first chunk arriving the other way. Message lengths come from the session parameters, which must
 * therefore be read before the first round.
 */
#include "reply_relay.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "posting/common/frames.h"
#include "posting/common/protocol.h"
#include "posting/common/topic_list.h"
#include "posting/records/keystream.h"

namespace posting::tools::timing {

namespace {

using Clock = std::chrono::steady_clock;

// More than any wrapped secret the client makes, whatever the follower's key.
constexpr size_t kLongestWrappedSecret = size_t{1} << 16;

// Passes each chunk read from one peer on to the other, and notes when the
// last one arrived and was passed on, and when the first one after mark()
// arrived.
class TimedTee : public common::ByteSource {
 public:
  TimedTee(common::ByteSource &from, common::ByteSink &to) : from_(from), to_(to) {}
  size_t readSome(uint8_t *out, size_t capacity) override {
    const size_t n = from_.readSome(out, capacity);
    if (n == 0) return 0;
    // Taken before the forwarding write, so a reply's time leaves out what it costs to pass the
    // reply on.
    const Clock::time_point arrived = Clock::now();
    if (!firstSinceMark_) firstSinceMark_ = arrived;
    to_.writeAll(out, n);
    // Taken after the write returns, so the relay's own sending is not counted as the client's
    // delay.
    lastPassed_ = Clock::now();
    return n;
  }
  std::string failure() const override { return from_.failure(); }

  void mark() { firstSinceMark_.reset(); }
  std::optional<Clock::time_point> firstSinceMark() const { return firstSinceMark_; }
  Clock::time_point lastPassed() const { return lastPassed_; }

 private:
  common::ByteSource &from_;
  common::ByteSink &to_;
  std::optional<Clock::time_point> firstSinceMark_;
  Clock::time_point lastPassed_;
};

// One side's messages, read (and so passed on) whole.
class Side {
 public:
  Side(const char *name, TimedTee &tee) : name_(name), tee_(tee), in_(tee) {}

  void frame(size_t least, size_t most, common::Bytes &payload, const char *what) {
    size_t declared = 0;
    if (common::readFrame(in_, least, most, payload, declared) != common::FrameStatus::Ok)
      fail(what, "a frame of " + std::to_string(declared) + " bytes or an ended stream");
  }
  common::Bytes frame(size_t length, const char *what) {
    common::Bytes payload;
    frame(length, length, payload, what);
    return payload;
  }
  void keyStream() {
    records::RsaPublicKey key;
    std::string why;
    if (records::readKeyStream(in_, key, why) != records::StreamStatus::Ok) fail("a key stream", why);
  }
  uint32_t phase() {
    uint8_t bytes[common::kPhaseBytes];
    if (!in_.readExact(bytes, sizeof bytes)) fail("a phase number", "an ended stream");
    return static_cast<uint32_t>(common::loadBigEndian(bytes, sizeof bytes));
  }
  TimedTee &tee() { return tee_; }

 private:
  [[noreturn]] void fail(const std::string &what, const std::string &why) const {
    throw std::runtime_error(std::string("the ") + name_ + " sent no " + what + " (" + why + "; " + tee_.failure() +
                             ")");
  }

  const char *name_;
  TimedTee &tee_;
  // May hold bytes beyond the current message, already passed on to the other peer, so each
  // direction needs one Side for the whole session.
  common::BufferedByteReader in_;
};

double microsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// Reads the client's reply: the time from passed to its first bytes, none
// when they had all come with an earlier read.
std::optional<double> replyTime(Side &client, Clock::time_point passed, size_t length, const char *what) {
  // Must come before the read: the first chunk after the mark dates the reply. Passed at 1000 us
  // and first bytes at 1450 us give 450.
  client.tee().mark();
  client.frame(length, what);
  const std::optional<Clock::time_point> first = client.tee().firstSinceMark();
  if (!first) return std::nullopt;
  return microsBetween(passed, *first);
}

}  // namespace

std::vector<WriteTimes> relaySession(RelayEnd clientEnd, RelayEnd leaderEnd, int servers,
                                     const std::function<void(int writes)> &beforeVerdict) {
  TimedTee down(leaderEnd.source, clientEnd.sink), up(clientEnd.source, leaderEnd.sink);
  common::receiveTopicList(down);
  Side leader("leader", down), client("client", up);
  for (int server = 0; server < servers; ++server) leader.keyStream();
  client.keyStream();
  std::optional<common::SessionParameters> session;
  std::vector<WriteTimes> times;
  for (int writes = 0;;) {
    const uint32_t phase = leader.phase();
    // Kept now, since reading the parameters, closings or round below may pass on another chunk
    // and move lastPassed().
    const Clock::time_point phasePassed = down.lastPassed();
    if (phase == common::kDonePhase) return times;
    if (phase != common::kWritePhase && phase != common::kReadPhase)
      throw std::runtime_error("the leader sent the phase number " + std::to_string(phase));
    // These messages come once, with the first WRITE or READ, and the client wraps one secret for
    // each follower.
    if (!session) {
      session = common::decodeSessionParameters(
          leader.frame(common::kSessionParametersBytes, "the session's parameters").data());
      common::Bytes closings;
      leader.frame(0, common::kMaxClosings * common::kClosingBytes, closings, "the closings");
      common::Bytes wrapped;
      for (uint64_t follower = 0; follower < session->followers; ++follower)
        client.frame(1, kLongestWrappedSecret, wrapped, "a wrapped secret");
    }
    leader.frame(common::kRoundBytes, "the round");
    const size_t dataLen = static_cast<size_t>(session->dataLen);
    if (phase == common::kReadPhase) {
      // The length must match exactly: 64 rows of 3000 bytes make a frame of 192000 bytes.
      leader.frame(static_cast<size_t>(session->rows) * dataLen, "the table");
      client.frame(1, "whether it stays");
      continue;
    }
    ++writes;
    const std::optional<double> keys =
        replyTime(client, phasePassed, common::keysPayloadBytes(dataLen), "the keys");
    leader.frame(common::kSeedBytes, "the audit seed");
    // The seed was the last thing read from the leader, so lastPassed() is still its time.
    const std::optional<double> proofs =
        replyTime(client, down.lastPassed(), common::kProofsPayloadBytes, "the proof shares");
    // The leader is not read again until this returns, which delays the verdict. The count from 1
    // is also the next write's index from 0: after write 50 the callback gets 50, the 51st entry
    // of a schedule.
    beforeVerdict(writes);
    leader.frame(1, "the verdict");
    // A write lacking either time is left out, so callers must go by the write number and not by
    // the position in the result.
    if (keys && proofs) times.push_back({writes, *keys, *proofs});
  }
}

}  // namespace posting::tools::timing
