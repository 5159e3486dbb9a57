// Loading and storing blocks in their 16-byte form (low 64-bit word first,
// each word little-endian), which on the little-endian hosts we build for is
// the in-memory form of uint128_t.
#ifndef DPF_INTERNAL_BLOCK_H
#define DPF_INTERNAL_BLOCK_H

#include <cstring>

#include "dpf.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the 16-byte block form is the host's form only on little-endian hosts");

namespace dpf {

constexpr uint128_t kP = ~(uint128_t)0 - 158;  // 2^128 - 159

inline uint128_t loadBlock(const uint8_t *in) {
  uint128_t v;
  std::memcpy(&v, in, sizeof v);
  return v;
}

inline void storeBlock(uint8_t *out, uint128_t v) { std::memcpy(out, &v, sizeof v); }

inline uint128_t makeBlock(uint64_t high, uint64_t low) {
  return ((uint128_t)high << 64) | low;
}

// Bit n - b of x: the DPF's index bit at level b of an n-level tree.
inline int indexBit(uint128_t x, int n, int b) { return (int)((x >> (n - b)) & 1); }

}  // namespace dpf

#endif
