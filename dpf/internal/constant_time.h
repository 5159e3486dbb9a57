// Constant-time helpers for code that handles the client's secrets (its row,
// the seeds on the row's path, the proof masks): masks instead of branches,
// a barrier that keeps the optimiser from turning a mask back into a branch
// or a conditional move, and the one sanctioned way to branch on a value
// derived from a secret when the outcome is safe to reveal.
#ifndef DPF_INTERNAL_CONSTANT_TIME_H
#define DPF_INTERNAL_CONSTANT_TIME_H

#include "dpf.h"

extern "C" {
// Returns value unchanged: marks a secret-derived value whose disclosure is
// harmless (whether a rejection-sampling candidate was rejected). It is a
// call into its own file, so the optimiser cannot see through it and the
// constant-time test can wrap it under memcheck to mark the result defined;
// any other branch on a secret-derived value is an error there.
uint64_t dpfDeclassify(uint64_t value);
}

namespace dpf {

// v, opaque to the optimiser.
inline uint64_t valueBarrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// All ones when a < b (unsigned), zero otherwise: the borrow out of a - b,
// formed with bit operations only.
inline uint128_t constantTimeLessMask(uint128_t a, uint128_t b) {
  const uint128_t borrow = ((~a & b) | (~(a ^ b) & (a - b))) >> 127;
  return (uint128_t)0 - valueBarrier((uint64_t)borrow);
}

// 1 when v is zero, 0 otherwise.
inline uint64_t constantTimeIsZero(uint32_t v) {
  return valueBarrier((uint64_t)((~v & (v - 1)) >> 31));
}

}  // namespace dpf

#endif
