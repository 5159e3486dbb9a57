// Feeds arbitrary bytes to the leader as everything its follower sends (see
// followerlink_input.h): through the FollowerLink calls one by one, or to a
// whole leader session with one client. The leader must never crash, hang
// or leak, whatever the follower says: a follower that breaks the link's
// protocol may only make the link's calls, or the session, throw
// std::runtime_error. What the link hands on must be within its bounds (a
// key stream of 1 to kMaxKeyStreamFrame bytes on opening, and no writes
// the leader did not claim; a table of exactly its size).
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "followerlink_input.h"
#include "posting/common/protocol.h"
#include "posting/server/in_process_link.h"
#include "posting/server/leader_service.h"
#include "posting/server/server_link.h"
#include "servers_genuine.h"

using namespace posting;

namespace {

using common::Bytes;
using namespace followerlink_fuzz;

const Bytes kSeed(common::kSeedBytes, 0x33);

class LinkCalls {
 public:
  LinkCalls(Bytes follower, uint32_t rows, uint32_t dataLen)
      : link_(std::make_unique<server::ScriptedPeer>(std::move(follower)), size_t{rows} * dataLen),
        session_{rows, dataLen, {}} {}

  void call(uint8_t code) {
    try {
      make(static_cast<Call>(code % kCalls));
    } catch (const std::runtime_error &) {
      // The follower broke the link's protocol, or the link is closed.
    }
  }

 private:
  void make(Call call) {
    switch (call) {
      case kOpenCall: {
        collectAll();
        const server::LinkOpening opening = link_.open(session_);
        // The session holds no writes, and opens at round 0.
        if (opening.keyStream.empty() || opening.keyStream.size() > server::kMaxKeyStreamFrame ||
            !opening.writes.empty())
          std::abort();
        break;
      }
      case kSecretCall:
        link_.secret(1, Bytes(256, 0x11));
        break;
      case kKeyCall:
        link_.key(1, 0, Bytes(100, 0x22));
        break;
      case kProofCall:
        link_.proof(1, 0, kSeed, kSeed, Bytes(200, 0x44));
        break;
      case kAskVerdict: {
        const server::TableShare::Audit leaders;
        awaited_.push_back(link_.requestVerdict(1, &leaders));
        break;
      }
      case kCollect:
        collectOldest();
        break;
      case kTableCall: {
        collectAll();
        if (link_.table(tableRound_++).size() != size_t{session_.rows} * session_.dataLen) std::abort();
        break;
      }
      case kCloseCall:
        link_.close();
        break;
      case kLeftCall:
        link_.left(1);
        break;
    }
  }

  // The oldest answer is the next the link reads; it counts as collected
  // whether the read succeeds or throws.
  void collectOldest() {
    if (awaited_.empty()) return;
    const server::FollowerLink::Ticket ticket = awaited_.front();
    awaited_.pop_front();
    // A write applied is one the follower audited.
    const server::FollowerLink::Verdict verdict = link_.verdict(ticket);
    if (verdict.accepted && !verdict.audited) std::abort();
  }

  void collectAll() {
    while (!awaited_.empty()) {
      try {
        collectOldest();
      } catch (const std::runtime_error &) {
      }
    }
  }

  server::FollowerLink link_;
  server::LinkSession session_;
  uint64_t tableRound_ = 0;
  std::deque<server::FollowerLink::Ticket> awaited_;
};

void runLinkCalls(const uint8_t *data, size_t size) {
  if (size < kShapeBytes + 1) return;
  const uint32_t rows = 1 + data[0] % kMaxRows;
  const uint32_t dataLen = 1 + (uint32_t{data[1]} << 8 | data[2]);
  const size_t callCount = std::min<size_t>(data[kShapeBytes], size - kShapeBytes - 1);
  const uint8_t *calls = data + kShapeBytes + 1;
  LinkCalls link(Bytes(calls + callCount, data + size), rows, dataLen);
  for (size_t i = 0; i < callCount; ++i) link.call(calls[i]);
}

void ignore(const std::string &) {}

void runLeaderSession(const uint8_t *data, size_t size) {
  using namespace servers_fuzz;
  if (size < kScriptLengthBytes) return;
  const size_t scriptBytes = std::min(common::loadBigEndian(data, kScriptLengthBytes), size - kScriptLengthBytes);
  const uint8_t *script = data + kScriptLengthBytes;
  server::FollowerLink follower(std::make_unique<server::ScriptedPeer>(Bytes(script + scriptBytes, data + size)),
                                kRows * kDataLen);
  try {
    SessionLeader session(1, follower, follower.open({kRows, kDataLen, genuine().topics}).keyStream, ignore);
    if (session.leader().admit(std::make_unique<server::ScriptedPeer>(Bytes(script, script + scriptBytes))))
      session.leader().runSession();
  } catch (const std::runtime_error &) {
    // The follower failed the session.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  initializeCipher();
  servers_fuzz::genuine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == kLinkCalls)
    runLinkCalls(data + 1, size - 1);
  else
    runLeaderSession(data + 1, size - 1);
  return 0;
}
