// Exact row sums. The hot loops keep their accumulators in registers; only
// residue() reduces, with multModP, which is exact for every operand
// (multModP(x, 1) = x mod P).
//
// Products: the scalar path takes each 256-bit product as four 64-by-64-bit
// products into three independent 128-bit sums with carry counts (the
// dependency chains stay one add long). The IFMA path splits rows and
// weights into 52-bit limbs (52 + 52 + 24 bits) and accumulates the low and
// high 52 bits of every limb product into six column vectors, eight rows
// per instruction; a lane takes values below 2^52, so it holds 4096 of them
// and the columns are emptied into 128-bit sums well before that. On the
// same tier the plain row sum adds limbs the same way, and the fold does
// addModP's steps on eight rows at once, low and high words in separate
// vectors. On the 256-bit AES tier (AVX2, no IFMA) the plain row sum and the
// fold do the same on four rows at once; the products stay scalar.
#include <atomic>
#include <cstdint>

#include "internal/aesni.h"
#include "internal/block.h"
#include "internal/field.h"
#include "internal/row_sums.h"

namespace dpf {
namespace {

constexpr int kColumns = 6;
constexpr int kLimbBits = 52;

std::atomic<bool> ifmaSwitchedOff{false};

// lo + 2^128 * hi (mod P), for any lo and hi below 2^128: 2^128 = 159.
inline uint128_t foldWord(uint128_t lo, uint128_t hi) {
  return addModP(multModP(lo, 1), multModP(hi, 159));
}

bool ifmaAvailable();
// Each adds or folds whole groups of 8 rows and returns how many rows.
int ifmaAdd(const uint8_t *rows, const uint128_t *weights, int num, uint128_t *columns);
int wideRowSum(const uint8_t *rows, int num, uint128_t *limbSums, bool *sawP);
int wideFold(uint8_t *v, const uint8_t *upper, int num);
// The same on AVX2, whole groups of 4 rows.
int avx2RowSum(const uint8_t *rows, int num, uint128_t *limbSums, bool *sawP);
int avx2Fold(uint8_t *v, const uint8_t *upper, int num);

// Whether the sums without products run on AVX2: on the 256-bit AES tier and
// above, when IFMA is off (a CPU with vector AES on 256-bit registers has
// AVX2).
bool avx2SumsEnabled();

// Horner's rule in 2^52: the sum modulo P of count columns worth 2^(52k).
uint128_t columnResidue(const uint128_t *columns, int count) {
  uint128_t sum = 0;
  for (int k = count - 1; k >= 0; k--)
    sum = addModP(multModP(sum, (uint128_t)1 << kLimbBits), multModP(columns[k], 1));
  return sum;
}

}  // namespace
}  // namespace dpf

#if defined(__x86_64__)

#include <immintrin.h>

#define DPF_IFMA __attribute__((target("avx512f,avx512ifma")))

namespace dpf {
namespace {

// Column lanes take at most 5 values per group of 8 rows (column 2), so
// 512 groups keep each lane below 2^64.
constexpr int kFlushRows = 4096;

bool ifmaAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
  return available;
}

// Shifts of all eight lanes (the masked forms: the plain ones read an
// undefined register in GCC's header and draw a warning).
DPF_IFMA inline __m512i shiftRight(__m512i v, unsigned n) {
  return _mm512_maskz_srli_epi64(0xff, v, n);
}
DPF_IFMA inline __m512i shiftLeft(__m512i v, unsigned n) {
  return _mm512_maskz_slli_epi64(0xff, v, n);
}

// The low and the high words of eight consecutive 16-byte blocks, one
// block per lane, and back.
DPF_IFMA inline void loadWords(const void *blocks, __m512i *low, __m512i *high) {
  const __m512i first = _mm512_loadu_si512(blocks);
  const __m512i second = _mm512_loadu_si512((const uint8_t *)blocks + 64);
  *low = _mm512_permutex2var_epi64(first, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), second);
  *high = _mm512_permutex2var_epi64(first, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), second);
}

DPF_IFMA inline void storeWords(void *blocks, __m512i low, __m512i high) {
  _mm512_storeu_si512(
      blocks, _mm512_permutex2var_epi64(low, _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0), high));
  _mm512_storeu_si512(
      (uint8_t *)blocks + 64,
      _mm512_permutex2var_epi64(low, _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4), high));
}

// The three 52-bit limbs of eight blocks' words.
DPF_IFMA inline void splitLimbs(__m512i low, __m512i high, __m512i limb[3]) {
  const __m512i mask = _mm512_set1_epi64((1LL << kLimbBits) - 1);
  limb[0] = _mm512_and_si512(low, mask);
  limb[1] = _mm512_and_si512(
      _mm512_or_si512(shiftRight(low, kLimbBits), shiftLeft(high, 64 - kLimbBits)), mask);
  limb[2] = shiftRight(high, 2 * kLimbBits - 64);
}

