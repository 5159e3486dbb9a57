// RowPrf's kernels. Count c's block is in = base ^ c with base = seed ^
// (layer << 32), so a run's inputs differ only in their low 32 bits and are
// made from a counter register. The feed-forward AES(in) ^ in folds into
// the last round: aesenclast(x, k10 ^ in) = AES(in) ^ in. Keeping the blocks
// out of memory matters: inputs stored and then read back as wider vectors
// stall on store forwarding.
//
// A first try is P or more only when its high word is all ones; the kernels
// flag such candidates as they go (one vector compare) and the exact check
// and redo run only for a flagged call.
#include <cstring>

#include "internal/aesni.h"
#include "internal/block.h"
#include "internal/prf_batch.h"
#include "internal/row_prf.h"

namespace dpf {
namespace {

// Pads of the EVP path are made 64 at a time on the stack.
constexpr int kEvpChunk = 64;

// The EVP path: values from prfBatch, pads XORed in afterwards.
template <bool kMask>
void evpRun(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int firstCount, int num,
            const uint128_t *rows, uint128_t *out) {
  if (!kMask) return prfBatch(ctx, seed, layer, firstCount, num, out);
  uint128_t pads[kEvpChunk];
  for (int done = 0, count; done < num; done += count) {
    count = num - done < kEvpChunk ? num - done : kEvpChunk;
    prfBatch(ctx, seed, layer, (int)((uint32_t)firstCount + (uint32_t)done), count, pads);
    for (int j = 0; j < count; j++) out[done + j] = rows[done + j] ^ pads[j];
  }
}

}  // namespace
}  // namespace dpf

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define DPF_ROW_AESNI __attribute__((target("aes,sse2")))
#define DPF_ROW_VAES __attribute__((target("aes,vaes,avx512f,avx512bw")))
#define DPF_ROW_VAES256 __attribute__((target("aes,vaes,avx2")))

namespace dpf {
namespace {

// kWidth blocks for counts first .. first + kWidth - 1. Returns whether a
// result's high word is all ones.
template <int kWidth, bool kMask>
DPF_ROW_AESNI inline bool narrowRun(const __m128i *rk, __m128i base, uint32_t first,
                                    const uint128_t *rows, uint128_t *out) {
  __m128i in[kWidth], b[kWidth];
#pragma GCC unroll 8
  for (int j = 0; j < kWidth; j++) {
    in[j] = _mm_xor_si128(base, _mm_cvtsi32_si128((int)(first + (uint32_t)j)));
    b[j] = _mm_xor_si128(in[j], _mm_load_si128(rk));
  }
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int j = 0; j < kWidth; j++) b[j] = _mm_aesenc_si128(b[j], _mm_load_si128(rk + r));
  }
  const __m128i ones = _mm_set1_epi32(-1);
  int highAllOnes = 0;
#pragma GCC unroll 8
  for (int j = 0; j < kWidth; j++) {
    __m128i v = _mm_aesenclast_si128(b[j], _mm_xor_si128(_mm_load_si128(rk + 10), in[j]));
    highAllOnes |= (_mm_movemask_epi8(_mm_cmpeq_epi32(v, ones)) & 0xff00) == 0xff00;
    if (kMask) v = _mm_xor_si128(v, _mm_loadu_si128((const __m128i *)(rows + j)));
    _mm_storeu_si128((__m128i *)(out + j), v);
  }
  return highAllOnes != 0;
}

template <bool kMask>
DPF_ROW_AESNI bool aesniRun(const AesRoundKeys &keys, uint128_t base, uint32_t first, int num,
                            const uint128_t *rows, uint128_t *out) {
  const __m128i *rk = (const __m128i *)keys.bytes;
  const __m128i b = _mm_loadu_si128((const __m128i *)&base);
  bool candidate = false;
  int i = 0;
  for (; num - i >= 8; i += 8)
    candidate |=
        narrowRun<8, kMask>(rk, b, first + (uint32_t)i, kMask ? rows + i : nullptr, out + i);
  for (; i < num; i++)
    candidate |=
        narrowRun<1, kMask>(rk, b, first + (uint32_t)i, kMask ? rows + i : nullptr, out + i);
  return candidate;
}

