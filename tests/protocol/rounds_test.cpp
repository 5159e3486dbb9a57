// The client's rounds against a scripted leader: the leader's bytes are fixed
// in advance, and what the client sends is taken apart here as a leader and
// a follower would, from the documented layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "client_faults.h"
#include "dpf/dpf.h"
#include "posting/client/rounds.h"
#include "posting/common/client_error.h"
#include "posting/common/frames.h"
#include "posting/common/key_pins.h"
#include "posting/common/post_row.h"
#include "posting/common/rsa_key.h"
#include "posting/common/sealing.h"

using namespace posting;

namespace {

const client::WriteFaults kNoFaults;  // the writes as they are made

using common::Bytes;

constexpr int kRows = 8;
constexpr size_t kDataLen = 200;
const size_t kKeyLen = common::keyBytes(kDataLen);

// The leader's side as a fixed script, and what the client sent.
class ScriptedLeader : public common::ByteSource, public common::ByteSink {
 public:
  // A phase number; a WRITE or READ is of round.
  ScriptedLeader &phase(uint32_t number, uint64_t round = 0) {
    const auto bytes = common::phaseAsBytes(number);
    script_.insert(script_.end(), bytes.begin(), bytes.end());
    return number == common::kWritePhase || number == common::kReadPhase ? frame(roundFrame(round)) : *this;
  }
  ScriptedLeader &frame(const Bytes &payload) {
    common::appendFrame(script_, payload.data(), payload.size());
    return *this;
  }
  ScriptedLeader &raw(const Bytes &bytes) {
    script_.insert(script_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Puts the frames of the session's parameters, of the closings and of
  // the round before the rest of the script: what the leader sends right
  // after its first WRITE or READ.
  void beginWith(const common::SessionParameters &parameters, uint64_t round,
                 const std::vector<common::RoundClosing> &closings = {}) {
    Bytes frames;
    const Bytes roundPayload = roundFrame(round);
    common::appendSessionOpening(frames, parameters, closings);
    common::appendFrame(frames, roundPayload.data(), roundPayload.size());
    script_.insert(script_.begin(), frames.begin(), frames.end());
  }
  // The accepting seed and verdict of one write.
  ScriptedLeader &acceptWrite() { return frame(seed()).frame({common::kAccepted}); }

  static Bytes seed() { return Bytes(common::kSeedBytes, 0x5a); }
  static Bytes roundFrame(uint64_t round) {
    const auto bytes = common::roundAsBytes(round);
    return Bytes(bytes.begin(), bytes.end());
  }

  // More of the script, made once the client has read all the rest (from
  // what it sent by then); the script ends after it.
  void then(std::function<void(ScriptedLeader &)> more) { more_ = std::move(more); }

  size_t readSome(uint8_t *out, size_t capacity) override {
    if (at_ == script_.size() && more_) std::exchange(more_, nullptr)(*this);
    const size_t n = std::min(capacity, script_.size() - at_);
    std::copy_n(script_.begin() + static_cast<long>(at_), n, out);
    at_ += n;
    return n;
  }
  std::string failure() const override { return "the script ended"; }
  void writeAll(const uint8_t *data, size_t n) override { sent_.insert(sent_.end(), data, data + n); }

  // The frames the client sent, in order.
  std::vector<Bytes> sentFrames() const {
    records::BufferReader in(sent_);
    std::vector<Bytes> frames;
    Bytes payload;
    size_t declared = 0;
    while (common::readFrame(in, 0, 1 << 20, payload, declared) == common::FrameStatus::Ok)
      frames.push_back(payload);
    EXPECT_EQ(in.consumed(), sent_.size()) << "the client sent bytes outside frames";
    return frames;
  }

 private:
  Bytes script_;
  size_t at_ = 0;
  Bytes sent_;
  std::function<void(ScriptedLeader &)> more_;
};

// One run of the rounds: what the client printed and the error it ended with.
struct Outcome {
  std::string out;
  // Stays empty when runRounds returns without throwing a ClientError.
  std::string error;
  std::vector<Bytes> frames;
  size_t largestRead = 0;  // the most bytes the client asked for at once
};

// Passes reads through and keeps the largest count asked for: a frame's
// payload is read (and allocated) in one piece, so this bounds what a
// leader's declared lengths made the client allocate.
class LargestRead : public records::ByteReader {
 public:
  explicit LargestRead(records::ByteReader &in) : in_(in) {}
  bool readExact(uint8_t *out, size_t n) override {
    largest_ = std::max(largest_, n);
    return in_.readExact(out, n);
  }
  size_t largest() const { return largest_; }

 private:
  records::ByteReader &in_;
  size_t largest_ = 0;
};

class RoundsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initializeCipher();
    follower_ = new common::PkeyPtr(common::generateRsaKeyPair());
    // The client's pin of the follower's key (key_pins.h).
    pinsFile_ = new std::string(testing::TempDir() + "rounds-test-pins-" + std::to_string(getpid()));
    std::ofstream(*pinsFile_) << common::keyFingerprint(common::publicKeyOf(follower_->get())) << "\n";
  }
  static void TearDownTestSuite() {
    std::remove(pinsFile_->c_str());
    delete pinsFile_;
    delete follower_;
  }

  // The client's one new connection, to leader from phase on; a further
  // one finds the leader gone.
  static client::Rejoin rejoinOnce(common::BufferedByteReader &in, ScriptedLeader &leader, uint32_t phase) {
    return [&in, &leader, phase, joins = 0]() mutable -> client::Rejoined {
      if (joins++ > 0) throw common::ClientError("the leader is gone");
      return {{in, leader, leader}, phase};
    };
  }

