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

#include "dpf.h"

namespace dpf {

// Sum of rows[i] * weights[i] over 128-bit integers, exact for up to 2^62
// terms. Rows are 16-byte blocks read in place. On AVX-512 IFMA whole groups
// of 8 rows go through 52-bit limbs, eight rows per instruction; the rest
// through 64-bit products. Both kinds of partial sum are exact, so which
// rows took which path does not change residue().
class ProductSum {
 public:
  void add(const uint8_t *rows, const uint128_t *weights, int num);
  // The sum modulo P, in [0, P).
  uint128_t residue() const;

 private:
  // 64-bit products: low*low, high*high and the two cross products, each
  // with its count of 2^128 carries.
  uint128_t lowLow_ = 0, highHigh_ = 0, cross_ = 0;
  uint64_t lowLowCarries_ = 0, highHighCarries_ = 0, crossCarries_ = 0;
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