DPF_IFMA inline void loadLimbs(const void *blocks, __m512i limb[3]) {
  __m512i low, high;
  loadWords(blocks, &low, &high);
  splitLimbs(low, high, limb);
}

// Lanes holding a 128-bit value (low, high) of P or more.
DPF_IFMA inline __mmask8 atLeastP(__m512i low, __m512i high) {
  return _mm512_cmpeq_epi64_mask(high, _mm512_set1_epi64(-1)) &
         _mm512_cmpge_epu64_mask(low, _mm512_set1_epi64((long long)(uint64_t)kP));
}

// Adds the eight 64-bit lanes of each of count vectors to its 128-bit sum.
DPF_IFMA inline void flushLanes(const __m512i *lanes, int count, uint128_t *sums) {
  for (int k = 0; k < count; k++) {
    alignas(64) uint64_t words[8];
    _mm512_store_si512(words, lanes[k]);
    for (uint64_t word : words) sums[k] += word;
  }
}

DPF_IFMA int ifmaAdd(const uint8_t *rows, const uint128_t *weights, int num, uint128_t *columns) {
  const int whole = num & ~7;
  for (int start = 0, end; start < whole; start = end) {
    end = whole - start < kFlushRows ? whole : start + kFlushRows;
    __m512i c[kColumns];
    for (int k = 0; k < kColumns; k++) c[k] = _mm512_setzero_si512();
    for (int i = start; i < end; i += 8) {
      __m512i a[3], b[3];
      loadLimbs(rows + 16 * (size_t)i, a);
      loadLimbs(weights + i, b);
      // Limb product a_p * b_q: low 52 bits to column p + q, high to p + q + 1
      // (a_2 * b_2 < 2^48 has no high part).
#pragma GCC unroll 3
      for (int p = 0; p < 3; p++) {
#pragma GCC unroll 3
        for (int q = 0; q < 3; q++) {
          c[p + q] = _mm512_madd52lo_epu64(c[p + q], a[p], b[q]);
          if (p + q < 4) c[p + q + 1] = _mm512_madd52hi_epu64(c[p + q + 1], a[p], b[q]);
        }
      }
    }
    flushLanes(c, kColumns, columns);
  }
  return whole;
}

