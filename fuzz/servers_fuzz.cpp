// Feeds arbitrary bytes to what the development servers parse (see
// servers_fuzz_input.h): link requests to the follower, or a client's
// messages to a leader whose follower is served in place. Every check
// (frame lengths, rounds, wrapped secrets, sealed payloads, keys through
// checkDPFKey, proof shares) runs on real buffers under the sanitizers. A
// leader session must never fail (its follower is sound), and after it the
// table may hold no more rows in use than writes were accepted: a rejected
// write leaves the table untouched, an accepted one touches one row.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "dpf/dpf.h"
#include "follower_service.h"
#include "frames.h"
#include "in_process_link.h"
#include "keystream.h"
#include "leader_service.h"
#include "post_row.h"
#include "rsa_key.h"
#include "sealing.h"
#include "server_link.h"
#include "servers_fuzz_input.h"

namespace {

using protocol::Bytes;
using namespace servers_fuzz;

// What a genuine client of the session holds, made once per process.
struct Genuine {
  client::PkeyPtr followerKey = client::generateRsaKeyPair();
  client::PkeyPtr leaderKey = client::generateRsaKeyPair();
  client::PkeyPtr clientKey = client::generateRsaKeyPair();
  protocol::SharedSecret secret{};
  Bytes wrapped, clientKeyStream;
  Bytes keys;    // key A || key B
  Bytes proofs;  // proof share A || proof share B

  Genuine() {
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 7 + 1);
    wrapped = client::wrapSecret(client::publicKeyOf(followerKey.get()), secret);
    clientKeyStream = wire::encodeKeyStream(client::publicKeyOf(clientKey.get()));
    Bytes row;
    if (!protocol::encodeRow(lib::Tweet(), kDataLen, row)) abort();
    int keyLen = 0;
    uint8_t *keyA = nullptr, *keyB = nullptr;
    prepQuery(kRows, row.data(), static_cast<int>(kDataLen), &keyLen, &keyA, &keyB);
    keys.assign(keyA, keyA + keyLen);
    keys.insert(keys.end(), keyB, keyB + keyLen);
    const Bytes seed(protocol::kSeedBytes, kSeedByte);
    proofs.resize(2 * DPF_PROOF_SHARE_BYTES);
    prepAudit(seed.data(), proofs.data(), proofs.data() + DPF_PROOF_SHARE_BYTES, keyA, keyB);
    std::free(keyA);
    std::free(keyB);
  }

  client::PkeyPtr sharedFollowerKey() const {
    if (EVP_PKEY_up_ref(followerKey.get()) != 1) abort();
    return client::PkeyPtr(followerKey.get());
  }
};

const Genuine &genuine() {
  static const Genuine made;
  return made;
}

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

Bytes framed(const Bytes &payload) {
  Bytes frame;
  protocol::appendFrame(frame, payload.data(), payload.size());
  return frame;
}

// The client's stream for the leader, from the operations in the input.
Bytes clientStream(Operands &in) {
  const Genuine &g = genuine();
  const size_t keyLen = protocol::keyBytes(kDataLen);
  protocol::SealedChannel toFollower(g.secret, protocol::kServerB, protocol::kClientToServer);
  Bytes stream;
  const auto append = [&stream](const Bytes &bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); };
  while (!in.done()) {
    switch (in.byte() % 5) {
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
        Bytes keys = g.keys;
        in.applyEdits(keys);
        const auto roundBytes = protocol::roundAsBytes(round);
        Bytes payload(roundBytes.begin(), roundBytes.end());
        payload.insert(payload.end(), keys.begin(), keys.begin() + static_cast<long>(keyLen));
        const Bytes sealed = toFollower.seal({round, protocol::kSendKeys}, keys.data() + keyLen, keyLen);
        payload.insert(payload.end(), sealed.begin(), sealed.end());
        append(framed(payload));
        break;
      }
      case kProofs: {
        Bytes proofs = g.proofs;
        in.applyEdits(proofs);
        // The round of the sealed share is that of the session's only round.
        Bytes payload(proofs.begin(), proofs.begin() + DPF_PROOF_SHARE_BYTES);
        const Bytes sealed =
            toFollower.seal({0, protocol::kSendProofs}, proofs.data() + DPF_PROOF_SHARE_BYTES, DPF_PROOF_SHARE_BYTES);
        payload.insert(payload.end(), sealed.begin(), sealed.end());
        append(framed(payload));
        break;
      }
    }
  }
  return stream;
}

void runLeader(Operands &in) {
  const Genuine &g = genuine();
  devserver::FollowerService followerService(kRows, kDataLen, 1, g.sharedFollowerKey(), ignore);
  devserver::FollowerLink follower(std::make_unique<devserver::InProcessFollower>(followerService),
                                   kRows * kDataLen);
  const Bytes followerStream = follower.keyStream();
  devserver::LeaderSettings settings;
  settings.rows = kRows;
  settings.dataLen = kDataLen;
  settings.rounds = 1;
  settings.writes = 2;
  settings.topics = "[\"news\"]";
  size_t accepted = 0, rowsInUse = 0;
  const auto count = [&](const std::string &line) {
    if (line.size() > 9 && line.compare(line.size() - 9, 9, " accepted") == 0) ++accepted;
    const std::string used = "round 0: rows in use ";
    if (line.rfind(used, 0) == 0) rowsInUse = std::stoul(line.substr(used.size()));
  };
  devserver::Leader leader(settings, follower,
                           {wire::encodeKeyStream(client::publicKeyOf(g.leaderKey.get())), followerStream}, count,
                           [](uint8_t *seed) { std::fill_n(seed, protocol::kSeedBytes, kSeedByte); });
  if (leader.admit(std::make_unique<devserver::ScriptedPeer>(clientStream(in)))) leader.runSession();
  if (rowsInUse > accepted) abort();
}

// A request to the follower, completed by the harness when it asks for it.
Bytes completed(Bytes request, protocol::SealedChannel &sealer) {
  if (request.empty() || !(request[0] & kHarnessFills)) return request;
  request[0] &= static_cast<uint8_t>(~kHarnessFills);
  const Bytes header(request.begin(), request.begin() + std::min(request.size(), devserver::kLinkHeaderBytes));
  Bytes body(request.begin() + static_cast<long>(header.size()), request.end());
  const size_t head = request[0] == devserver::kLinkProof ? protocol::kRoundBytes + protocol::kSeedBytes
                                                          : protocol::kRoundBytes;
  if (request[0] == devserver::kLinkSecret) {
    body = genuine().wrapped;
  } else if ((request[0] == devserver::kLinkKey || request[0] == devserver::kLinkProof) && body.size() >= head) {
    const uint64_t round = protocol::loadBigEndian(body.data(), protocol::kRoundBytes);
    const uint32_t subPhase = request[0] == devserver::kLinkKey ? protocol::kSendKeys : protocol::kSendProofs;
    const Bytes sealed = sealer.seal({round, subPhase}, body.data() + head, body.size() - head);
    body.resize(head);
    body.insert(body.end(), sealed.begin(), sealed.end());
  }
  Bytes out = header;
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void runFollower(const uint8_t *data, size_t size) {
  devserver::FollowerService follower(kRows, kDataLen, 1, genuine().sharedFollowerKey(), ignore);
  protocol::SealedChannel sealer(genuine().secret, protocol::kServerB, protocol::kClientToServer);
  wire::BufferReader in(data, size);
  Bytes request;
  size_t declared = 0;
  while (protocol::readFrame(in, devserver::kLinkHeaderBytes, devserver::maxLinkRequestBytes(kDataLen), request,
                             declared) == protocol::FrameStatus::Ok) {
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
