// Sums modulo P over many rows, held as exact integers and reduced once: the
// servers' sketch and half sums give what addModP row by row gives, with no
// reduction per row.
//
// Why this is exact: multModP returns the exact residue of every product,
// and addModP is exact on operands below P, so a row-by-row sum of products
// is the residue of their integer sum, whatever the order or grouping. The
// plain row sum is exact only while every row is below P (addModP is no
// field addition on larger operands), so RowSum notes a larger row and the
// caller redoes that stretch row by row.
#ifndef DPF_INTERNAL_ROW_SUMS_H
#define DPF_INTERNAL_ROW_SUMS_H

#include <cstring>

#include "dpf.h"

namespace dpf {

// (hi, lo) += v, the carry out added to top: on x86 one add and two adds
// with carry, written out (the compiler keeps such sums in memory).
inline void addCarrying(uint64_t &lo, uint64_t &hi, uint64_t &top, uint128_t v) {
#if defined(__x86_64__)
  __asm__("addq %[vLow], %[lo]\n\tadcq %[vHigh], %[hi]\n\tadcq $0, %[top]"
          : [lo] "+r"(lo), [hi] "+r"(hi), [top] "+r"(top)
          : [vLow] "r"((uint64_t)v), [vHigh] "r"((uint64_t)(v >> 64))
          : "cc");
#else
  const uint128_t sum = ((uint128_t)hi << 64 | lo) + v;
  top += sum < v;
  lo = (uint64_t)sum;
  hi = (uint64_t)(sum >> 64);
#endif
}

// A 128-bit sum and its count of 2^128 carries: low word, high word, carries.
struct CarriedSum {
  uint64_t words[3] = {0, 0, 0};
  void add(uint128_t v) { addCarrying(words[0], words[1], words[2], v); }
  uint128_t sum() const { return (uint128_t)words[1] << 64 | words[0]; }
  uint64_t carries() const { return words[2]; }
};

// Sum of rows[i] * weights[i] in 64-bit products: low*low, high*high and
// the two cross products, each in its own carried sum (the dependency
// chains stay one add long). Inline and kept in plain words, so that the
// AES kernels can hold it in registers and run it between their rounds
// (scalar multiplies use other ports than the vector AES units).
struct WordProducts {
  CarriedSum lowLow, highHigh, cross;

  void addRow(const uint8_t *row, const uint128_t &weight) {
    uint64_t v[2];
    std::memcpy(v, row, 16);
    const uint64_t w0 = (uint64_t)weight, w1 = (uint64_t)(weight >> 64);
    lowLow.add((uint128_t)v[0] * w0);
    highHigh.add((uint128_t)v[1] * w1);
    cross.add((uint128_t)v[0] * w1);
    cross.add((uint128_t)v[1] * w0);
  }
  void add(const uint8_t *rows, const uint128_t *weights, int num) {
    for (int i = 0; i < num; i++) addRow(rows + 16 * (size_t)i, weights[i]);
  }
};

// Sum of rows[i] * weights[i] over 128-bit integers, exact for up to 2^62
// terms. Rows are 16-byte blocks read in place. On AVX-512 IFMA whole groups
// of 8 rows go through 52-bit limbs, eight rows per instruction; the rest
// through 64-bit products. Both kinds of partial sum are exact, so which
// rows took which path, or who added them, does not change residue().
class ProductSum {
 public:
  void add(const uint8_t *rows, const uint128_t *weights, int num);
  // Where a kernel may add 64-bit products itself, when IFMA does not take
  // the products (they are faster there); null otherwise.
  WordProducts *wordProductsForKernels();
  // The sum modulo P, in [0, P).
  uint128_t residue() const;

 private:
  WordProducts words_;
  // Limb products: column k is worth 2^(52k).
  uint128_t columns_[6] = {};
};

// Whether the sums and the fold use their AVX-512 tier (IFMA for the
// products): when the CPU has it, unless switched off (for tests and
// benchmarks; flip only while no sum runs). Without it the plain row sum
// and the fold run on AVX2 when the AES kernels are on a vector tier.
bool ifmaEnabled();
void setIfmaEnabled(bool enabled);

// Sum of rows as an exact integer, and whether every row is below P.
class RowSum {
 public:
  void add(const uint8_t *rows, int num);
  bool allBelowP() const { return !sawP_; }
  // The sum modulo P, in [0, P); addModP's row-by-row result only when
  // allBelowP().
  uint128_t residue() const;

 private:
  uint128_t low_ = 0;
  uint64_t carries_ = 0;        // each worth 2^128
  uint128_t limbSums_[3] = {};  // rows taken in 52-bit limbs, worth 2^(52k)
  bool sawP_ = false;
};

// What addModP row by row from acc (in [0, P]) over the num rows at rows
// gives, where sum holds exactly those rows: one addModP when they are all
// below P (also for acc = P, the one value above P that the chain reaches),
// the chain itself otherwise.
uint128_t extendRowSum(uint128_t acc, const RowSum &sum, const uint8_t *rows, int64_t num);

// v[k] = addModP(v[k], upper[k]) for k < num, 16-byte blocks in place.
void addRowsInPlace(uint8_t *v, const uint8_t *upper, int num);

}  // namespace dpf

#endif