DPF_IFMA int wideRowSum(const uint8_t *rows, int num, uint128_t *limbSums, bool *sawP) {
  const int whole = num & ~7;
  __mmask8 above = 0;
  for (int start = 0, end; start < whole; start = end) {
    end = whole - start < kFlushRows ? whole : start + kFlushRows;
    __m512i sums[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (int i = start; i < end; i += 8) {
      __m512i low, high, limb[3];
      loadWords(rows + 16 * (size_t)i, &low, &high);
      above |= atLeastP(low, high);
      splitLimbs(low, high, limb);
      for (int k = 0; k < 3; k++) sums[k] = _mm512_add_epi64(sums[k], limb[k]);
    }
    flushLanes(sums, 3, limbSums);
  }
  if (above) *sawP = true;
  return whole;
}

// addModP(in1, in2) on eight lanes: out = in1 + in2 (mod 2^128), and
// out + 159 where out > P or out + 159 < in1.
DPF_IFMA int wideFold(uint8_t *v, const uint8_t *upper, int num) {
  const __m512i one = _mm512_set1_epi64(1), k159 = _mm512_set1_epi64(159);
  const __m512i allOnes = _mm512_set1_epi64(-1);
  const __m512i pLow = _mm512_set1_epi64((long long)(uint64_t)kP);
  const int whole = num & ~7;
  for (int i = 0; i < whole; i += 8) {
    __m512i aLow, aHigh, bLow, bHigh;
    loadWords(v + 16 * (size_t)i, &aLow, &aHigh);
    loadWords(upper + 16 * (size_t)i, &bLow, &bHigh);
    const __m512i outLow = _mm512_add_epi64(aLow, bLow);
    __m512i outHigh = _mm512_add_epi64(aHigh, bHigh);
    outHigh = _mm512_mask_add_epi64(outHigh, _mm512_cmplt_epu64_mask(outLow, aLow), outHigh, one);
    const __m512i corrLow = _mm512_add_epi64(outLow, k159);
    const __m512i corrHigh =
        _mm512_mask_add_epi64(outHigh, _mm512_cmplt_epu64_mask(corrLow, k159), outHigh, one);
    const __mmask8 aboveP =
        _mm512_cmpeq_epi64_mask(outHigh, allOnes) & _mm512_cmpgt_epu64_mask(outLow, pLow);
    const __mmask8 belowIn1 =
        _mm512_cmplt_epu64_mask(corrHigh, aHigh) |
        (_mm512_cmpeq_epi64_mask(corrHigh, aHigh) & _mm512_cmplt_epu64_mask(corrLow, aLow));
    const __mmask8 correct = aboveP | belowIn1;
    storeWords(v + 16 * (size_t)i, _mm512_mask_blend_epi64(correct, outLow, corrLow),
               _mm512_mask_blend_epi64(correct, outHigh, corrHigh));
  }
  return whole;
}

#define DPF_AVX2 __attribute__((target("avx2")))

// The low words of four consecutive blocks, and their high words, in the
// same lane order; storeWords256 puts them back.
DPF_AVX2 inline void loadWords256(const void *blocks, __m256i *low, __m256i *high) {
  const __m256i first = _mm256_loadu_si256((const __m256i *)blocks);
  const __m256i second = _mm256_loadu_si256((const __m256i *)((const uint8_t *)blocks + 32));
  *low = _mm256_unpacklo_epi64(first, second);
  *high = _mm256_unpackhi_epi64(first, second);
}

DPF_AVX2 inline void storeWords256(void *blocks, __m256i low, __m256i high) {
  _mm256_storeu_si256((__m256i *)blocks, _mm256_unpacklo_epi64(low, high));
  _mm256_storeu_si256((__m256i *)((uint8_t *)blocks + 32), _mm256_unpackhi_epi64(low, high));
}

// Unsigned 64-bit a < b, lane by lane (all ones where true).
DPF_AVX2 inline __m256i lessThan(__m256i a, __m256i b) {
  const __m256i sign = _mm256_set1_epi64x(INT64_MIN);
  return _mm256_cmpgt_epi64(_mm256_xor_si256(b, sign), _mm256_xor_si256(a, sign));
}

DPF_AVX2 int avx2RowSum(const uint8_t *rows, int num, uint128_t *limbSums, bool *sawP) {
  const int whole = num & ~3;
  const __m256i mask = _mm256_set1_epi64x((1LL << kLimbBits) - 1), allOnes = _mm256_set1_epi64x(-1);
  const __m256i pLow = _mm256_set1_epi64x((long long)(uint64_t)kP);
  __m256i above = _mm256_setzero_si256();
  for (int start = 0, end; start < whole; start = end) {
    end = whole - start < kFlushRows ? whole : start + kFlushRows;
    __m256i sums[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int i = start; i < end; i += 4) {
      __m256i low, high;
      loadWords256(rows + 16 * (size_t)i, &low, &high);
      // At least P: the high word all ones and the low one not below P's.
      above = _mm256_or_si256(above, _mm256_andnot_si256(lessThan(low, pLow), _mm256_cmpeq_epi64(high, allOnes)));
      const __m256i limbs[3] = {
          _mm256_and_si256(low, mask),
          _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(low, kLimbBits), _mm256_slli_epi64(high, 64 - kLimbBits)),
                           mask),
          _mm256_srli_epi64(high, 2 * kLimbBits - 64)};
      for (int k = 0; k < 3; k++) sums[k] = _mm256_add_epi64(sums[k], limbs[k]);
    }
    for (int k = 0; k < 3; k++) {
      alignas(32) uint64_t words[4];
      _mm256_store_si256((__m256i *)words, sums[k]);
      for (uint64_t word : words) limbSums[k] += word;
    }
  }
  if (!_mm256_testz_si256(above, above)) *sawP = true;
  return whole;
}

// addModP(in1, in2) on four lanes, as wideFold does it.
DPF_AVX2 int avx2Fold(uint8_t *v, const uint8_t *upper, int num) {
  const __m256i k159 = _mm256_set1_epi64x(159), allOnes = _mm256_set1_epi64x(-1);
  const __m256i pLow = _mm256_set1_epi64x((long long)(uint64_t)kP);
  const int whole = num & ~3;
  for (int i = 0; i < whole; i += 4) {
    __m256i aLow, aHigh, bLow, bHigh;
    loadWords256(v + 16 * (size_t)i, &aLow, &aHigh);
    loadWords256(upper + 16 * (size_t)i, &bLow, &bHigh);
    // A carry mask is all ones, so subtracting it adds the carry.
    const __m256i outLow = _mm256_add_epi64(aLow, bLow);
    const __m256i outHigh = _mm256_sub_epi64(_mm256_add_epi64(aHigh, bHigh), lessThan(outLow, aLow));
    const __m256i corrLow = _mm256_add_epi64(outLow, k159);
    const __m256i corrHigh = _mm256_sub_epi64(outHigh, lessThan(corrLow, k159));
    const __m256i aboveP = _mm256_and_si256(_mm256_cmpeq_epi64(outHigh, allOnes), lessThan(pLow, outLow));
    const __m256i belowIn1 = _mm256_or_si256(
        lessThan(corrHigh, aHigh), _mm256_and_si256(_mm256_cmpeq_epi64(corrHigh, aHigh), lessThan(corrLow, aLow)));
    const __m256i correct = _mm256_or_si256(aboveP, belowIn1);
    storeWords256(v + 16 * (size_t)i, _mm256_blendv_epi8(outLow, corrLow, correct),
                  _mm256_blendv_epi8(outHigh, corrHigh, correct));
  }
  return whole;
}