  static client::ClientState state() {
    client::ClientState s;
    const std::string dataLen = std::to_string(kDataLen), rows = std::to_string(kRows);
    const char *const arguments[] = {"1", dataLen.c_str(), "1", rows.c_str()};
    s.settings = client::settingsFromArguments(arguments);
    s.topicList = {"news", "sport"};
    s.serverPublicKeys = {records::RsaPublicKey{}, common::publicKeyOf(follower_->get())};
    s.followerKeysFile = *pinsFile_;
    s.dbR.clear();
    return s;
  }

  // The parameters of the session that the client's settings fit: one of
  // two rounds, and a service that goes on.
  static constexpr common::SessionParameters kSession = {kRows, kDataLen, 1, 2};
  static constexpr common::SessionParameters kGoesOn = {kRows, kDataLen, 1, common::kRoundsGoOn};

  // Runs the rounds from firstPhase, of firstRound; a first WRITE or READ
  // gets the frames of the session's parameters and of its round first,
  // unless session is empty.
  static Outcome run(ScriptedLeader &leader, uint32_t firstPhase, const std::string &input,
                     const client::WriteFaults &faults = kNoFaults,
                     std::optional<common::SessionParameters> session = kSession, uint64_t firstRound = 0) {
    const bool begins = firstPhase == common::kWritePhase || firstPhase == common::kReadPhase;
    if (begins && session) leader.beginWith(*session, firstRound);
    client::ClientState s = state();
    common::BufferedByteReader buffered(leader);
    LargestRead in(buffered);
    std::istringstream text(input);
    client::StreamLines lines(text);
    Outcome result;
    testing::internal::CaptureStdout();
    try {
      client::runRounds(s, firstPhase, {in, leader, leader}, lines, faults);
    } catch (const common::ClientError &error) {
      result.error = error.what();
    }
    result.out = testing::internal::GetCapturedStdout();
    result.frames = leader.sentFrames();
    result.largestRead = in.largest();
    return result;
  }

  // The follower's shared secret from the client's first frame.
  static common::SharedSecret unwrap(const Bytes &wrapped) {
    common::SharedSecret secret{};
    common::TopicDigest topics{};
    EXPECT_TRUE(common::unwrapSecret(follower_->get(), wrapped.data(), wrapped.size(), secret, topics));
    return secret;
  }

  // The table of round that the client's one write to leader makes (after
  // takeApart, below).
  static Bytes tableOfOneWrite(const ScriptedLeader &leader, uint64_t round);

  static common::PkeyPtr *follower_;
  static std::string *pinsFile_;
};

common::PkeyPtr *RoundsTest::follower_ = nullptr;
std::string *RoundsTest::pinsFile_ = nullptr;

// A write as the two servers see it, taken apart from the client's frames.
struct Write {
  // Kept as a result and not checked in takeApart, because one of the faults is meant to make it
  // false.
  bool keyBOpens = false;
  bool proofPasses = false;
  Bytes table;  // the two keys' data shares at every row, combined
};

// A PRG context for the thread: the servers' side runs on the clients'
// threads, beside the bridge's.
EVP_CIPHER_CTX *threadContext() {
  thread_local const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> context(dpfNewPrgContext(),
                                                                                        dpfFreePrgContext);
  return context.get();
}

Write takeApart(const Bytes &keysFrame, const Bytes &proofsFrame, common::SealedChannel &follower, uint64_t round) {
  EVP_CIPHER_CTX *const ctx = threadContext();
  Write w;
  EXPECT_EQ(keysFrame.size(), common::keysPayloadBytes(kDataLen));
  EXPECT_EQ(proofsFrame.size(), common::kProofsPayloadBytes);
  const auto roundBytes = common::roundAsBytes(round);
  EXPECT_TRUE(std::equal(roundBytes.begin(), roundBytes.end(), keysFrame.begin()));
  const uint8_t *keyA = keysFrame.data() + common::kRoundBytes;
  Bytes keyB, proofB;
  w.keyBOpens = follower.open({round, common::kSendKeys}, keyA + kKeyLen, kKeyLen + 16, keyB);
  EXPECT_TRUE(follower.open({round, common::kSendProofs}, proofsFrame.data() + common::kServerProofBytes,
                            common::kSealedProofPlainBytes + 16, proofB));
  if (!w.keyBOpens || proofB.size() != common::kSealedProofPlainBytes) return w;
  // Server B's part: its proof share, the same correction as server A's,
  // and the seed the leader drew.
  const Bytes seed = ScriptedLeader::seed();
  const uint8_t *correction = proofsFrame.data() + DPF_PROOF_SHARE_BYTES;
  EXPECT_TRUE(std::equal(correction, correction + 16, proofB.begin() + DPF_PROOF_SHARE_BYTES));
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), proofB.begin() + common::kServerProofBytes));
  EXPECT_EQ(checkDPFKey(keyA, static_cast<int>(kKeyLen), 128, kDataLen), 1);
  EXPECT_EQ(checkDPFKey(keyB.data(), static_cast<int>(kKeyLen), 128, kDataLen), 1);

  constexpr size_t kStride = (kDataLen + 15) / 16 * 16;
  std::vector<uint128_t> outA(kRows), outB(kRows);
  Bytes sharesA(kRows * kStride), sharesB(kRows * kStride);
  evalDPFRange(ctx, keyA, 0, kRows, kDataLen, outA.data(), sharesA.data());
  evalDPFRange(ctx, keyB.data(), 0, kRows, kDataLen, outB.data(), sharesB.data());
  uint8_t m[16], c[16], answerA[96], answerB[96], tagsA[16], tagsB[16];
  serverSetupProof(ctx, seed.data(), kRows, reinterpret_cast<uint8_t *>(outA.data()), m, c);
  serverComputeQuery(ctx, seed.data(), m, c, proofsFrame.data(), answerA);
  serverSetupProof(ctx, seed.data(), kRows, reinterpret_cast<uint8_t *>(outB.data()), m, c);
  serverComputeQuery(ctx, seed.data(), m, c, proofB.data(), answerB);
  const uint8_t foldSeed[16] = {7};
  EXPECT_EQ(serverRowTagDigest(ctx, seed.data(), foldSeed, correction, keyA, 0, kRows, tagsA), 1);
  EXPECT_EQ(serverRowTagDigest(ctx, seed.data(), foldSeed, correction, keyB.data(), 0, kRows, tagsB), 1);
  w.proofPasses = serverVerifyProof(answerA, answerB) == 1 && serverRowTagVerify(tagsA, tagsB) == 1;

  w.table.resize(kRows * kDataLen);
  for (size_t row = 0; row < kRows; ++row)
    for (size_t i = 0; i < kDataLen; ++i)
      w.table[row * kDataLen + i] = sharesA[row * kStride + i] ^ sharesB[row * kStride + i];
  return w;
}

