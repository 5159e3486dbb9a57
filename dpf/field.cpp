// 128-bit blocks: lowest-bit helpers, index bits, arithmetic modulo
// P = 2^128 - 159 and the bit-by-bit print.
//
// Reduction rests on 2^128 = 159 (mod P). addModP and subModP follow the
// system's definition step by step, including its results for operands of P
// or more, which peers reproduce. multModP forms the full 256-bit product and
// folds the high half in with the factor 159; it returns the exact residue
// for all operands, as the definition requires. subModP and multModP take
// the client's secrets (the proof shares), so their corrections are masks
// that the compiler cannot turn into branches or conditional moves.
#include <cstdio>

#include "internal/constant_time.h"
#include "internal/field.h"

using dpf::kP;

extern "C" {

uint128_t dpf_reverse_lsb(uint128_t input) { return input ^ 1; }

uint128_t dpf_lsb(uint128_t input) { return input & 1; }

uint128_t dpf_set_lsb_zero(uint128_t input) {
  return dpf_lsb(input) ? dpf_reverse_lsb(input) : input;
}

int getbit(uint128_t x, int n, int b) { return dpf::indexBit(x, n, b); }

uint128_t addModP(uint128_t in1, uint128_t in2) { return dpf::addModPInline(in1, in2); }

uint128_t subModP(uint128_t in1, uint128_t in2) {
  return in1 - in2 + (dpf::constantTimeLessMask(in1, in2) & kP);
}

uint128_t multModP(uint128_t in1, uint128_t in2) {
  const uint64_t a0 = (uint64_t)in1, a1 = (uint64_t)(in1 >> 64);
  const uint64_t b0 = (uint64_t)in2, b1 = (uint64_t)(in2 >> 64);
  const uint128_t p00 = (uint128_t)a0 * b0, p01 = (uint128_t)a0 * b1;
  const uint128_t p10 = (uint128_t)a1 * b0, p11 = (uint128_t)a1 * b1;

  // 256-bit product high:low.
  const uint128_t mid = p01 + p10;
  const uint128_t midCarry = mid < p01;  // worth 2^192
  const uint128_t low = p00 + (mid << 64);
  const uint128_t lowCarry = low < p00;
  const uint128_t high = p11 + (mid >> 64) + lowCarry + (midCarry << 64);

  // low + 159 * high, with 159 * high = t1 * 2^64 + t0.
  const uint128_t t0 = (uint128_t)(uint64_t)high * 159;
  const uint128_t t1 = (uint128_t)(uint64_t)(high >> 64) * 159;
  uint128_t sum = low + t0;
  uint128_t wraps = sum < t0;
  const uint128_t t1Low = t1 << 64;
  sum += t1Low;
  wraps += sum < t1Low;
  wraps += t1 >> 64;  // below 2^8 + 2

  // Each 2^128 lost is worth 159; a second wrap leaves a value below 2^16.
  const uint128_t extra = wraps * 159;
  sum += extra;
  sum += dpf::constantTimeLessMask(sum, extra) & 159;
  return sum - (~dpf::constantTimeLessMask(sum, kP) & kP);
}

void _output_bit_to_bit(uint128_t input) {
  for (int i = 0; i < 64; i++) putchar(((input >> i) & 1) ? '1' : '0');
}

void print_block(uint128_t input) {
  _output_bit_to_bit((uint64_t)input);
  _output_bit_to_bit(input >> 64);
  putchar('\n');
}

}  // extern "C"
