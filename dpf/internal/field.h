// Addition modulo P = 2^128 - 159 as an inline function, for loops that add
// per element; the public addModP is this function.
#ifndef DPF_INTERNAL_FIELD_H
#define DPF_INTERNAL_FIELD_H

#include "internal/block.h"

namespace dpf {

// addModP's steps exactly, including its results for operands of P or more,
// which peers reproduce.
// Branch-free: on random operands the overflow test is a coin toss.
inline uint128_t addModPInline(uint128_t in1, uint128_t in2) {
  const uint128_t out = in1 + in2;
  // A sum above P, or one that overflowed 128 bits (then out + 159 is the
  // true sum minus P), or a sum equal to P with in1 != 0.
  const uint64_t correct = (out > kP) | (out + 159 < in1);
  return out + ((0 - correct) & 159);
}

}  // namespace dpf

#endif
