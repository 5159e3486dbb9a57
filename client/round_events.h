// What a program that runs many clients in one process (posting_load)
// learns of each one's rounds, and where it may hold one back. Every hook
// of RoundEvents itself does nothing; the client program uses only that.
// Hooks are called on the client's own rounds thread and learn nothing
// secret (no row, no key, no post).
#ifndef CLIENT_ROUND_EVENTS_H
#define CLIENT_ROUND_EVENTS_H

#include <cstddef>
#include <cstdint>

namespace posting::client {

class RoundEvents {
 public:
  virtual ~RoundEvents() = default;
  // A WRITE or READ of round begins: its round frame has been read; in a
  // READ, the table is read once the hook returns.
  virtual void phaseBegun(uint32_t /*phase*/, uint64_t /*round*/) {}
  // The write's proofs went out; its verdict (common::kAccepted,
  // kRejected, kLeftOut) came.
  virtual void proofsSent(uint64_t /*round*/) {}
  virtual void verdictCame(uint64_t /*round*/, uint8_t /*verdict*/) {}
  // The table of round was read and checked: of the client's accepted
  // writes in it (a cover write counts), back came as written.
  virtual void tableTaken(uint64_t /*round*/, size_t /*back*/, size_t /*accepted*/) {}
};

}  // namespace posting::client

#endif