bool avx2SumsEnabled() { return !ifmaEnabled() && aesTier() != AesTier::aesni && aesniEnabled(); }

}  // namespace
}  // namespace dpf

#else  // no IFMA or AVX2 on this architecture.

namespace dpf {
namespace {
bool ifmaAvailable() { return false; }
int ifmaAdd(const uint8_t *, const uint128_t *, int, uint128_t *) { return 0; }
int wideRowSum(const uint8_t *, int, uint128_t *, bool *) { return 0; }
int wideFold(uint8_t *, const uint8_t *, int) { return 0; }
int avx2RowSum(const uint8_t *, int, uint128_t *, bool *) { return 0; }
int avx2Fold(uint8_t *, const uint8_t *, int) { return 0; }
bool avx2SumsEnabled() { return false; }
}  // namespace
}  // namespace dpf

#endif

namespace dpf {

bool ifmaEnabled() { return ifmaAvailable() && !ifmaSwitchedOff.load(std::memory_order_relaxed); }
void setIfmaEnabled(bool enabled) { ifmaSwitchedOff.store(!enabled, std::memory_order_relaxed); }

void ProductSum::add(const uint8_t *rows, const uint128_t *weights, int num) {
  const int done = ifmaEnabled() ? ifmaAdd(rows, weights, num, columns_) : 0;
  words_.add(rows + 16 * (size_t)done, weights + done, num - done);
}

WordProducts *ProductSum::wordProductsForKernels() { return ifmaEnabled() ? nullptr : &words_; }

uint128_t ProductSum::residue() const {
  // lowLow + 2^64 * cross + 2^128 * highHigh, each with its carries.
  const uint128_t twoTo64 = (uint128_t)1 << 64;
  uint128_t sum = addModP(foldWord(words_.lowLow.sum(), words_.lowLow.carries()),
                          multModP(foldWord(words_.cross.sum(), words_.cross.carries()), twoTo64));
  sum = addModP(sum, multModP(foldWord(words_.highHigh.sum(), words_.highHigh.carries()), 159));
  return addModP(sum, columnResidue(columns_, kColumns));
}

void RowSum::add(const uint8_t *rows, int num) {
  const int done = ifmaEnabled()       ? wideRowSum(rows, num, limbSums_, &sawP_)
                   : avx2SumsEnabled() ? avx2RowSum(rows, num, limbSums_, &sawP_)
                                       : 0;
  rows += 16 * (size_t)done;
  num -= done;
  uint128_t low = low_;
  uint64_t carries = carries_;
  bool sawP = sawP_;
  for (int i = 0; i < num; i++) {
    const uint128_t v = loadBlock(rows + 16 * (size_t)i);
    low += v;
    carries += low < v;
    sawP |= v >= kP;
  }
  low_ = low;
  carries_ = carries;
  sawP_ = sawP;
}

uint128_t RowSum::residue() const {
  return addModP(foldWord(low_, carries_), columnResidue(limbSums_, 3));
}

uint128_t extendRowSum(uint128_t acc, const RowSum &sum, const uint8_t *rows, int64_t num) {
  if (num <= 0) return acc;
  if (sum.allBelowP()) return addModP(acc, sum.residue());
  for (int64_t i = 0; i < num; i++) acc = addModPInline(acc, loadBlock(rows + 16 * i));
  return acc;
}

void addRowsInPlace(uint8_t *v, const uint8_t *upper, int num) {
  const int done = ifmaEnabled() ? wideFold(v, upper, num) : avx2SumsEnabled() ? avx2Fold(v, upper, num) : 0;
  for (int k = done; k < num; k++)
    storeBlock(v + 16 * (size_t)k,
               addModPInline(loadBlock(v + 16 * (size_t)k), loadBlock(upper + 16 * (size_t)k)));
}

}  // namespace dpf
