// Feeds arbitrary bytes to what the development servers parse (see
// servers_fuzz_input.h): link requests to the follower, or a client's
// messages to a leader whose follower is served in place, from key pairs
// and proofs that a malicious client may make as it likes. Every check
// (frame lengths, rounds, wrapped secrets, sealed payloads, keys through
// checkDPFKey, the sketch proof, the correction digests, the row tags)
// runs on real buffers under the sanitizers. A leader session must never
// fail (its follower is sound), and after it the table may hold no more
// rows in use than writes were accepted: a rejected write leaves the table
// untouched, an accepted one touches one row.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dpf/dpf.h"
#include "posting/common/frames.h"
#include "posting/common/sealing.h"
#include "posting/common/topic_list.h"
#include "posting/server/follower_service.h"
#include "posting/server/in_process_link.h"
#include "posting/server/leader_service.h"
#include "posting/server/server_link.h"
#include "servers_fuzz_input.h"
#include "servers_genuine.h"

using namespace posting;

namespace {

using common::Bytes;
using namespace servers_fuzz;

void ignore(const std::string &) {}

// Reads the operands of an operation from the input; an input that ends
// gives zeros.
class Operands {
 public:
  Operands(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  Bytes bytes(size_t n) {
    const size_t take = std::min(n, size_ - std::min(at_, size_));
    Bytes out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }
  // Exactly n bytes: those the input has, then zeros.
  Bytes padded(size_t n) {
    Bytes out = bytes(n);
    out.resize(n, 0);
    return out;
  }
  void applyEdits(Bytes &target) {
    for (uint8_t edits = byte(); edits > 0; --edits) {
      const size_t high = byte();
      const size_t offset = (high << 8 | byte()) % target.size();
      target[offset] ^= byte();
    }
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// Key A || key B of a pair the client makes itself (kMadeKeys's operands).
Bytes madeKeys(Operands &in) {
  Bytes key(kKeyLen, 0);
  key[0] = DPF_MAX_LEVELS;
  const Bytes rootA = in.padded(16), rootB = in.padded(16);
  const uint8_t rootBits = in.byte();
  const Bytes level = in.padded(kLevelTemplateBytes);
  for (int j = 0; j < DPF_MAX_LEVELS; ++j)
    std::copy(level.begin(), level.end(), key.begin() + static_cast<long>(attack_keys::levelOffset(j)));
  const auto data = genuine().keys.begin() + static_cast<long>(DPF_QUERY_OVERHEAD_BYTES);
  std::copy(data, data + static_cast<long>(kDataLen), key.begin() + static_cast<long>(DPF_QUERY_OVERHEAD_BYTES));
  Bytes keys = key;
  keys.insert(keys.end(), key.begin(), key.end());
  std::copy(rootA.begin(), rootA.end(), keys.begin() + 1);
  keys[17] = rootBits & 1;
  std::copy(rootB.begin(), rootB.end(), keys.begin() + static_cast<long>(kKeyLen) + 1);
  keys[kKeyLen + 17] = rootBits >> 1 & 1;
  return keys;
}

// The client's stream for the leader, from the operations in the input.
Bytes clientStream(Operands &in) {
  const Genuine &g = genuine();
  common::SealedChannel toFollower(g.secret, common::kServerB, common::kClientToServer);
  Bytes stream, lastKeys = g.keys;
  const auto append = [&stream](const Bytes &bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  const auto appendKeys = [&](uint64_t round, Bytes keys) {
    in.applyEdits(keys);
    append(keysFrame(toFollower, round, keys));
    lastKeys = std::move(keys);
  };
  const auto appendProofs = [&](Bytes proofs) {
    in.applyEdits(proofs);
    append(proofsFrame(toFollower, proofs));
  };
  while (!in.done()) {
    switch (in.byte() % kOperations) {
      case kRaw:
        append(in.bytes(in.byte()));
        break;
      case kKeyStream:
        append(g.clientKeyStream);
        break;
      case kSecret:
        append(framed(g.wrapped));
        break;
      case kKeys: {
        const uint64_t round = in.byte();
        appendKeys(round, g.keys);
        break;
      }
      case kProofs:
        appendProofs(g.proofs);
        break;
      case kMadeKeys: {
        const uint64_t round = in.byte();
        appendKeys(round, madeKeys(in));
        break;
      }
      case kMadeProofs: {
        const int row = in.byte() % kRows;
        const bool forged = in.byte() & kForgedProof;
        appendProofs(proofsFor(lastKeys, row, forged));
        break;
      }
    }
  }
  return stream;
}

void runLeader(Operands &in) {
  const Genuine &g = genuine();
  server::FollowerService followerService(kRows, kDataLen, 1, 1, g.sharedFollowerKey(), ignore);
  server::FollowerLink follower(std::make_unique<server::InProcessFollower>(followerService),
                                kRows * kDataLen);
  const Bytes followerStream = follower.open({kRows, kDataLen, g.topics}).keyStream;
  size_t accepted = 0, rowsInUse = 0;
  const auto count = [&](const std::string &line) {
    if (line.size() > 9 && line.compare(line.size() - 9, 9, " accepted") == 0) ++accepted;
    const std::string used = "round 0: rows in use ";
    if (line.rfind(used, 0) == 0) rowsInUse = std::stoul(line.substr(used.size()));
  };
  SessionLeader session(2, follower, followerStream, count);
  server::Leader &leader = session.leader();
  if (leader.admit(std::make_unique<server::ScriptedPeer>(clientStream(in)))) leader.runSession();
  if (rowsInUse > accepted) abort();
}

// A request to the follower, completed by the harness when it asks for it.
Bytes completed(Bytes request, common::SealedChannel &sealer) {
  if (request.empty() || !(request[0] & kHarnessFills)) return request;
  request[0] &= static_cast<uint8_t>(~kHarnessFills);
  const Bytes header(request.begin(), request.begin() + std::min(request.size(), server::kLinkHeaderBytes));
  Bytes body(request.begin() + static_cast<long>(header.size()), request.end());
  const size_t head = request[0] == server::kLinkProof ? common::kRoundBytes + 2 * common::kSeedBytes
                                                          : common::kRoundBytes;
  if (request[0] == server::kLinkSession) {
    const Bytes session = server::linkSessionRequest({kRows, kDataLen, genuine().topics});
    body.assign(session.begin() + server::kLinkHeaderBytes, session.end());
  } else if (request[0] == server::kLinkSecret) {
    body = genuine().wrapped;
  } else if ((request[0] == server::kLinkKey || request[0] == server::kLinkProof) && body.size() >= head) {
    const uint64_t round = common::loadBigEndian(body.data(), common::kRoundBytes);
    const uint32_t subPhase = request[0] == server::kLinkKey ? common::kSendKeys : common::kSendProofs;
    const Bytes sealed = sealer.seal({round, subPhase}, body.data() + head, body.size() - head);
    body.resize(head);
    body.insert(body.end(), sealed.begin(), sealed.end());
  }
  Bytes out = header;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void runFollower(const uint8_t *data, size_t size) {
  server::FollowerService follower(kRows, kDataLen, 1, 1, genuine().sharedFollowerKey(), ignore);
  common::SealedChannel sealer(genuine().secret, common::kServerB, common::kClientToServer);
  records::BufferReader in(data, size);
  Bytes request;
  size_t declared = 0;
  while (common::readFrame(in, server::kLinkHeaderBytes, server::maxLinkRequestBytes(kDataLen), request,
                           declared) == common::FrameStatus::Ok) {
    try {
      follower.handle(completed(request, sealer));
    } catch (const std::runtime_error &) {
      return;  // the leader broke the link's protocol: the follower ends
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  initializeCipher();
  genuine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == kToFollower) {
    runFollower(data + 1, size - 1);
  } else {
    Operands in(data + 1, size - 1);
    runLeader(in);
  }
  return 0;
}
