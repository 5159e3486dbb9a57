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
  for (int i = 0; i < num; i++)
    candidate |=
        narrowRun<1, kMask>(rk, b, first + (uint32_t)i, kMask ? rows + i : nullptr, out + i);
  return candidate;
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
  const VectorKernels *vector = vectorKernels();
  const int wide = vector ? vector->rowPrf(*keys, base, first, num, kMask ? rows : nullptr, out, &candidate) : 0;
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
