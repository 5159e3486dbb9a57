// The input of the servers' fuzz target, shared with the program that writes
// its seed corpus. Byte 0 chooses whom the rest is sent to:
//
// kToFollower: link request frames, as the leader sends them, handed to the
// follower one by one. A request whose type byte has kHarnessFills set is
// completed by the harness first: a session request gets the harness's rows,
// data length and the digest of its topic list (kTopicList) as its body, a
// secret request client
// 1's genuine wrapped secret (made for that list); a key request gets the part of its body after
// the round, a proof request the part after the round, the leader's audit
// seed and the fold seed (for a genuine one: proof share B || row-tag
// correction || audit seed),
// sealed for that place under that secret, so the follower opens it and
// checks what it holds.
//
// kToLeader: the byte stream of one client, built from operations, for a
// leader with a follower served in place (kRows rows of kDataLen bytes, one
// round of two WRITE phases, the topics of kTopicList, audit and fold seeds
// always kSeedByte): each
// operation is a code byte (taken modulo kOperations) and its operands. An
// edit is three bytes: offset high, offset low (taken modulo the length of
// what is edited), a byte XORed in there; "e edits" is a count byte e and
// e edits. The harness remembers the last keys that it framed (at first
// the genuine pair) for kMadeProofs.
//   kRaw n bytes...       the n bytes as they are
//   kKeyStream            the client's genuine key stream
//   kSecret               its genuine wrapped secret, framed
//   kKeys r e edits...    the keys frame of round r from the genuine key
//                         pair (writing row kGenuineRow), with e edits on
//                         key A || key B before key B is sealed
//   kProofs e edits...    the proofs frame from the genuine pair's proofs:
//                         server A's part (proof share A || row-tag
//                         correction) || what is sealed for server B (proof
//                         share B || correction || audit seed), with e edits
//                         on those bytes before server B's part is sealed
//   kMadeKeys r a(16) b(16) t l(18) e edits...
//                         the keys frame of round r for a pair the client
//                         makes itself: root seeds a and b, root control
//                         bits t & 1 (key A) and t >> 1 & 1 (key B), the
//                         level template l (seed correction, left and right
//                         bit corrections) at each of the 128 levels, the
//                         genuine pair's data correction; then e edits as
//                         for kKeys (floodPair is a = b, t = 2, l = 16 zero
//                         bytes, 1, 1)
//   kMadeProofs x m e edits...
//                         the proofs frame, laid out as for kProofs, for the
//                         last keys at row x % kRows: sketch-proof shares by
//                         clientGenProof from the seeds the two keys reach
//                         at that row (m even), or forged so that they pass
//                         for any pair (m odd, as forged_proof.h does); the
//                         row-tag correction by clientRowTagCorrection at
//                         that row (all zero for keys that checkDPFKey
//                         rejects); then e edits as for kProofs
#ifndef FUZZ_SERVERS_FUZZ_INPUT_H
#define FUZZ_SERVERS_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace servers_fuzz {

enum Target : uint8_t { kToFollower = 0, kToLeader = 1 };
constexpr uint8_t kHarnessFills = 0x80;

enum Operation : uint8_t {
  kRaw = 0,
  kKeyStream = 1,
  kSecret = 2,
  kKeys = 3,
  kProofs = 4,
  kMadeKeys = 5,
  kMadeProofs = 6,
};
constexpr uint8_t kOperations = 7;
constexpr size_t kLevelTemplateBytes = 18;
constexpr uint8_t kForgedProof = 1;  // the bit of kMadeProofs' m that forges

constexpr int kRows = 4;
constexpr size_t kDataLen = 117;
constexpr int kGenuineRow = 2;
constexpr uint8_t kSeedByte = 0x5a;
constexpr uint32_t kClient = 1;
constexpr const char *kTopicList = "[\"news\"]";  // the session's, as JSON

}  // namespace servers_fuzz

#endif
