// Feeds arbitrary bytes to the client's rounds as everything its leader
// sends after the handshake: the first phase number (the input's first 4
// bytes), then phase numbers, seeds, verdicts and READ tables. The client
// posts two lines, then cover writes, for a follower whose key it holds,
// with 4 rows of 160 bytes. It must end with DONE or with ClientError
// (nothing else may escape), and everything it sent must be the documented
// frames: the wrapped secret, then keys and proof shares in turn, with
// nothing outside them.
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "byte_source.h"
#include "client_error.h"
#include "frames.h"
#include "protocol.h"
#include "rounds.h"
#include "rounds_fuzz_input.h"

namespace {

using protocol::Bytes;

// The leader's bytes from the input; what the client sends is kept.
class FuzzLeader : public client::ByteSource, public client::ByteSink {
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

// The frames that the client sent must have the documented lengths, in the
// documented order, with no byte outside a frame.
void checkSent(const Bytes &sent) {
  wire::BufferReader in(sent);
  Bytes payload;
  size_t declared = 0;
  for (size_t frame = 0; in.consumed() < sent.size(); ++frame) {
    if (protocol::readFrame(in, 0, sent.size(), payload, declared) != protocol::FrameStatus::Ok) abort();
    const size_t expected = frame == 0       ? rounds_fuzz::wrappedSecretBytes()
                            : frame % 2 == 1 ? protocol::keysPayloadBytes(rounds_fuzz::kDataLen)
                                             : protocol::kProofsPayloadBytes;
    if (payload.size() != expected) abort();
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
  if (size < protocol::kPhaseBytes) return 0;
  const uint32_t firstPhase = static_cast<uint32_t>(protocol::loadBigEndian(data, protocol::kPhaseBytes));
  FuzzLeader leader(data + protocol::kPhaseBytes, size - protocol::kPhaseBytes);
  client::BufferedByteReader in(leader);
  client::ClientState state = rounds_fuzz::clientState();
  std::istringstream text(rounds_fuzz::kInput);
  client::StreamLines lines(text);
  try {
    client::runRounds(state, firstPhase, {in, leader, leader}, lines, client::Fault::None);
  } catch (const client::ClientError &) {
  }
  checkSent(leader.sent());
  return 0;
}
