// Sealing what the client sends a follower through the leader: AES-256-GCM
// under the follower's shared secret. The nonce is never sent: both ends
// count the messages of each direction, and the nonce is
//   direction (1 byte) || 3 zero bytes || message counter (8 bytes, MSB first)
// The associated data binds the message to its place in the protocol:
//   roundAsBytes (8) || subPhase (4, MSB first) || direction (1) || follower (4, MSB first)
// A sealed message is the ciphertext followed by the 16-byte tag, so a
// leader that relays it can neither read it nor change, replay, reorder or
// move it to another round, sub-phase or follower without the open failing.
#ifndef CLIENT_SEALING_H
#define CLIENT_SEALING_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace posting::common {

constexpr uint8_t kClientToServer = 0x01;
constexpr uint8_t kServerToClient = 0x02;  // reserved: nothing travels this way yet
constexpr size_t kNonceBytes = 12;
constexpr size_t kAssociatedBytes = kRoundBytes + 4 + 1 + 4;

// Where a sealed message belongs.
struct SealPlace {
  uint64_t round = 0;
  uint32_t subPhase = 0;
};

using Nonce = std::array<uint8_t, kNonceBytes>;
using AssociatedData = std::array<uint8_t, kAssociatedBytes>;

Nonce sealNonce(uint8_t direction, uint64_t counter);
AssociatedData sealAssociatedData(SealPlace place, uint8_t direction, uint32_t follower);

// One direction of the sealed channel between a client and one follower. Each
// end keeps its own instance; message k of the direction uses counter k
// (from 0), and every seal or open, successful or not, uses up one counter
// value, so the two ends stay in step whatever the outcome. The secret is
// wiped when the channel is destroyed. Not thread-safe.
class SealedChannel {
 public:
  SealedChannel(const SharedSecret &secret, uint32_t follower, uint8_t direction);
  ~SealedChannel();
  SealedChannel(const SealedChannel &) = delete;
  SealedChannel &operator=(const SealedChannel &) = delete;

  // The n bytes at plaintext, sealed: n + kSealOverheadBytes bytes. Throws
  // std::runtime_error when the cipher fails.
  Bytes seal(SealPlace place, const uint8_t *plaintext, size_t n);
  // Opens the n bytes at sealed into plaintext. False (plaintext then empty)
  // when they are shorter than a tag or were not sealed for this place and
  // counter under this secret.
  bool open(SealPlace place, const uint8_t *sealed, size_t n, Bytes &plaintext);

 private:
  SharedSecret secret_;
  uint32_t follower_;
  uint8_t direction_;
  uint64_t counter_ = 0;
};

}  // namespace posting::common

#endif
