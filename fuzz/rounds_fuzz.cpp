// Feeds arbitrary bytes to the client's rounds as everything its leader
// sends after the handshake: the first phase number (the input's first 4
// bytes), then phase numbers, rounds, seeds, verdicts and READ tables. The
// client posts two lines, then cover writes, for a follower whose key it
// holds, with 4 rows of 160 bytes. It must end with DONE or with
// ClientError (nothing else may escape), and everything it sent must be the
// documented frames: the wrapped secret, then keys and proof shares in
// turn, and after each READ whether it stays, with nothing outside them,
// sealed for the follower as it expects (key B, then proof share B with the
// write's row-tag correction and audit seed).
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "posting/client/rounds.h"
#include "posting/common/byte_source.h"
#include "posting/common/client_error.h"
#include "posting/common/frames.h"
#include "posting/common/protocol.h"
#include "posting/common/sealing.h"
#include "rounds_fuzz_input.h"

using namespace posting;

namespace {

using common::Bytes;

// The leader's bytes from the input; what the client sends is kept.
class FuzzLeader : public common::ByteSource, public common::ByteSink {
 public:
  FuzzLeader(const uint8_t *data, size_t n) : data_(data), n_(n) {}
  size_t readSome(uint8_t *out, size_t capacity) override {
    const size_t take = std::min(capacity, n_ - at_);
    std::copy_n(data_ + at_, take, out);
    at_ += take;
    return take;
  }
  std::string failure() const override { return "the input ended"; }
  void writeAll(const uint8_t *data, size_t n) override { sent_.insert(sent_.end(), data, data + n); }
  const Bytes &sent() const { return sent_; }

 private:
  const uint8_t *data_;
  size_t n_;
  size_t at_ = 0;
  Bytes sent_;
};

// The audit seeds that the input gives the client's writes, in order: the
// input read as the client reads it, phase by phase, up to where the client
// must stop.
std::vector<Bytes> writeSeeds(uint32_t phase, const uint8_t *data, size_t n) {
  records::BufferReader in(data, n);
  std::vector<Bytes> seeds;
  Bytes payload;
  size_t declared = 0;
  const auto frame = [&](size_t length) {
    return common::readFrame(in, length, length, payload, declared) == common::FrameStatus::Ok;
  };
  uint8_t next[common::kPhaseBytes];
  // The first WRITE or READ brings the session's parameters; the client
  // goes on only when they are its own.
  if (phase == common::kWritePhase || phase == common::kReadPhase) {
    if (!frame(common::kSessionParametersBytes)) return seeds;
    const common::SessionParameters session = common::decodeSessionParameters(payload.data());
    if (common::readFrame(in, 0, common::kMaxClosings * common::kClosingBytes, payload, declared) !=
        common::FrameStatus::Ok)
      return seeds;
    const common::SessionParameters &own = rounds_fuzz::kSession;
    if (session.rows != own.rows || session.dataLen != own.dataLen || session.followers != own.followers)
      return seeds;
  }
  for (;; phase = static_cast<uint32_t>(common::loadBigEndian(next, sizeof next))) {
    // Every WRITE and READ names its round (the client stops at one that
    // is over: the seeds after it go unused).
    if ((phase == common::kWritePhase || phase == common::kReadPhase) && !frame(common::kRoundBytes)) break;
    if (phase == common::kWritePhase) {
      if (!frame(common::kSeedBytes)) break;
      seeds.push_back(payload);
      if (!frame(1)) break;
    } else if (phase != common::kReadPhase || !frame(rounds_fuzz::kRows * rounds_fuzz::kDataLen)) {
      break;
    }
    if (!in.readExact(next, sizeof next)) break;
  }
  return seeds;
}

// The frames that the client sent must have the documented lengths, in the
// documented order, with no byte outside a frame; what it sealed for the
// follower must open under the secret it wrapped (with the digest of its
// topic list), each key B for the round
// of its frame, and each proofs frame must give the follower the
// correction that it gives the leader and the seed of that write. Between
// writes come the one-byte answers to READs.
void checkSent(const Bytes &sent, const std::vector<Bytes> &seeds) {
  records::BufferReader in(sent);
  Bytes payload, opened;
  size_t declared = 0;
  std::unique_ptr<common::SealedChannel> fromClient;
  uint64_t round = 0;
  // The secret, keys and proofs frames so far.
  for (size_t frames = 0; in.consumed() < sent.size();) {
    if (common::readFrame(in, 0, sent.size(), payload, declared) != common::FrameStatus::Ok) abort();
    const size_t keyLen = common::keyBytes(rounds_fuzz::kDataLen);
    const bool keysDue = frames % 2 == 1;
    if (keysDue && payload.size() == 1) {
      if (payload[0] != common::kStays && payload[0] != common::kLeaves) abort();
      continue;
    }
    const size_t frame = frames++;
    if (frame == 0) {
      common::SharedSecret secret{};
      common::TopicDigest topics{};
      if (payload.size() != rounds_fuzz::wrappedSecretBytes() ||
          !common::unwrapSecret(rounds_fuzz::followerKey(), payload.data(), payload.size(), secret, topics) ||
          topics != common::topicListDigest(rounds_fuzz::clientState().topicList))
        abort();
      fromClient = std::make_unique<common::SealedChannel>(secret, common::kServerB, common::kClientToServer);
    } else if (keysDue) {
      if (payload.size() != common::keysPayloadBytes(rounds_fuzz::kDataLen)) abort();
      round = common::loadBigEndian(payload.data(), common::kRoundBytes);
      const size_t sealedAt = common::kRoundBytes + keyLen;
      if (!fromClient->open({round, common::kSendKeys}, payload.data() + sealedAt, payload.size() - sealedAt,
                            opened) ||
          opened.size() != keyLen)
        abort();
    } else {
      const size_t write = frame / 2 - 1;
      if (payload.size() != common::kProofsPayloadBytes || write >= seeds.size()) abort();
      const size_t sealedAt = common::kServerProofBytes;
      if (!fromClient->open({round, common::kSendProofs}, payload.data() + sealedAt, payload.size() - sealedAt,
                            opened) ||
          opened.size() != common::kSealedProofPlainBytes)
        abort();
      const auto correction = [](const Bytes &part) { return part.begin() + DPF_PROOF_SHARE_BYTES; };
      if (!std::equal(correction(payload), correction(payload) + DPF_ROW_TAG_CORRECTION_BYTES, correction(opened)) ||
          !std::equal(seeds[write].begin(), seeds[write].end(), opened.begin() + common::kServerProofBytes))
        abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The client reports on standard output; the fuzzer's own lines go to
  // standard error.
  const int devNull = open("/dev/null", O_WRONLY);
  if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) abort();
  close(devNull);
  initializeCipher();
  rounds_fuzz::followerKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < common::kPhaseBytes) return 0;
  const uint32_t firstPhase = static_cast<uint32_t>(common::loadBigEndian(data, common::kPhaseBytes));
  FuzzLeader leader(data + common::kPhaseBytes, size - common::kPhaseBytes);
  common::BufferedByteReader in(leader);
  client::ClientState state = rounds_fuzz::clientState();
  std::istringstream text(rounds_fuzz::kInput);
  client::StreamLines lines(text);
  try {
    client::runRounds(state, firstPhase, {in, leader, leader}, lines);
  } catch (const common::ClientError &) {
  }
  checkSent(leader.sent(), writeSeeds(firstPhase, data + common::kPhaseBytes, size - common::kPhaseBytes));
  return 0;
}