// Eight vectors of four blocks in flight hide the latency of a round.
constexpr int kWideVectors = 8;
constexpr int kWideGroup = 4 * kWideVectors;

DPF_ROW_VAES inline __m512i broadcastBlock(const void *block) {
  return _mm512_maskz_broadcast_i32x4((__mmask16)0xffff, _mm_loadu_si128((const __m128i *)block));
}

// Whole groups of 32 blocks; returns how many blocks it did and sets
// *candidate when a result's high word is all ones.
template <bool kMask>
DPF_ROW_VAES int vaesRun(const AesRoundKeys &keys, uint128_t base, uint32_t first, int num,
                         const uint128_t *rows, uint128_t *out, bool *candidate) {
  __m512i rk[11];
  for (int r = 0; r < 11; r++) rk[r] = broadcastBlock(keys.bytes[r]);
  const __m512i b = broadcastBlock(&base);
  // The count sits in the low 32 bits of each block: lanes 0..3 of a
  // vector take counts c .. c + 3.
  const __m512i laneOffsets = _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0);
  const __m512i step = _mm512_maskz_set1_epi32((__mmask16)0x1111, 4);
  const __m512i ones = _mm512_set1_epi32(-1);
  __mmask8 allOnesWords = 0;
  int i = 0;
  for (; num - i >= kWideGroup; i += kWideGroup) {
    __m512i counts = _mm512_add_epi32(
        _mm512_maskz_set1_epi32((__mmask16)0x1111, (int)(first + (uint32_t)i)), laneOffsets);
    __m512i in[kWideVectors], x[kWideVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kWideVectors; v++) {
      in[v] = _mm512_xor_si512(b, counts);
      x[v] = _mm512_xor_si512(in[v], rk[0]);
      counts = _mm512_add_epi32(counts, step);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kWideVectors; v++) x[v] = _mm512_aesenc_epi128(x[v], rk[r]);
    }
#pragma GCC unroll 8
    for (int v = 0; v < kWideVectors; v++) {
      __m512i value = _mm512_aesenclast_epi128(x[v], _mm512_xor_si512(rk[10], in[v]));
      allOnesWords |= _mm512_cmpeq_epi64_mask(value, ones);
      if (kMask) value = _mm512_xor_si512(value, _mm512_loadu_si512(rows + i + 4 * v));
      _mm512_storeu_si512(out + i + 4 * v, value);
    }
  }
  // Odd 64-bit lanes are the high words.
  if (allOnesWords & 0xaa) *candidate = true;
  return i;
}

// The 256-bit tier's form of vaesRun: whole groups of 16 blocks, two per vector.
template <bool kMask>
DPF_ROW_VAES256 int vaes256Run(const AesRoundKeys &keys, uint128_t base, uint32_t first, int num,
                               const uint128_t *rows, uint128_t *out, bool *candidate) {
  constexpr int kGroup = 2 * kWideVectors;
  __m256i rk[11];
  for (int r = 0; r < 11; r++) rk[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)keys.bytes[r]));
  const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)&base));
  // Lanes 0 and 1 of a vector take counts c and c + 1.
  const __m256i laneOffsets = _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0);
  const __m256i step = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i allOnesWords = _mm256_setzero_si256();
  int i = 0;
  for (; num - i >= kGroup; i += kGroup) {
    __m256i counts = _mm256_add_epi32(_mm256_set_epi32(0, 0, 0, (int)(first + (uint32_t)i), 0, 0, 0,
                                                       (int)(first + (uint32_t)i)),
                                      laneOffsets);
    __m256i in[kWideVectors], x[kWideVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kWideVectors; v++) {
      in[v] = _mm256_xor_si256(b, counts);
      x[v] = _mm256_xor_si256(in[v], rk[0]);
      counts = _mm256_add_epi32(counts, step);
    }
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kWideVectors; v++) x[v] = _mm256_aesenc_epi128(x[v], rk[r]);
    }
