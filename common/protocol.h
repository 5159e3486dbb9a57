// The round protocol that follows the handshake, as the client and the
// development servers share it: phase numbers, the sub-phases of a write,
// message sizes and the bounds on the settings that the rounds need.
// PROTOCOL.md describes every byte.
#ifndef CLIENT_PROTOCOL_H
#define CLIENT_PROTOCOL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dpf/dpf.h"

namespace posting::common {

using Bytes = std::vector<uint8_t>;
// A per-server secret that seals what travels for a follower through the
// leader (AES-256-GCM key).
using SharedSecret = std::array<uint8_t, 32>;

// Phase numbers, sent by the leader as 4 bytes, most significant first.
enum Phase : uint32_t {
  kWritePhase = 1,
  kReadPhase = 2,
  kDonePhase = 3,
};
constexpr size_t kPhaseBytes = 4;

// The sub-phases of a write, in order; sealed payloads carry theirs in the
// associated data.
enum SubPhase : uint32_t {
  kSendKeys = 1,     // client: round, key A, sealed key B
  kSendSeed = 2,     // leader: the write's audit seed
  kSendProofs = 3,   // client: proof share A, sealed proof share B
  kSendVerdict = 4,  // leader: accepted, rejected or left out
};

// The verdict byte of sub-phase 4. A write left out came too late: the
// round went on without it, and nothing of it was applied.
constexpr uint8_t kRejected = 0;
constexpr uint8_t kAccepted = 1;
constexpr uint8_t kLeftOut = 2;

// The servers that a write goes to: key A to the leader, key B to the first
// follower.
constexpr uint32_t kServerA = 0;
constexpr uint32_t kServerB = 1;

constexpr size_t kRoundBytes = 8;  // roundAsBytes: the round, most significant first
constexpr size_t kSeedBytes = 16;
constexpr size_t kSealOverheadBytes = 16;  // the GCM tag after the ciphertext

// Bounds on the settings for the rounds (the handshake takes any).
constexpr int64_t kMaxRows = 2147483647;      // rows are signed 32-bit
constexpr int64_t kMaxDataLen = 65536;        // a row's length field is 16 bits
constexpr int64_t kMaxTableBytes = int64_t{1} << 30;  // rows * dataLen

// Bytes of one DPF key that writes dataLen bytes.
constexpr size_t keyBytes(size_t dataLen) { return DPF_QUERY_OVERHEAD_BYTES + dataLen; }
// Payload of the client's sub-phase 1 frame: round, key A, sealed key B.
constexpr size_t keysPayloadBytes(size_t dataLen) {
  return kRoundBytes + 2 * keyBytes(dataLen) + kSealOverheadBytes;
}
// What each server takes from the client's sub-phase 3 frame: its proof
// share, then the write's row-tag correction.
constexpr size_t kServerProofBytes = DPF_PROOF_SHARE_BYTES + DPF_ROW_TAG_CORRECTION_BYTES;
// What the client seals for server B there: its proof share and the
// correction, then the audit seed the client received, so that server B
// audits with that seed and no other.
constexpr size_t kSealedProofPlainBytes = kServerProofBytes + kSeedBytes;
// Payload of the client's sub-phase 3 frame: server A's part in the clear,
// server B's sealed.
constexpr size_t kProofsPayloadBytes = kServerProofBytes + kSealedProofPlainBytes + kSealOverheadBytes;

// Throws ClientError saying what keeps the rounds from running with these
// settings: rows from 1 to kMaxRows (checkRows), dataLen from the smallest
// row that holds a post under a topic of normal length in any round
// (smallestRowBytes) to kMaxDataLen (checkDataLen), and rows * dataLen at
// most kMaxTableBytes (checkTable; a dataLen below 1 passes it). Each text
// names the setting and its value; checkRoundSettings makes the three checks
// in that order.
void checkRoundSettings(int64_t dbSize, int64_t dataLen);
void checkRows(int64_t dbSize);
void checkDataLen(int64_t dataLen);
void checkTable(int64_t dbSize, int64_t dataLen);

// The session's parameters: the leader sends them in one frame right after
// its first WRITE or READ phase number, before the client sends any secret,
// so that a client run with other settings can say which differ. Each is 8
// bytes, most significant first: rows, data length, followers, and the
// session's rounds (kRoundsGoOn: the service goes on until it is stopped,
// and clients leave once they are done).
struct SessionParameters {
  uint64_t rows = 0;
  uint64_t dataLen = 0;
  uint64_t followers = 0;
  uint64_t rounds = 0;
};
constexpr uint64_t kRoundsGoOn = 0;
constexpr size_t kSessionParametersBytes = 32;

// After every WRITE or READ phase number (and the session's parameters, the
// first time) the leader sends the round the phase belongs to, in a frame
// of kRoundBytes: roundAsBytes. After each READ table the client answers
// with a frame of one byte: whether it stays for the next round.
constexpr uint8_t kStays = 0;
constexpr uint8_t kLeaves = 1;
// How a round closed at the leader: its table went out and a client
// confirmed receiving it (published), its writes were discarded
// unpublished (dropped), or its table went out and the leader stopped
// before any client confirmed it (unconfirmed: whether anyone read it is
// unknown).
enum class RoundOutcome : uint8_t { kPublished = 1, kDropped = 2, kUnconfirmed = 3 };
struct RoundClosing {
  uint64_t round = 0;
  RoundOutcome outcome = RoundOutcome::kPublished;
  bool operator==(const RoundClosing &other) const { return round == other.round && outcome == other.outcome; }
};
// Right after the session's parameters the leader sends its most recent
// closings of rounds that held writes, as its journal keeps them, oldest
// first: a frame of kClosingBytes per closing (the round, 8 bytes most
// significant first, then the outcome byte), at most kMaxClosings of them.
// A client that connects again learns from them how the round of its
// accepted posts ended while it was away.
constexpr size_t kMaxClosings = 64;
constexpr size_t kClosingBytes = 9;
Bytes encodeClosings(const std::vector<RoundClosing> &closings);
// The closings of a frame's payload; nothing when its length is no multiple
// of kClosingBytes or above kMaxClosings of them, an outcome is unknown, or
// the rounds do not increase.
std::optional<std::vector<RoundClosing>> decodeClosings(const Bytes &payload);
// Appends the two frames that follow a client's first WRITE or READ phase
// number: the session's parameters, then the closings.
void appendSessionOpening(Bytes &out, const SessionParameters &parameters, const std::vector<RoundClosing> &closings);
Bytes encodeSessionParameters(const SessionParameters &parameters);
// The parameters in the kSessionParametersBytes bytes at payload.
SessionParameters decodeSessionParameters(const uint8_t *payload);

// SHA-256 of a topic list: for each topic in order, its length (4 bytes,
// most significant first) and its bytes. The client seals it with its
// secret, so the follower can insist on one list for every client.
using TopicDigest = std::array<uint8_t, 32>;
TopicDigest topicListDigest(const std::vector<std::string> &topics);

// Numbers on the wire are unsigned and most significant byte first.
// Stores the n (at most 8) low bytes of value at out.
void storeBigEndian(uint8_t *out, uint64_t value, size_t n);
// The number held by the n (at most 8) bytes at in.
uint64_t loadBigEndian(const uint8_t *in, size_t n);
// Appends the n low bytes of value to out.
void appendBigEndian(Bytes &out, uint64_t value, size_t n);

std::array<uint8_t, kRoundBytes> roundAsBytes(uint64_t round);
std::array<uint8_t, kPhaseBytes> phaseAsBytes(uint32_t phase);

}  // namespace posting::common

#endif