// The rows of table that are not zero.
std::vector<Bytes> usedRows(const Bytes &table) {
  std::vector<Bytes> rows;
  // The table is cut into pieces of kDataLen bytes, without the padding of the shares, because
  // takeApart has already dropped it.
  for (size_t at = 0; at < table.size(); at += kDataLen) {
    const Bytes row(table.begin() + static_cast<long>(at), table.begin() + static_cast<long>(at + kDataLen));
    if (row != Bytes(kDataLen)) rows.push_back(row);
  }
  return rows;
}

Bytes RoundsTest::tableOfOneWrite(const ScriptedLeader &leader, uint64_t round) {
  const std::vector<Bytes> frames = leader.sentFrames();
  EXPECT_GE(frames.size(), 3u);  // secret, keys, proofs
  if (frames.size() < 3) return Bytes(kRows * kDataLen);
  common::SealedChannel follower(unwrap(frames[0]), common::kServerB, common::kClientToServer);
  return takeApart(frames[1], frames[2], follower, round).table;
}

// The client's last line: the input lines it never took.
std::string over(int left) { return "session over: input lines left unposted " + std::to_string(left) + "\n"; }

Bytes rowOf(const std::string &topic, const std::string &text, int64_t round) {
  records::Tweet post;
  post.TopicPointer = topic;
  post.Text = text;
  post.RoundPosted = round;
  Bytes row;
  EXPECT_TRUE(common::encodeRow(post, kDataLen, row));
  return row;
}

TEST_F(RoundsTest, WritesEachLineThenCoverWritesWithTheDocumentedBytes) {
  ScriptedLeader leader;
  leader.acceptWrite().phase(common::kWritePhase).acceptWrite().phase(common::kDonePhase);
  const Outcome r = run(leader, common::kWritePhase, "sport: goal\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out, "post 1: accepted in round 0\npost 1: not published (the session ended before its READ)\n" + over(1));
  ASSERT_EQ(r.frames.size(), 5u);  // secret, then keys and proofs twice
  EXPECT_EQ(r.frames[0].size(), 256u);
  common::SealedChannel follower(unwrap(r.frames[0]), common::kServerB, common::kClientToServer);
  const Write post = takeApart(r.frames[1], r.frames[2], follower, 0);
  EXPECT_TRUE(post.proofPasses);
  EXPECT_EQ(usedRows(post.table), std::vector<Bytes>{rowOf("sport", "goal", 0)});
  const Write cover = takeApart(r.frames[3], r.frames[4], follower, 0);
  EXPECT_TRUE(cover.proofPasses);
  EXPECT_EQ(usedRows(cover.table), std::vector<Bytes>{}) << "a cover write changes no row";
}

// A leader that says a post was accepted and then loses it (its row comes
// back empty) does not lose it for good: the client posts it again in a
// later round, before the next line. Its rounds are the ones the leader
// names (a client that joins a running service starts at its round), and
// a post accepted but never read back is counted unpublished.
TEST_F(RoundsTest, PostsAgainAPostThatDidNotComeBackInTheRoundsTheLeaderNames) {
  ScriptedLeader leader;
  leader.acceptWrite().phase(common::kReadPhase, 5).frame(Bytes(kRows * kDataLen));
  leader.phase(common::kWritePhase, 7).acceptWrite().phase(common::kDonePhase);
  const Outcome r = run(leader, common::kWritePhase, "first\nsecond\n", kNoFaults, kSession, 5);
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.frames.size(), 6u);  // secret, keys, proofs, stays, keys, proofs
  EXPECT_EQ(r.frames[3], Bytes{common::kStays});
  common::SealedChannel follower(unwrap(r.frames[0]), common::kServerB, common::kClientToServer);
  EXPECT_EQ(usedRows(takeApart(r.frames[1], r.frames[2], follower, 5).table),
            std::vector<Bytes>{rowOf("news", "first", 5)});
  EXPECT_EQ(usedRows(takeApart(r.frames[4], r.frames[5], follower, 7).table),
            std::vector<Bytes>{rowOf("news", "first", 7)});
  EXPECT_EQ(r.out,
            "post 1: accepted in round 5\n"
            "post 1: missing in round 5 (its row came back empty)\n"
            "post 1: to be posted again in a later round\n"
            "round 5 read: posts 0, on other topics 0, garbled rows 0\n"
            "post 1: accepted in round 7\n"
            "post 1: not published (the session ended before its READ)\n" +
                over(2));
}

