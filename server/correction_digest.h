// The correction digest of a write (PROTOCOL.md, WRITE step 4): SHA-256 of
// every byte of a key after its root seed and control bit (the correction
// words, which both keys of a genuine pair share), then the client's
// 16-byte row-tag correction.
#ifndef TOOLS_CORRECTION_DIGEST_H
#define TOOLS_CORRECTION_DIGEST_H

#include <cstddef>
#include <cstdint>

#include "table_share.h"

namespace posting::server {

// keyLen is at least DPF_KEY_BYTES(0, 0) (a key checkDPFKey accepted).
// Throws std::runtime_error when SHA-256 fails.
TableShare::Digest correctionDigest(const uint8_t *key, size_t keyLen, const uint8_t *correction);

}  // namespace posting::server

#endif
