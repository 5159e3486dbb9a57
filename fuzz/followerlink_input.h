// The input of the follower-link fuzz target, shared with the program that
// writes its seed corpus: what a follower sends its leader, for a leader
// that reads it one of two ways. Byte 0 chooses the way:
//
// kLinkCalls: bytes 1-3 give the table's shape (rows 1 + byte 1 % kMaxRows,
// data length 1 + bytes 2-3 as a 16-bit number, most significant first,
// so up to 64 KiB rows), byte 4 a count n, then n bytes of calls (each taken
// modulo kCalls) that the leader makes on its FollowerLink; the rest is the
// follower's byte stream.
//   kOpenCall        open(...), for the table's shape at round 0 with no
//                    writes held: the follower's opening (round, writes
//                    kept, key stream), or its refusal
//   kSecretCall      secret(...), kKeyCall key(...), kProofCall proof(...),
//                    kLeftCall left(...): requests with no answer
//   kAskVerdict      requestVerdict(...), with a part of the leader's: its
//                    answer is collected later
//   kCollect         verdict(...) for the oldest request not yet collected
//   kTableCall       table(round), for rounds 0, 1, ... in turn
//   kCloseCall       close()
// open and table are called only once every answer asked for before has
// been collected (the harness collects them first), as a leader does.
//
// kLeaderSession: bytes 1-3 a length L (most significant first), then L
// bytes of one client's stream, then the follower's stream: its answer to
// the session request (its key stream) and its answers to a leader (kRows rows of kDataLen bytes, one round of
// one WRITE phase, audit and fold seeds all kSeedByte; servers_fuzz_input.h)
// that serves that client.
#ifndef FUZZ_FOLLOWERLINK_INPUT_H
#define FUZZ_FOLLOWERLINK_INPUT_H

#include <cstddef>
#include <cstdint>

namespace followerlink_fuzz {

enum Way : uint8_t { kLinkCalls = 0, kLeaderSession = 1 };

enum Call : uint8_t {
  kOpenCall = 0,
  kSecretCall,
  kKeyCall,
  kProofCall,
  kAskVerdict,
  kCollect,
  kTableCall,
  kCloseCall,
  kLeftCall,
};
constexpr uint8_t kCalls = 9;
constexpr int kMaxRows = 4;
constexpr size_t kShapeBytes = 3;
constexpr size_t kScriptLengthBytes = 3;

}  // namespace followerlink_fuzz

#endif
