// Writes the seed corpus of the follower-link fuzz target (see
// followerlink_input.h). For the link's calls: the answers a follower gives
// to each call, for tables of 1 byte up to 4 rows of 64 KiB, asked one by
// one and several at once, and answers out of bounds (a key stream, an
// opening or a table a byte too long, an opening keeping 65536 writers, an
// empty key stream, a refusal, an answer cut short, no answer, no table). For the
// leader's session: a genuine client's stream and what a genuine follower
// answered it (recorded from one), as it is and with one answer changed.
// Usage: followerlink_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "followerlink_input.h"
#include "fuzz_seeds.h"
#include "posting/server/follower_service.h"
#include "posting/server/in_process_link.h"
#include "posting/server/leader_service.h"
#include "posting/server/server_link.h"
#include "servers_genuine.h"

using namespace posting;

namespace {

using common::Bytes;
using namespace followerlink_fuzz;
using Frames = std::vector<Bytes>;

Bytes framedAll(const Frames &payloads) {
  Bytes out;
  for (const Bytes &payload : payloads) common::appendFrame(out, payload.data(), payload.size());
  return out;
}

// The follower's answer to the session request: the session opened at
// round 0 with the writes given kept, and its key stream.
Bytes opening(const server::WriteCounts &writes = {}) {
  return server::linkOpened(
      {0, false, writes, records::encodeKeyStream(common::publicKeyOf(servers_fuzz::genuine().followerKey.get()))});
}

// The follower's answer to a verdict request: its part of the check, and
// the write applied.
Bytes verdictAnswer() {
  Bytes answer(server::kVerdictAnswerBytes, 0x5c);
  answer.front() = server::kAnswer;
  answer.back() = common::kAccepted;
  return answer;
}

Bytes linkCalls(int rows, size_t dataLen, const Bytes &calls, const Frames &answers) {
  Bytes input = {kLinkCalls, static_cast<uint8_t>(rows - 1), static_cast<uint8_t>((dataLen - 1) >> 8),
                 static_cast<uint8_t>(dataLen - 1), static_cast<uint8_t>(calls.size())};
  input.insert(input.end(), calls.begin(), calls.end());
  const Bytes stream = framedAll(answers);
  input.insert(input.end(), stream.begin(), stream.end());
  return input;
}

// The follower's end as the leader reads it, recorded.
class RecordedFollower : public server::PeerConnection {
 public:
  RecordedFollower(server::FollowerService &follower, Bytes &record) : inner_(follower), record_(record) {}
  size_t readSome(uint8_t *out, size_t capacity) override {
    const size_t n = inner_.readSome(out, capacity);
    record_.insert(record_.end(), out, out + n);
    return n;
  }
  std::string failure() const override { return inner_.failure(); }
  void writeAll(const uint8_t *data, size_t n) override { inner_.writeAll(data, n); }
  void armDeadline(int seconds) override { inner_.armDeadline(seconds); }
  void cancel() override { inner_.cancel(); }