// A post of a round that ended without its READ, or that the servers
// rejected or left out of its round, is posted again in a later round (a
// post accepted before the one left out is read back in the round); a
// round that is over never comes back.
TEST_F(RoundsTest, PostsAgainWhatARoundDidNotPublishAndRefusesARoundThatIsOver) {
  const struct {
    const char *what;
    uint64_t firstRound;
    std::function<void(ScriptedLeader &)> script;
    std::string out, error;
  } cases[] = {
      {"a round without its READ", 0,
       [](ScriptedLeader &l) { l.acceptWrite().phase(common::kWritePhase, 1).acceptWrite().phase(common::kDonePhase); },
       "post 1: accepted in round 0\n"
       "post 1: not published in round 0 (the round ended without its READ)\n"
       "post 1: to be posted again in a later round\n"
       "post 1: accepted in round 1\n"
       "post 1: not published (the session ended before its READ)\n" +
           over(2),
       ""},
      {"rejected, then another write of the round and one of the next", 0,
       [](ScriptedLeader &l) {
         l.frame(ScriptedLeader::seed()).frame({common::kRejected});
         l.phase(common::kWritePhase, 0).acceptWrite().phase(common::kWritePhase, 1).acceptWrite();
         l.phase(common::kDonePhase);
       },
       "post 1: not posted (rejected by the servers)\n"
       "post 1: to be posted again in a later round\n"
       "post 2: accepted in round 0\n"
       "post 2: not published in round 0 (the round ended without its READ)\n"
       "post 2: to be posted again in a later round\n"
       "post 1: accepted in round 1\n"
       "post 1: not published (the session ended before its READ)\n" +
           over(2),
       ""},
      {"left out of its round, then posted in the next", 0,
       [](ScriptedLeader &l) {
         l.frame(ScriptedLeader::seed()).frame({common::kLeftOut});
         l.phase(common::kWritePhase, 1).acceptWrite().phase(common::kDonePhase);
       },
       "post 1: not posted (left out of round 0: the others were done before it)\n"
       "post 1: to be posted again in a later round\n"
       "post 1: accepted in round 1\n"
       "post 1: not published (the session ended before its READ)\n" +
           over(2),
       ""},
      {"accepted, left out of the round's next write, then read back in the round", 0,
       [](ScriptedLeader &l) {
         l.acceptWrite().phase(common::kWritePhase, 0).frame(ScriptedLeader::seed()).frame({common::kLeftOut});
         l.phase(common::kReadPhase, 0).frame(Bytes(kRows * kDataLen, 0x33));
         l.phase(common::kWritePhase, 1).acceptWrite().phase(common::kDonePhase);
       },
       "post 1: accepted in round 0\n"
       "post 2: not posted (left out of round 0: the others were done before it)\n"
       "post 2: to be posted again in a later round\n"
       "post 1: lost in round 0 (another write hit its row)\n"
       "post 1: to be posted again in a later round\n"
       "round 0 read: posts 0, on other topics 0, garbled rows 8\n"
       "post 2: accepted in round 1\n"
       "post 2: not published (the session ended before its READ)\n" +
           over(2),
       ""},
      {"a write of a round after its READ", 3,
       [](ScriptedLeader &l) {
         l.acceptWrite().phase(common::kReadPhase, 3).frame(Bytes(kRows * kDataLen, 0x33));
         l.phase(common::kWritePhase, 3);
       },
       "post 1: accepted in round 3\n"
       "post 1: lost in round 3 (another write hit its row)\n"
       "post 1: to be posted again in a later round\n"
       "round 3 read: posts 0, on other topics 0, garbled rows 8\n" +
           over(2),
       "the leader sent a phase of round 3, which is over"},
      {"an earlier round", 3, [](ScriptedLeader &l) { l.acceptWrite().phase(common::kWritePhase, 2); },
       "post 1: accepted in round 3\n" + over(2), "the leader sent a phase of round 2, which is over"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLeader leader;
    c.script(leader);
    const Outcome r = run(leader, common::kWritePhase, "a\nb\n", kNoFaults, kSession, c.firstRound);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.error, c.error);
  }
}

// After each READ the client says whether it stays: in a session of a
// fixed number of rounds it does; in a service that goes on it leaves once
// its input has ended and every post it took is published.
TEST_F(RoundsTest, LeavesAServiceThatGoesOnOnceItsInputHasEndedAndItsPostsArePublished) {
  const struct {
    const char *what;
    common::SessionParameters session;
    bool rejected;  // the servers reject its write
    std::string input;
    uint8_t says;
  } cases[] = {
      {"a fixed session, nothing to post", kSession, false, "", common::kStays},
      {"a service that goes on, nothing to post", kGoesOn, false, "", common::kLeaves},
      {"a service that goes on, a post to post again", kGoesOn, true, "a\n", common::kStays},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLeader leader;
    leader.frame(ScriptedLeader::seed()).frame({c.rejected ? common::kRejected : common::kAccepted});
    leader.phase(common::kReadPhase, 0).frame(Bytes(kRows * kDataLen)).phase(common::kDonePhase);
    const Outcome r = run(leader, common::kWritePhase, c.input, kNoFaults, c.session);
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 4u);  // secret, keys, proofs, whether it stays
    EXPECT_EQ(r.frames[3], Bytes{c.says});
  }
}

