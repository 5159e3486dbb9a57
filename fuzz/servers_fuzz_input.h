// The input of the servers' fuzz target, shared with the program that writes
// its seed corpus. Byte 0 chooses whom the rest is sent to:
//
// kToFollower: link request frames, as the leader sends them, handed to the
// follower one by one. A request whose type byte has kHarnessFills set is
// completed by the harness first: a secret request gets client 1's genuine
// wrapped secret as its body; a key or proof request gets the part of its
// body after the round (and seed) sealed for that place under that secret,
// so the follower opens it and checks what it holds.
//
// kToLeader: the byte stream of one client, built from operations, for a
// leader with a follower served in place (kRows rows of kDataLen bytes, one
// round of two WRITE phases, seeds always kSeedByte): each operation is a
// code byte and its operands.
//   kRaw n bytes...       the n bytes as they are
//   kKeyStream            the client's genuine key stream
//   kSecret               its genuine wrapped secret, framed
//   kKeys r e edits...    the keys frame of round r from the genuine key
//                         pair, with e edits (offset high, offset low, xor)
//                         on key A || key B before key B is sealed
//   kProofs e edits...    the proofs frame from the genuine proof shares,
//                         with e edits on share A || share B first
#ifndef FUZZ_SERVERS_FUZZ_INPUT_H
#define FUZZ_SERVERS_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

namespace servers_fuzz {

enum Target : uint8_t { kToFollower = 0, kToLeader = 1 };
constexpr uint8_t kHarnessFills = 0x80;

enum Operation : uint8_t { kRaw = 0, kKeyStream = 1, kSecret = 2, kKeys = 3, kProofs = 4 };

constexpr int kRows = 4;
constexpr size_t kDataLen = 117;
constexpr uint8_t kSeedByte = 0x5a;
constexpr uint32_t kClient = 1;

}  // namespace servers_fuzz

#endif
