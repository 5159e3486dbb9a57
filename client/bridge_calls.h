// The library's client bridge (prepQuery, prepAudit, prepRowTag) works on
// the process-wide `ctx` and `position`. Each call here holds one
// process-wide lock around its bridge calls, so that clients on several
// threads of one process (posting_load) each make the keys and proofs of
// their own row; a client keeps its row and restores it into `position`
// before its proofs are made.
#ifndef CLIENT_BRIDGE_CALLS_H
#define CLIENT_BRIDGE_CALLS_H

#include <cstddef>
#include <cstdint>

#include "dpf/dpf.h"

namespace posting::client {

// A key pair from prepQuery, the row it writes to; keyA and keyB are NULL
// (size 0) when none could be made. The caller wipes and frees the keys.
struct MadeKeys {
  uint8_t *keyA = nullptr;
  uint8_t *keyB = nullptr;
  int size = 0;
  size_t row = 0;
};
MadeKeys makeWriteKeys(int rows, const uint8_t *data, int dataLen);

// prepAudit and prepRowTag for the keys of row under the 16-byte seed:
// proof shares A and B into proofA and proofB, and the row-tag correction
// after proof share A. Returns prepRowTag's result. `position` is 0 again
// when it returns.
int makeWriteProofs(uint128_t row, const uint8_t *seed, uint8_t *proofA, uint8_t *proofB, const uint8_t *keyA,
                    const uint8_t *keyB);

}  // namespace posting::client

#endif
