// Writes the seed corpus of the servers' fuzz target (see
// servers_fuzz_input.h): for the leader, a client's whole session (key
// stream, secret, two writes) as it should be and with each kind of fault
// (a malformed key A or key B, a proof share, row-tag correction or sealed
// audit seed changed, another round, raw bytes where a frame belongs, the
// flood and sibling pairs of attack_keys.h with sketch proofs that pass);
// for the follower, the requests of a write completed by the harness (after
// the session's topic list), and a few malformed ones (another topic list, a
// second secret, an audit seed other than the sealed one).
// Usage: servers_seeds DIR
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "attack_keys.h"
#include "dpf/dpf.h"
#include "fuzz_seeds.h"
#include "posting/common/frames.h"
#include "posting/common/protocol.h"
#include "posting/server/server_link.h"
#include "posting/server/server_share.h"
#include "servers_fuzz_input.h"

using namespace posting;

namespace {

using common::Bytes;
using namespace servers_fuzz;

struct Edit {
  size_t offset;
  uint8_t value;
};

// The count byte and the edits.
Bytes edits(std::initializer_list<Edit> list) {
  Bytes out{static_cast<uint8_t>(list.size())};
  for (const Edit &e : list)
    out.insert(out.end(), {static_cast<uint8_t>(e.offset >> 8), static_cast<uint8_t>(e.offset), e.value});
  return out;
}

Bytes keysOp(uint8_t round, std::initializer_list<Edit> list = {}) {
  Bytes op{kKeys, round};
  const Bytes e = edits(list);
  op.insert(op.end(), e.begin(), e.end());
  return op;
}
Bytes proofsOp(std::initializer_list<Edit> list = {}) {
  Bytes op{kProofs};
  const Bytes e = edits(list);
  op.insert(op.end(), e.begin(), e.end());
  return op;
}

// The flood pair of attack_keys.h with the genuine data correction: one
// root seed, root bits 0 and 1, at every level no seed correction and both
// bit corrections 1.
Bytes floodKeysOp(uint8_t round) {
  Bytes op{kMadeKeys, round};
  for (int key = 0; key < 2; ++key)
    for (uint8_t i = 1; i <= 16; ++i) op.push_back(static_cast<uint8_t>(0x30 + i));
  op.push_back(2);
  op.insert(op.end(), 16, 0);
  op.insert(op.end(), {1, 1});
  op.push_back(0);
  return op;
}
Bytes madeProofsOp(uint8_t row, uint8_t mode) { return {kMadeProofs, row, mode, 0}; }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes request(uint8_t type, std::initializer_list<Bytes> body) {
  Bytes frame;
  const Bytes payload = server::linkRequest(static_cast<server::LinkRequest>(type), kClient, body);
  common::appendFrame(frame, payload.data(), payload.size());
  return frame;
}

fuzz_seeds::Seeds makeSeeds() {
  initializeCipher();
  const size_t firstLeftBit = DPF_KEY_BYTES(0, 0) + 16;  // a control-bit byte of level 1
  const size_t keyLen = common::keyBytes(kDataLen);
  const size_t correctionA = DPF_PROOF_SHARE_BYTES;  // in server A's part of the proofs
  // The last level's bit correction for the genuine row's sibling: flipped in
  // both keys, the pair writes that row too (attack_keys::siblingPair).
  const size_t siblingBit = attack_keys::levelOffset(DPF_MAX_LEVELS - 1) + 16 + (1 - (kGenuineRow & 1));
  const Bytes start = {kToLeader, kKeyStream, kSecret};
  const Bytes write = join({keysOp(0), proofsOp()});
  fuzz_seeds::Seeds seeds = {
      // Two WRITEs, then after the READ the client's frame that says it stays.
      {"leader-session", join({start, write, write, {kRaw, 5, 0, 0, 0, 1, common::kStays}})},
      {"leader-bad-key-a", join({start, keysOp(0, {{firstLeftBit, 2}}), proofsOp(), write})},
      {"leader-bad-key-b", join({start, keysOp(0, {{keyLen + firstLeftBit, 3}}), proofsOp(), write})},
      {"leader-key-a-levels", join({start, keysOp(0, {{0, 1}}), proofsOp(), write})},
      {"leader-proof-changed", join({start, keysOp(0), proofsOp({{200, 1}}), write})},
      {"leader-correction-changed",
       join({start, keysOp(0), proofsOp({{correctionA, 1}, {common::kServerProofBytes + correctionA, 1}}), write})},
      {"leader-sealed-seed-changed", join({start, keysOp(0), proofsOp({{2 * common::kServerProofBytes, 1}}), write})},
      // The flood pair's seeds agree at every row: clientGenProof's shares pass.
      {"leader-flood", join({start, floodKeysOp(0), madeProofsOp(0, 0), write})},
      {"leader-flood-forged", join({start, floodKeysOp(0), madeProofsOp(1, kForgedProof), write})},
      // One write only: a genuine one of the same row would hide the sibling.
      {"leader-sibling", join({start, keysOp(0, {{siblingBit, 1}, {keyLen + siblingBit, 1}}),
                               madeProofsOp(kGenuineRow, kForgedProof)})},
      {"leader-other-round", join({start, keysOp(1), proofsOp()})},
      {"leader-raw-frame", join({start, {kRaw, 8, 0, 0, 0, 4, 1, 2, 3, 4}})},
      {"leader-no-secret", join({{kToLeader, kKeyStream}, write})},
  };

  // The follower's requests for one write, then the table.
  int queryLen = 0;
  uint8_t *keyA = nullptr, *keyB = nullptr;
  const Bytes row(kDataLen, 0);
  prepQuery(kRows, row.data(), static_cast<int>(kDataLen), &queryLen, &keyA, &keyB);
  const Bytes round(common::kRoundBytes, 0), seed(common::kSeedBytes, kSeedByte);
  const Bytes secret = request(server::kLinkSecret | kHarnessFills, {});
  // A session of the harness's table with another topic list.
  Bytes otherTopics;
  common::appendBigEndian(otherTopics, kRows, 4);
  common::appendBigEndian(otherTopics, kDataLen, 4);
  otherTopics.resize(otherTopics.size() + 32, 1);
  // Round 0, no writes held.
  otherTopics.resize(otherTopics.size() + common::kRoundBytes + 4, 0);
  // The session opens before any secret.
  const Bytes handshake = join({request(server::kLinkSession | kHarnessFills, {}), secret});
  const Bytes keyRequest = request(server::kLinkKey | kHarnessFills, {round, Bytes(keyB, keyB + queryLen)});
  Bytes badKey(keyB, keyB + queryLen);
  badKey[firstLeftBit] = 2;
  const Bytes badKeyRequest = request(server::kLinkKey | kHarnessFills, {round, badKey});
  // Proof share B, the row-tag correction and the audit seed, as the client
  // seals them; the request's audit seed and fold seed are the leader's.
  Bytes forB(common::kSealedProofPlainBytes), proofA(DPF_PROOF_SHARE_BYTES);
  prepAudit(seed.data(), proofA.data(), forB.data(), keyA, keyB);
  if (prepRowTag(seed.data(), forB.data() + DPF_PROOF_SHARE_BYTES, keyA, keyB) != 1) {
    std::fprintf(stderr, "cannot make the row-tag correction\n");
    std::exit(1);
  }
  std::copy(seed.begin(), seed.end(), forB.begin() + static_cast<long>(common::kServerProofBytes));
  const Bytes proofRequest = request(server::kLinkProof | kHarnessFills, {round, seed, seed, forB});
  const Bytes otherSeedRequest =
      request(server::kLinkProof | kHarnessFills, {round, Bytes(common::kSeedBytes, 1), seed, forB});
  // The leader's part of the check, as a genuine leader sends it.
  server::ServerShare shareA(kRows, kDataLen, 1);
  server::TableShare::Audit partA;
  Bytes proofForA = proofA;
  proofForA.insert(proofForA.end(), forB.begin() + DPF_PROOF_SHARE_BYTES,
                   forB.begin() + static_cast<long>(common::kServerProofBytes));
  if (!shareA.takeKey(1, keyA, static_cast<size_t>(queryLen)) ||
      !shareA.audit(1, seed.data(), seed.data(), proofForA.data(), proofForA.size(), partA)) {
    std::fprintf(stderr, "cannot audit key A\n");
    std::exit(1);
  }
  const Bytes verdict = request(server::kLinkVerdict, {server::auditPart(&partA)});
  const Bytes table = request(server::kLinkTable, {round});
  std::free(keyA);
  std::free(keyB);
  seeds.push_back({"follower-write", join({{kToFollower}, handshake, keyRequest, proofRequest, verdict, table})});
  seeds.push_back({"follower-bad-key", join({{kToFollower}, handshake, badKeyRequest, proofRequest, verdict})});
  seeds.push_back({"follower-unsealed", join({{kToFollower}, handshake,
                                              request(server::kLinkKey, {round, Bytes(100, 7)}), proofRequest})});
  seeds.push_back({"follower-short-proof",
                   join({{kToFollower}, handshake, keyRequest,
                         request(server::kLinkProof | kHarnessFills,
                                 {round, seed, seed, Bytes(common::kSealedProofPlainBytes - 1, 1)})})});
  seeds.push_back({"follower-other-seed", join({{kToFollower}, handshake, keyRequest, otherSeedRequest, verdict})});
  seeds.push_back({"follower-other-topics",
                   join({{kToFollower}, request(server::kLinkSession, {otherTopics}),
                         secret, keyRequest, proofRequest})});
  seeds.push_back({"follower-second-secret", join({{kToFollower}, handshake, secret, keyRequest,
                                                   proofRequest, verdict, table})});
  seeds.push_back({"follower-bad-type", join({{kToFollower}, request(9, {{1, 2, 3}})})});

  return seeds;
}

}  // namespace

int main(int argc, char **argv) { return fuzz_seeds::writeSeeds(argc, argv, makeSeeds); }