TEST_F(RoundsTest, ReadsTheSubscribedPostsOfTheTable) {
  Bytes table(kRows * kDataLen);
  const auto put = [&](int row, const Bytes &bytes) {
    std::copy(bytes.begin(), bytes.end(), table.begin() + row * kDataLen);
  };
  put(0, rowOf("news", "first\nline", 0));
  put(2, Bytes(kDataLen, 0x33));
  put(3, rowOf("weather", "not read", 0));
  put(7, rowOf("sport", "second", 0));
  ScriptedLeader leader;
  leader.frame(table).phase(common::kDonePhase);
  const Outcome r = run(leader, common::kReadPhase, "");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out,
            "read round 0, news: first\\x0aline\n"
            "read round 0, sport: second\n"
            "round 0 read: posts 2, on other topics 1, garbled rows 1\n" +
                over(0));
  ASSERT_EQ(records::dbR.size(), 2u);
  EXPECT_EQ(records::dbR["news"].at(0).Text, "first\nline");
  EXPECT_EQ(records::dbR["sport"].at(0).Text, "second");
}

TEST_F(RoundsTest, KeepsOnlyTheCurrentRoundsPosts) {
  Bytes first(kRows * kDataLen), second(kRows * kDataLen);
  const Bytes old = rowOf("news", "old", 0), recent = rowOf("sport", "recent", 1);
  std::copy(old.begin(), old.end(), first.begin());
  std::copy(recent.begin(), recent.end(), second.begin() + 3 * kDataLen);
  ScriptedLeader leader;
  leader.frame(first).phase(common::kReadPhase, 1).frame(second).phase(common::kDonePhase);
  const Outcome r = run(leader, common::kReadPhase, "");
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(records::dbR.size(), 1u);
  ASSERT_EQ(records::dbR["sport"].size(), 1u);
  EXPECT_EQ(records::dbR["sport"][0].Text, "recent");
}

// The accepted post's row comes back garbled (every row is): lost, not
// missing; the lines the session never took or published are counted at
// the end.
TEST_F(RoundsTest, SaysWhatBecameOfAcceptedPostsAndCountsTheLinesLeft) {
  ScriptedLeader leader;
  leader.acceptWrite().phase(common::kReadPhase).frame(Bytes(kRows * kDataLen, 0x33)).phase(common::kDonePhase);
  const Outcome r = run(leader, common::kWritePhase, "one\ntwo\nthree\n");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out,
            "post 1: accepted in round 0\n"
            "post 1: lost in round 0 (another write hit its row)\n"
            "post 1: to be posted again in a later round\n"
            "round 0 read: posts 0, on other topics 0, garbled rows 8\n" +
                over(3));
}

// The leader's parameters are read before anything is sent: a client run
// with other settings ends with one line that names each difference.
TEST_F(RoundsTest, EndsBeforeAnySecretWhenTheSessionsParametersDiffer) {
  const struct {
    common::SessionParameters session;
    std::string error;
  } cases[] = {
      {{kRows, 256, 1, 2},
       "these settings differ from the leader's session: dataLength 200 here (the second argument), 256 at the "
       "leader"},
      {{1000, kDataLen, 1, 2},
       "these settings differ from the leader's session: numRows 8 here (the fourth argument), 1000 at the leader"},
      {{kRows, kDataLen, 2, 2},
       "these settings differ from the leader's session: followerAmount 1 here (the first argument), 2 at the "
       "leader"},
      {{7, 117, 0, 2},
       "these settings differ from the leader's session: followerAmount 1 here (the first argument), 0 at the "
       "leader; dataLength 200 here (the second argument), 117 at the leader; numRows 8 here (the fourth "
       "argument), 7 at the leader"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedLeader leader;
    leader.acceptWrite().phase(common::kDonePhase);
    const Outcome r = run(leader, common::kWritePhase, "a\n", kNoFaults, c.session);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, over(1));
    EXPECT_TRUE(r.frames.empty()) << "the client sent a frame";
  }
  const struct {
    const char *what;
    Bytes script;
    std::string error;
  } broken[] = {
      {"none", {0, 0, 0}, "cannot read the session's parameters: the script ended"},
      {"too short", {0, 0, 0, 31}, "the leader sent the session's parameters in 31 bytes, not 32"},
      {"the seed in its place", {0, 0, 0, 16}, "the leader sent the session's parameters in 16 bytes, not 32"},
      {"the round in its place", {0, 0, 0, 8}, "the leader sent the session's parameters in 8 bytes, not 32"},
  };
  for (const auto &c : broken) {
    SCOPED_TRACE(c.what);
    ScriptedLeader leader;
    leader.raw(c.script).raw(Bytes(c.script.size() == 4 ? c.script[3] : 0));
    const Outcome r = run(leader, common::kWritePhase, "a\n", kNoFaults, std::nullopt);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.frames.empty()) << "the client sent a frame";
  }
}

