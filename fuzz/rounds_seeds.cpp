// Writes the seed corpus of the client-rounds fuzz target (see
// rounds_fuzz.cpp): leader scripts of the usual sessions (writes accepted
// and rejected, a READ table with posts, an empty and a garbled row, DONE)
// and of a few broken ones (unknown phases, frames of the wrong length, a
// stream that ends early).
// Usage: rounds_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "posting/common/frames.h"
#include "posting/common/post_row.h"
#include "posting/common/protocol.h"
#include "rounds_fuzz_input.h"

using namespace posting;

namespace {

using common::Bytes;

class Script {
 public:
  // A phase number; a WRITE or READ is of round.
  Script &phase(uint32_t number, uint64_t round = 0) {
    common::appendBigEndian(bytes_, number, common::kPhaseBytes);
    return number == common::kWritePhase || number == common::kReadPhase ? roundFrame(round) : *this;
  }
  Script &frame(const Bytes &payload) {
    common::appendFrame(bytes_, payload.data(), payload.size());
    return *this;
  }
  // The first WRITE or READ, with the session's parameters, of round.
  Script &begin(uint32_t number, const common::SessionParameters &session = rounds_fuzz::kSession,
                uint64_t round = 0) {
    common::appendBigEndian(bytes_, number, common::kPhaseBytes);
    common::appendSessionOpening(bytes_, session, {});
    return roundFrame(round);
  }
  Script &write(uint8_t verdict) { return frame(Bytes(common::kSeedBytes, 0x5a)).frame({verdict}); }
  const Bytes &bytes() const { return bytes_; }

 private:
  Script &roundFrame(uint64_t round) {
    const auto bytes = common::roundAsBytes(round);
    return frame(Bytes(bytes.begin(), bytes.end()));
  }

  Bytes bytes_;
};

Bytes table() {
  using rounds_fuzz::kDataLen;
  Bytes rows(rounds_fuzz::kRows * kDataLen, 0);
  const struct {
    const char *topic, *text;
  } posts[] = {{"news", "hello"}, {"weather", "rain"}};
  for (size_t i = 0; i < 2; ++i) {
    records::Tweet post;
    post.TopicPointer = posts[i].topic;
    post.Text = posts[i].text;
    Bytes row;
    if (!common::encodeRow(post, kDataLen, row)) std::abort();
    std::copy(row.begin(), row.end(), rows.begin() + static_cast<long>(2 * i * kDataLen));
  }
  std::fill(rows.begin() + 3 * kDataLen, rows.end(), 0x33);  // garbled
  return rows;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  using common::kDonePhase;
  using common::kReadPhase;
  using common::kWritePhase;
  const std::vector<std::pair<const char *, Script>> scripts = {
      {"session", Script()
                      .begin(kWritePhase).write(common::kAccepted)
                      .phase(kWritePhase).write(common::kRejected)
                      .phase(kReadPhase).frame(table())
                      .phase(kWritePhase, 1).write(common::kAccepted)
                      .phase(kReadPhase, 1).frame(Bytes(rounds_fuzz::kRows * rounds_fuzz::kDataLen))
                      .phase(kDonePhase)},
      // A service that goes on, joined at round 5; round 6 ends without its READ.
      {"goes-on", Script()
                      .begin(kWritePhase, {rounds_fuzz::kRows, rounds_fuzz::kDataLen, 1, common::kRoundsGoOn}, 5)
                      .write(common::kAccepted)
                      .phase(kReadPhase, 5).frame(table())
                      .phase(kWritePhase, 6).write(common::kAccepted)
                      .phase(kWritePhase, 7).write(common::kAccepted)
                      .phase(kReadPhase, 7).frame(table())
                      .phase(kDonePhase)},
      {"round-over", Script().begin(kWritePhase, rounds_fuzz::kSession, 3).write(common::kAccepted)
                         .phase(kWritePhase, 2)},
      {"read-first", Script().begin(kReadPhase).frame(table()).phase(kDonePhase)},
      {"done", Script().phase(kDonePhase)},
      {"unknown-phase", Script().begin(kWritePhase).write(common::kAccepted).phase(7)},
      {"short-seed", Script().begin(kWritePhase).frame(Bytes(15, 1))},
      {"verdict-first", Script().begin(kWritePhase).frame({common::kAccepted})},
      {"bad-verdict", Script().begin(kWritePhase).frame(Bytes(16, 2)).frame({9})},
      {"huge-table", Script().begin(kReadPhase).phase(0xffffffff)},
      {"other-session", Script().begin(kWritePhase, {rounds_fuzz::kRows, 256, 1, 2}).write(common::kAccepted)},
      {"ends-early", Script().begin(kWritePhase).frame(Bytes(16, 3))},
  };
  for (const auto &[name, script] : scripts) {
    if (!fuzz_seeds::writeSeed(argv[1], name, script.bytes())) {
      std::fprintf(stderr, "cannot write %s/%s\n", argv[1], name);
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", scripts.size(), argv[1]);
  return 0;
}