 private:
  server::InProcessFollower inner_;
  Bytes &record_;
};

Bytes genuineClientStream() {
  using namespace servers_fuzz;
  const Genuine &g = genuine();
  common::SealedChannel toFollower(g.secret, common::kServerB, common::kClientToServer);
  Bytes stream = g.clientKeyStream;
  // After the READ the client says it stays.
  for (const Bytes &frame : {framed(g.wrapped), keysFrame(toFollower, 0, g.keys), proofsFrame(toFollower, g.proofs),
                             framed({common::kStays})})
    stream.insert(stream.end(), frame.begin(), frame.end());
  return stream;
}

// What a genuine follower sends the leader of the target's session while it
// serves client: its key stream, then its answers, as frame payloads.
Frames genuineAnswers(const Bytes &client) {
  using namespace servers_fuzz;
  server::FollowerService service(kRows, kDataLen, 1, 1, genuine().sharedFollowerKey(),
                                  [](const std::string &) {});
  Bytes record;
  server::FollowerLink follower(std::make_unique<RecordedFollower>(service, record), kRows * kDataLen);
  const Bytes followerStream = follower.open({kRows, kDataLen, genuine().topics}).keyStream;
  SessionLeader session(1, follower, followerStream, [](const std::string &) {});
  if (!session.leader().admit(std::make_unique<server::ScriptedPeer>(client))) std::abort();
  session.leader().runSession();
  Frames answers;
  records::BufferReader in(record);
  Bytes payload;
  size_t declared = 0;
  while (common::readFrame(in, 0, record.size(), payload, declared) == common::FrameStatus::Ok)
    answers.push_back(payload);
  return answers;
}

Bytes leaderSession(const Bytes &client, const Frames &answers) {
  Bytes input = {kLeaderSession};
  common::appendBigEndian(input, client.size(), kScriptLengthBytes);
  input.insert(input.end(), client.begin(), client.end());
  const Bytes stream = framedAll(answers);
  input.insert(input.end(), stream.begin(), stream.end());
  return input;
}

fuzz_seeds::Seeds makeSeeds() {
  initializeCipher();
  fuzz_seeds::Seeds seeds;
  const Bytes oneByOne = {kOpenCall, kSecretCall, kKeyCall,  kProofCall, kAskVerdict,
                          kCollect,  kTableCall,  kLeftCall, kCloseCall, kTableCall};
  const Bytes atOnce = {kOpenCall, kProofCall, kAskVerdict, kAskVerdict, kAskVerdict,
                        kCollect,  kCollect,   kCollect,    kTableCall};
  const struct {
    int rows;
    size_t dataLen;
  } shapes[] = {{1, 1}, {4, 117}, {2, 4096}, {4, 65536}};
  for (const auto &shape : shapes) {
    const size_t tableBytes = shape.rows * shape.dataLen;
    const std::string name = "calls-" + std::to_string(shape.rows) + "x" + std::to_string(shape.dataLen);
    seeds.push_back({name, linkCalls(shape.rows, shape.dataLen, oneByOne,
                                     {opening(), verdictAnswer(), Bytes(tableBytes, 7)})});
    seeds.push_back(
        {name + "-long-table", linkCalls(shape.rows, shape.dataLen, {kTableCall}, {Bytes(tableBytes + 1, 7)})});
  }
  const Frames answers = {opening(), verdictAnswer(), {server::kNoAnswer}, verdictAnswer(), Bytes(468, 1)};
  seeds.push_back({"calls-at-once", linkCalls(4, 117, atOnce, answers)});
  seeds.push_back({"calls-no-answer", linkCalls(4, 117, atOnce, {opening(), {server::kNoAnswer}})});
  seeds.push_back({"calls-short-answer", linkCalls(4, 117, atOnce, {opening(), {server::kAnswer, 1, 2}})});
  Bytes notAVerdict = verdictAnswer();
  notAVerdict.back() = 7;
  seeds.push_back({"calls-not-a-verdict", linkCalls(4, 117, atOnce, {opening(), notAVerdict})});
  seeds.push_back({"calls-no-table", linkCalls(4, 117, {kTableCall}, {{server::kNoTable}})});
  // Openings at their bounds: a key stream a byte too long, the most writers
  // an opening may keep (writes the leader did not claim), and an opening a
  // byte longer than any.
  server::WriteCounts mostWriters;
  for (uint32_t writer = 1; writer <= server::kMaxResumedWriters; ++writer) mostWriters[writer] = 1;
  Bytes longKeyStream = opening();
  longKeyStream.resize(longKeyStream.size() + server::kMaxKeyStreamFrame, 3);
  Bytes longOpening = opening();
  longOpening.resize(server::kMaxLinkOpeningBytes + 1, 3);
  seeds.push_back({"calls-long-key-stream", linkCalls(4, 117, {kOpenCall}, {longKeyStream})});
  seeds.push_back({"calls-most-writers", linkCalls(4, 117, {kOpenCall}, {opening(mostWriters)})});
  seeds.push_back({"calls-long-opening", linkCalls(4, 117, {kOpenCall}, {longOpening})});
  seeds.push_back({"calls-empty-key-stream", linkCalls(4, 117, {kOpenCall, kTableCall}, {{server::kLinkOpened}})});
  seeds.push_back({"calls-refused", linkCalls(4, 117, {kOpenCall, kOpenCall},
                                              {server::linkRefusal("other rows\x01"), opening()})});

  const Bytes client = genuineClientStream();
  const Frames genuine = genuineAnswers(client);
  seeds.push_back({"session", leaderSession(client, genuine)});
  const struct {
    const char *name;
    size_t answer;
    Bytes instead;
  } changes[] = {{"session-no-answer", 1, {server::kNoAnswer}},
                 {"session-short-answer", 1, {server::kAnswer, 9}},
                 {"session-rejected", 1, [] {
                    Bytes rejected = verdictAnswer();
                    rejected.back() = common::kRejected;
                    return rejected;
                  }()},
                 {"session-no-table", 2, {server::kNoTable}},
                 {"session-bad-key-stream", 0, {1, 2, 3}}};
  for (const auto &change : changes) {
    Frames changed = genuine;
    if (change.answer < changed.size()) changed[change.answer] = change.instead;
    seeds.push_back({change.name, leaderSession(client, changed)});
  }
  seeds.push_back({"session-key-stream-only", leaderSession(client, {genuine.at(0)})});
  return seeds;
}

}  // namespace

int main(int argc, char **argv) { return fuzz_seeds::writeSeeds(argc, argv, makeSeeds); }