TEST_F(RoundsTest, ReportsEveryPostWhateverBecomesOfIt) {
  const std::string tooLong(200, 'x');
  const struct {
    const char *what;
    uint32_t firstPhase;
    std::function<void(ScriptedLeader &)> script;
    std::string input;
    const client::WriteFaults &fault;
    std::string out, error;
  } cases[] = {
      {"done at once", common::kDonePhase, [](ScriptedLeader &) {}, "a\n", kNoFaults, over(1), ""},
      {"an unknown first phase", 9, [](ScriptedLeader &) {}, "a\n", kNoFaults, over(1),
       "the leader sent the unknown phase number 9"},
      {"an unknown later phase", common::kWritePhase, [](ScriptedLeader &l) { l.acceptWrite().phase(0); }, "a\n",
       kNoFaults, "post 1: accepted in round 0\n" + over(1), "the leader sent the unknown phase number 0"},
      {"rejected", common::kWritePhase,
       [](ScriptedLeader &l) { l.frame(ScriptedLeader::seed()).frame({0}).phase(common::kDonePhase); }, "a\n",
       kNoFaults, "post 1: not posted (rejected by the servers)\npost 1: to be posted again in a later round\n" + over(1), ""},
      {"too long, then the next line", common::kWritePhase,
       [](ScriptedLeader &l) { l.acceptWrite().phase(common::kDonePhase); }, tooLong + "\nshort\n",
       kNoFaults,
       "post 1: not posted (too long: needs 327 bytes, a row holds 200)\npost 2: accepted in round 0\n"
       "post 2: not published (the session ended before its READ)\n" + over(1),
       ""},
      {"the leader gone before the seed", common::kWritePhase, [](ScriptedLeader &) {}, "a\n", kNoFaults,
       "post 1: not posted (connection lost)\n" + over(0), "cannot read the audit seed: the script ended"},
      {"the leader gone before the verdict", common::kWritePhase,
       [](ScriptedLeader &l) { l.frame(ScriptedLeader::seed()); }, "a\n", kNoFaults,
       "post 1: outcome unknown (connection lost before the verdict)\n" + over(0),
       "cannot read the verdict: the script ended"},
      {"a short seed", common::kWritePhase, [](ScriptedLeader &l) { l.frame(Bytes(15)); }, "a\n", kNoFaults,
       "post 1: not posted (the write broke off)\n" + over(0), "the leader sent the audit seed in 15 bytes, not 16"},
      {"an unknown verdict", common::kWritePhase,
       [](ScriptedLeader &l) { l.frame(ScriptedLeader::seed()).frame({7}); }, "a\n", kNoFaults,
       "post 1: outcome unknown (the verdict could not be read)\n" + over(0), "the leader sent the verdict byte 7"},
      {"a verdict of two bytes", common::kWritePhase,
       [](ScriptedLeader &l) { l.frame(ScriptedLeader::seed()).frame({1, 1}); }, "a\n", kNoFaults,
       "post 1: outcome unknown (the verdict could not be read)\n" + over(0),
       "the leader sent the verdict in 2 bytes, not 1"},
      {"an oversized seed", common::kWritePhase, [](ScriptedLeader &l) { l.frame(Bytes(17)); }, "a\n",
       kNoFaults, "post 1: not posted (the write broke off)\n" + over(0),
       "the leader sent the audit seed in 17 bytes, not 16"},
      {"a verdict before the seed", common::kWritePhase, [](ScriptedLeader &l) { l.frame({common::kAccepted}); },
       "a\n", kNoFaults, "post 1: not posted (the write broke off)\n" + over(0),
       "the leader sent the audit seed in 1 bytes, not 16"},
      {"a phase number where the seed belongs", common::kWritePhase,
       [](ScriptedLeader &l) { l.phase(common::kWritePhase).acceptWrite(); }, "a\n", kNoFaults,
       "post 1: not posted (the write broke off)\n" + over(0), "the leader sent the audit seed in 1 bytes, not 16"},
      {"a verdict cut off after its length", common::kWritePhase,
       [](ScriptedLeader &l) { l.frame(ScriptedLeader::seed()).raw({0, 0, 0, 1}); }, "a\n", kNoFaults,
       "post 1: outcome unknown (connection lost before the verdict)\n" + over(0),
       "cannot read the verdict: the script ended"},
      {"a table cut short", common::kReadPhase,
       [](ScriptedLeader &l) { l.raw({0, 0, 0x06, 0x40}).raw(Bytes(100)); }, "", kNoFaults, over(0),
       "cannot read the table of round 0: the script ended"},
      {"a table of the largest length", common::kReadPhase,
       [](ScriptedLeader &l) { l.raw({0xff, 0xff, 0xff, 0xff}); }, "", kNoFaults, over(0),
       "the leader sent the table of round 0 in 4294967295 bytes, not 1600"},
      {"no next phase", common::kReadPhase, [](ScriptedLeader &l) { l.frame(Bytes(kRows * kDataLen)); }, "",
       kNoFaults, "round 0 read: posts 0, on other topics 0, garbled rows 0\n" + over(0),
       "cannot read the next phase number: the script ended"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedLeader leader;
    c.script(leader);
    const Outcome r = run(leader, c.firstPhase, c.input, c.fault);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.error, c.error);
    EXPECT_LE(r.largestRead, kRows * kDataLen) << "beyond the largest frame of the rounds";
  }
}

