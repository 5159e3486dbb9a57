// Writes the seed corpus of the servers' fuzz target (see
// servers_fuzz_input.h): for the leader, a client's whole session (key
// stream, secret, two writes) as it should be and with each kind of fault
// (a malformed key A or key B, a proof share changed, another round, raw
// bytes where a frame belongs); for the follower, the requests of a write
// completed by the harness, and a few malformed ones.
// Usage: servers_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dpf/dpf.h"
#include "frames.h"
#include "fuzz_seeds.h"
#include "protocol.h"
#include "server_link.h"
#include "servers_fuzz_input.h"

namespace {

using protocol::Bytes;
using namespace servers_fuzz;

// An operation with an edit at offset (xor value), or with none.
Bytes keysOp(uint8_t round, int offset = -1, uint8_t value = 0) {
  if (offset < 0) return {kKeys, round, 0};
  return {kKeys, round, 1, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), value};
}
Bytes proofsOp(int offset = -1, uint8_t value = 0) {
  if (offset < 0) return {kProofs, 0};
  return {kProofs, 1, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), value};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes request(uint8_t type, std::initializer_list<Bytes> body) {
  Bytes frame;
  const Bytes payload = devserver::linkRequest(static_cast<devserver::LinkRequest>(type), kClient, body);
  protocol::appendFrame(frame, payload.data(), payload.size());
  return frame;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  initializeCipher();
  const int firstLeftBit = DPF_KEY_BYTES(0, 0) + 16;  // a control-bit byte of level 1
  const int keyLen = static_cast<int>(protocol::keyBytes(kDataLen));
  const Bytes start = {kToLeader, kKeyStream, kSecret};
  const Bytes write = join({keysOp(0), proofsOp()});
  std::vector<std::pair<std::string, Bytes>> seeds = {
      {"leader-session", join({start, write, write})},
      {"leader-bad-key-a", join({start, keysOp(0, firstLeftBit, 2), proofsOp(), write})},
      {"leader-bad-key-b", join({start, keysOp(0, keyLen + firstLeftBit, 3), proofsOp(), write})},
      {"leader-key-a-levels", join({start, keysOp(0, 0, 1), proofsOp(), write})},
      {"leader-proof-changed", join({start, keysOp(0), proofsOp(200, 1), write})},
      {"leader-other-round", join({start, keysOp(1), proofsOp()})},
      {"leader-raw-frame", join({start, {kRaw, 8, 0, 0, 0, 4, 1, 2, 3, 4}})},
      {"leader-no-secret", join({{kToLeader, kKeyStream}, write})},
  };

  // The follower's requests for one write, then the table.
  int queryLen = 0;
  uint8_t *keyA = nullptr, *keyB = nullptr;
  const Bytes row(kDataLen, 0);
  prepQuery(kRows, row.data(), static_cast<int>(kDataLen), &queryLen, &keyA, &keyB);
  const Bytes round(protocol::kRoundBytes, 0), seed(protocol::kSeedBytes, kSeedByte);
  const Bytes secretRequest = request(devserver::kLinkSecret | kHarnessFills, {});
  const Bytes keyRequest = request(devserver::kLinkKey | kHarnessFills, {round, Bytes(keyB, keyB + queryLen)});
  Bytes badKey(keyB, keyB + queryLen);
  badKey[firstLeftBit] = 2;
  const Bytes badKeyRequest = request(devserver::kLinkKey | kHarnessFills, {round, badKey});
  const Bytes proofRequest =
      request(devserver::kLinkProof | kHarnessFills, {round, seed, Bytes(DPF_PROOF_SHARE_BYTES, 0x11)});
  const Bytes verdict = request(devserver::kLinkVerdict, {{protocol::kAccepted}});
  const Bytes table = request(devserver::kLinkTable, {});
  std::free(keyA);
  std::free(keyB);
  seeds.push_back({"follower-write", join({{kToFollower}, secretRequest, keyRequest, proofRequest, verdict, table})});
  seeds.push_back({"follower-bad-key", join({{kToFollower}, secretRequest, badKeyRequest, proofRequest, verdict})});
  seeds.push_back({"follower-unsealed", join({{kToFollower}, secretRequest,
                                              request(devserver::kLinkKey, {round, Bytes(100, 7)}), proofRequest})});
  seeds.push_back({"follower-short-proof",
                   join({{kToFollower}, secretRequest, keyRequest,
                         request(devserver::kLinkProof | kHarnessFills, {round, seed, Bytes(159, 1)})})});
  seeds.push_back({"follower-bad-type", join({{kToFollower}, request(9, {{1, 2, 3}})})});

  for (const auto &[name, bytes] : seeds) {
    if (!fuzz_seeds::writeSeed(argv[1], name, bytes)) {
      std::fprintf(stderr, "cannot write %s/%s\n", argv[1], name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", seeds.size(), argv[1]);
  return 0;
}