#pragma GCC unroll 8
    for (int v = 0; v < kWideVectors; v++) {
      __m256i value = _mm256_aesenclast_epi128(x[v], _mm256_xor_si256(rk[10], in[v]));
      allOnesWords = _mm256_or_si256(allOnesWords, _mm256_cmpeq_epi64(value, ones));
      if (kMask) value = _mm256_xor_si256(value, _mm256_loadu_si256((const __m256i *)(rows + i + 2 * v)));
      _mm256_storeu_si256((__m256i *)(out + i + 2 * v), value);
    }
  }
  // Odd 64-bit lanes are the high words.
  if (_mm256_movemask_pd(_mm256_castsi256_pd(allOnesWords)) & 0xa) *candidate = true;
  return i;
}

// The vector tier's leading groups.
template <bool kMask>
int vectorRun(const AesRoundKeys &keys, uint128_t base, uint32_t first, int num, const uint128_t *rows,
              uint128_t *out, bool *candidate) {
  switch (aesTier()) {
    case AesTier::vaes512:
      return vaesRun<kMask>(keys, base, first, num, rows, out, candidate);
    case AesTier::vaes256:
      return vaes256Run<kMask>(keys, base, first, num, rows, out, candidate);
    default:
      return 0;
  }
}

// The kernels' path; false (nothing done) when the cipher is on EVP.
template <bool kMask>
bool instructionRun(const PrgCipher &cipher, EVP_CIPHER_CTX *ctx, uint128_t seed, int layer,
                    int firstCount, int num, const uint128_t *rows, uint128_t *out) {
  const AesRoundKeys *keys = cipher.roundKeys();
  if (!keys) return false;
  const uint128_t base = seed ^ ((uint128_t)(uint32_t)layer << 32);
  const uint32_t first = (uint32_t)firstCount;
  bool candidate = false;
  const int wide = vectorRun<kMask>(*keys, base, first, num, rows, out, &candidate);
  candidate |= aesniRun<kMask>(*keys, base, first + (uint32_t)wide, num - wide,
                               kMask ? rows + wide : nullptr, out + wide);
  if (candidate) redoRejectedTries(ctx, seed, layer, firstCount, num, kMask ? rows : nullptr, out);
  return true;
}

}  // namespace
}  // namespace dpf

#else  // no AES instructions on this architecture: PrgCipher stays on EVP.

namespace dpf {
namespace {

template <bool kMask>
bool instructionRun(const PrgCipher &, EVP_CIPHER_CTX *, uint128_t, int, int, int,
                    const uint128_t *, uint128_t *) {
  return false;
}

}  // namespace
}  // namespace dpf

#endif

namespace dpf {

RowPrf::RowPrf(EVP_CIPHER_CTX *ctx, uint128_t seed) : ctx_(ctx), cipher_(ctx), seed_(seed) {}

template <bool kMask>
void RowPrf::run(int layer, int firstCount, int num, const uint128_t *rows, uint128_t *out) const {
  if (num <= 0) return;
  if (!instructionRun<kMask>(cipher_, ctx_, seed_, layer, firstCount, num, rows, out))
    evpRun<kMask>(ctx_, seed_, layer, firstCount, num, rows, out);
}

void RowPrf::values(int layer, int firstCount, int num, uint128_t *out) const {
  run<false>(layer, firstCount, num, nullptr, out);
}

void RowPrf::mask(int layer, int firstCount, int num, const uint128_t *rows, uint128_t *out) const {
  run<true>(layer, firstCount, num, rows, out);
}

void redoRejectedTries(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int firstCount, int num,
                       const uint128_t *rows, uint128_t *out) {
  for (int i = 0; i < num; i++) {
    const uint128_t row = rows ? rows[i] : 0;
    uint128_t value = out[i] ^ row;
    if (value < kP) continue;
    PRF(ctx, seed, layer, (int)((uint32_t)firstCount + (uint32_t)i), &value);
    out[i] = value ^ row;
  }
}

}  // namespace dpf