TEST_F(RoundsTest, FaultsBreakTheWriteTheyAreAskedFor) {
  const struct {
    const char *fault;
    bool keyBOpens, proofPasses;
  } cases[] = {
      {"wrong-row-proof", true, false},
      {"tamper-sealed", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    ScriptedLeader leader;
    leader.acceptWrite().phase(common::kDonePhase);
    const Outcome r = run(leader, common::kWritePhase, "a\n", *faults::writeFaultsNamed(c.fault));
    ASSERT_EQ(r.frames.size(), 3u);
    common::SealedChannel follower(unwrap(r.frames[0]), common::kServerB, common::kClientToServer);
    const Write w = takeApart(r.frames[1], r.frames[2], follower, 0);
    EXPECT_EQ(w.keyBOpens, c.keyBOpens);
    EXPECT_EQ(w.proofPasses, c.proofPasses);
  }
}

// A client of a service that goes on whose connection is lost after its
// post was accepted in round 3 connects again, joins round 4 and reports
// the post as the new connection's closings say; only a dropped one is
// posted again (and, its connection lost again before the seed, kept).
TEST_F(RoundsTest, ReportsAnAcceptedPostAsTheClosingsSayOnceConnectedAgain) {
  using common::RoundOutcome;
  const std::string lost =
      "post 1: accepted in round 3\n"
      "connection to the leader lost (cannot read the next phase number: the script ended): connecting again\n"
      "connected again: first phase 1\n";
  const std::string seedLost =
      "connection to the leader lost (cannot read the audit seed: the script ended): connecting again\n";
  const struct {
    const char *name;
    std::vector<common::RoundClosing> closings;
    std::string lines;
  } cases[] = {
      {"published", {{2, RoundOutcome::kDropped}, {3, RoundOutcome::kPublished}},
       "post 1: published in round 3 while the client was away\nsession over: input lines left unposted 0\n"},
      {"dropped", {{3, RoundOutcome::kDropped}},
       "post 1: not published in round 3 (the round ended without its READ, while the client was away)\n"
       "post 1: to be posted again in a later round\npost 1: not posted (connection lost)\n"
       "post 1: to be posted again in a later round\n" +
           seedLost + "session over: input lines left unposted 1\n"},
      {"unconfirmed", {{3, RoundOutcome::kUnconfirmed}},
       "post 1: outcome unknown (the leader stopped during round 3's READ, before any client had it)\n"
       "session over: input lines left unposted 0\n"},
      {"absent", {{1, RoundOutcome::kPublished}},
       "post 1: outcome unknown (round 3 ended while the client was away, and the leader keeps no record of how)\n"
       "session over: input lines left unposted 0\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLeader first, second;
    first.acceptWrite().beginWith(kGoesOn, 3);
    second.beginWith(kGoesOn, 4, c.closings);
    client::ClientState s = state();
    common::BufferedByteReader firstIn(first), secondIn(second);
    std::istringstream text("news: a\n");
    client::StreamLines lines(text);
    const client::Rejoin rejoin = rejoinOnce(secondIn, second, common::kWritePhase);
    testing::internal::CaptureStdout();
    EXPECT_THROW(client::runRounds(s, common::kWritePhase, {firstIn, first, first}, lines, kNoFaults,
                                   rejoin),
                 common::ClientError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), lost + c.lines);
  }
}

// A client of a service that goes on whose connection is lost once its
// last post's proofs went out, before the verdict (the servers may have
// applied the write), connects again and learns from the round it joins:
// round 3 resumed, whose READ gives the post back or not, or round 4, whose
// closings say whether round 3 was dropped (posted again) or published
// (unknown: the write may not be in it; not posted again).
TEST_F(RoundsTest, ConnectsAgainAfterItsLastVerdictWasLostAndLearnsFromTheRoundOrItsClosing) {
  using common::RoundOutcome;
  const std::string lost =
      "post 1: outcome unknown (connection lost before the verdict)\n"
      "connection to the leader lost (cannot read the verdict: the script ended): connecting again\n"
      "connected again: first phase 1\n";
  const auto readBack = [](bool back) {
    return [back](ScriptedLeader &second, const ScriptedLeader &first) {
      second.acceptWrite().phase(common::kReadPhase, 3);
      second.frame(back ? tableOfOneWrite(first, 3) : Bytes(kRows * kDataLen)).phase(common::kDonePhase);
    };
  };
  const auto writeThenDone = [](ScriptedLeader &second, const ScriptedLeader &) {
    second.acceptWrite().phase(common::kDonePhase);
  };
  const struct {
    const char *name;
    uint64_t round;
    std::vector<common::RoundClosing> closings;
    std::function<void(ScriptedLeader &, const ScriptedLeader &)> script;
    std::string lines;
    uint8_t lastFrame;  // what the client sent last on the new connection
  } cases[] = {
      {"resumed with it", 3, {}, readBack(true),
       "read round 3, news: a\nround 3 read: posts 1, on other topics 0, garbled rows 0\n" + over(0),
       common::kLeaves},
      {"resumed without it", 3, {}, readBack(false),
       "post 1: missing in round 3 (its row came back empty)\npost 1: to be posted again in a later round\n"
       "round 3 read: posts 0, on other topics 0, garbled rows 0\n" +
           over(1),
       common::kStays},
      {"dropped meanwhile", 4, {{3, RoundOutcome::kDropped}}, writeThenDone,
       "post 1: not published in round 3 (the round ended without its READ, while the client was away)\n"
       "post 1: to be posted again in a later round\npost 1: accepted in round 4\n"
       "post 1: not published (the session ended before its READ)\n" +
           over(1),
       0},
      {"published meanwhile", 4, {{3, RoundOutcome::kPublished}}, writeThenDone,
       "post 1: outcome unknown (round 3 was published while the client was away, its verdict lost)\n" + over(0), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLeader first, second;
    first.frame(ScriptedLeader::seed()).beginWith(kGoesOn, 3);
    client::ClientState s = state();
    common::BufferedByteReader firstIn(first), secondIn(second);
    std::istringstream text("news: a\n");
    client::StreamLines lines(text);
    int joins = 0;
    const client::Rejoin rejoin = [&]() -> client::Rejoined {
      if (joins++ > 0) throw common::ClientError("the leader is gone");
      second.beginWith(kGoesOn, c.round, c.closings);
      c.script(second, first);
      return {{secondIn, second, second}, common::kWritePhase};
    };
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(client::runRounds(s, common::kWritePhase, {firstIn, first, first}, lines, kNoFaults, rejoin));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), lost + c.lines);
    const std::vector<Bytes> sent = second.sentFrames();
    ASSERT_FALSE(sent.empty()) << "the client did not connect again";
    if (c.lastFrame != 0) {
      EXPECT_EQ(sent.back(), Bytes{c.lastFrame});
    }
  }
}

// A client that read round 3 and lost its connection before the leader
// had its answer may be sent round 3's READ again, first on its new
// connection (the leader restarted before it knew anyone had it): it takes
// the table and answers, reporting nothing more of it. Round 3's READ at
// any other time, or an earlier round's, is the leader breaking the
// protocol.
TEST_F(RoundsTest, TakesTheReadOfTheRoundReadLastAgainOnlyFirstOnANewConnection) {
  const std::string read =
      "post 1: accepted in round 3\nread round 3, news: a\nround 3 read: posts 1, on other topics 0, garbled rows 0\n";
  const std::string lost =
      "connection to the leader lost (cannot read the next phase number: the script ended): connecting again\n"
      "connected again: first phase 2\n";
  const Bytes noPosts(kRows * kDataLen);
  const struct {
    const char *name;
    bool readAgainOnFirst;  // the first connection sends round 3's READ twice
    uint64_t secondRead;    // the round of the new connection's first READ
    std::string lines, error;
  } cases[] = {
      {"first on the new connection", false, 3,
       read + lost + "round 3 read again, as before the connection was lost\n" + over(1), ""},
      {"on the same connection", true, 3, read + over(1), "the leader sent a phase of round 3, which is over"},
      {"an earlier round's", false, 2, read + lost + over(1), "the leader sent a phase of round 2, which is over"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLeader first, second;
    first.acceptWrite().beginWith(kGoesOn, 3);
    first.then([&](ScriptedLeader &l) {
      l.phase(common::kReadPhase, 3).frame(tableOfOneWrite(l, 3));
      if (c.readAgainOnFirst) l.phase(common::kReadPhase, 3).frame(noPosts);
    });
    second.frame(noPosts).phase(common::kDonePhase).beginWith(kGoesOn, c.secondRead);
    client::ClientState s = state();
    common::BufferedByteReader firstIn(first), secondIn(second);
    std::istringstream text("news: a\nnews: b\n");
    client::StreamLines lines(text);
    const client::Rejoin rejoin = rejoinOnce(secondIn, second, common::kReadPhase);
    std::string error;
    testing::internal::CaptureStdout();
    try {
      client::runRounds(s, common::kWritePhase, {firstIn, first, first}, lines, kNoFaults, rejoin);
    } catch (const common::ClientError &e) {
      error = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines);
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(second.sentFrames().back(), Bytes{common::kStays});
    }
  }
}

// A client that has read its last post back and told the leader that it
// leaves waits only for DONE: a connection lost then loses nothing, and
// the rounds end as DONE would have ended them.
TEST_F(RoundsTest, AClientThatHasLeftEndsWellWhenItsConnectionIsLostBeforeDone) {
  ScriptedLeader leader;
  leader.acceptWrite().then(
      [](ScriptedLeader &l) { l.phase(common::kReadPhase, 0).frame(tableOfOneWrite(l, 0)); });
  const Outcome r = run(leader, common::kWritePhase, "news: a\n", kNoFaults, kGoesOn);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out,
            "post 1: accepted in round 0\n"
            "read round 0, news: a\n"
            "round 0 read: posts 1, on other topics 0, garbled rows 0\n"
            "connection to the leader lost after the client left (cannot read the next phase number: the script "
            "ended)\n" +
                over(0));
  EXPECT_EQ(r.frames.back(), Bytes{common::kLeaves});
}

// A client's report lines that are shown.
class ShownReports : public client::ReportSink {
 public:
  void add(std::string line, bool shown) override {
    if (shown) text += line + "\n";
  }
  std::string text;
};

// Two clients of one process in the same round, the second making its keys
// after the first made its own and before the first makes its proofs: each
// proves its own row and reads its post back there. With the bridge's row
// shared between them the first would prove the second's (unless their
// rows agree, 1 in kRows: hence a few rounds of it).
TEST_F(RoundsTest, TwoClientsOfOneProcessWritingAtOnceEachProveAndReadBackTheirOwnRow) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::promise<void> keysSent[2];
    ScriptedLeader leaders[2];
    ShownReports reports[2];
    const auto readBack = [](ScriptedLeader &l) {
      l.phase(common::kReadPhase, 0).frame(tableOfOneWrite(l, 0)).phase(common::kDonePhase);
    };
    leaders[0].then([&](ScriptedLeader &l) {
      keysSent[0].set_value();
      keysSent[1].get_future().wait();
      l.acceptWrite().then(readBack);
    });
    leaders[1].then([&](ScriptedLeader &l) {
      keysSent[1].set_value();
      l.acceptWrite().then(readBack);
    });
    const auto runClient = [&](int i) {
      leaders[i].beginWith(kSession, 0);
      records::TopicPosts posts;
      client::ClientState s = state();
      client::ClientState own(posts);
      own.settings = s.settings;
      own.topicList = s.topicList;
      own.serverPublicKeys = s.serverPublicKeys;
      own.followerKeysFile = s.followerKeysFile;
      common::BufferedByteReader in(leaders[i]);
      std::istringstream text("news: client " + std::to_string(i) + "\n");
      client::StreamLines lines(text);
      client::RoundEvents events;
      EXPECT_NO_THROW(client::runRounds(own, common::kWritePhase, {in, leaders[i], leaders[i]}, lines, reports[i],
                                        events));
      EXPECT_EQ(posts.at("news").at(0).Text, "client " + std::to_string(i));
    };
    std::thread first(runClient, 0);
    keysSent[0].get_future().wait();
    std::thread second(runClient, 1);
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
      const std::vector<Bytes> frames = leaders[i].sentFrames();
      ASSERT_EQ(frames.size(), 4u);  // secret, keys, proofs, stays
      common::SealedChannel follower(unwrap(frames[0]), common::kServerB, common::kClientToServer);
      EXPECT_TRUE(takeApart(frames[1], frames[2], follower, 0).proofPasses) << "client " << i;
      EXPECT_EQ(reports[i].text, "post 1: accepted in round 0\nread round 0, news: client " + std::to_string(i) +
                                     "\nround 0 read: posts 1, on other topics 0, garbled rows 0\n" + over(0));
    }
  }
}

}  // namespace
