// The 512-bit tier of the AES kernels: AVX-512 with the vector AES
// instructions, which run one AES round on four blocks at once, each 128-bit
// lane under its own round key. Each kernel takes the leading part of its
// input in whole groups and returns how much it did; the 128-bit kernels of
// aesni.cpp finish the rest. The kernels without masks are vector_aes.h's.
#include "internal/aesni.h"
#include "internal/row_sums.h"

#include <cstring>

#if defined(__x86_64__)

#include <immintrin.h>

#define DPF_VAES __attribute__((target("aes,vaes,avx512f,avx512bw")))

namespace dpf {
namespace {

// The vector operations of the shared kernels (vector_aes.h).
struct Lanes {
  using V = __m512i;
  static constexpr int kBlocks = 4;
  DPF_VAES static V load(const void *p) { return _mm512_loadu_si512(p); }
  DPF_VAES static void store(void *p, V v) { _mm512_storeu_si512(p, v); }
  DPF_VAES static V bxor(V a, V b) { return _mm512_xor_si512(a, b); }
  DPF_VAES static V aesenc(V a, V k) { return _mm512_aesenc_epi128(a, k); }
  DPF_VAES static V aesenclast(V a, V k) { return _mm512_aesenclast_epi128(a, k); }
  // The masked form: the plain one reads an undefined register in GCC's
  // header and draws a warning.
  DPF_VAES static V broadcast(const void *block) {
    return _mm512_maskz_broadcast_i32x4((__mmask16)0xffff, _mm_loadu_si128((const __m128i *)block));
  }
  DPF_VAES static V set1(int word) { return _mm512_set1_epi32(word); }
  DPF_VAES static V shuffleBytes(V v, V order) { return _mm512_shuffle_epi8(v, order); }
  template <int kBytes>
  DPF_VAES static V shiftLanes(V v) {
    return _mm512_bslli_epi128(v, kBytes);
  }
  DPF_VAES static V counterBlocks(uint64_t m) {
    return _mm512_set_epi64((long long)__builtin_bswap64(m + 3), 0, (long long)__builtin_bswap64(m + 2), 0,
                            (long long)__builtin_bswap64(m + 1), 0, (long long)__builtin_bswap64(m), 0);
  }
  DPF_VAES static V band(V a, V b) { return _mm512_and_si512(a, b); }
  DPF_VAES static V withCorrection(V v, uint8_t bit, V correction) {
    return _mm512_mask_xor_epi64(v, (__mmask8)(0 - (bit & 1)), v, correction);
  }
  // Bit l set where bit 0 of bits[l] is (l < 4).
  static unsigned laneBits(const uint8_t *bits) {
    return (bits[0] & 1u) | (bits[1] & 1u) << 1 | (bits[2] & 1u) << 2 | (bits[3] & 1u) << 3;
  }
  DPF_VAES static V withCorrections(V v, const uint8_t *bits, V correction) {
    const unsigned l = laneBits(bits);
    const __mmask8 lanes = (__mmask8)((l & 1) * 3 | (l & 2) * 6 | (l & 4) * 12 | (l & 8) * 24);
    return _mm512_mask_xor_epi64(v, lanes, v, correction);
  }
  DPF_VAES static V rowBlocks(uint64_t r, uint64_t high, const uint8_t *bits) {
    const unsigned l = laneBits(bits);
    const __mmask8 highWords = (__mmask8)((l & 1) << 1 | (l & 2) << 2 | (l & 4) << 3 | (l & 8) << 4);
    const V block = _mm512_set_epi64((long long)high, (long long)(r + 3), (long long)high, (long long)(r + 2),
                                     (long long)high, (long long)(r + 1), (long long)high, (long long)r);
    return _mm512_mask_or_epi64(block, highWords, block, _mm512_set_epi64(1, 0, 1, 0, 1, 0, 1, 0));
  }
  // Only a row's last, partial piece is masked.
  DPF_VAES static void xorInto(uint8_t *p, V v, int bytes) {
    if (bytes >= 64) return store(p, bxor(load(p), v));
    const __mmask64 tail = ((__mmask64)1 << bytes) - 1;
    _mm512_mask_storeu_epi8(p, tail, bxor(_mm512_maskz_loadu_epi8(tail, p), v));
  }
  // The count sits in the low 32 bits of each block.
  DPF_VAES static V prfCounts(uint32_t first) {
    return _mm512_add_epi32(_mm512_maskz_set1_epi32((__mmask16)0x1111, (int)first),
                            _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
  }
  DPF_VAES static V prfStep(V counts) {
    return _mm512_add_epi32(counts, _mm512_maskz_set1_epi32((__mmask16)0x1111, 4));
  }
  // Odd 64-bit lanes are the high words.
  DPF_VAES static int highWordAllOnes(V v) { return _mm512_cmpeq_epi64_mask(v, _mm512_set1_epi32(-1)) & 0xaa; }
};

#define DPF_TIER_TARGET DPF_VAES
#include "internal/vector_aes.h"

DPF_VAES inline void store512(void *p, __m512i v) { Lanes::store(p, v); }
DPF_VAES inline __m512i broadcast(const void *block) { return Lanes::broadcast(block); }

// The children of 2 * kVectors parents, each vector two parents' children:
// left and right of parent 2v, then of parent 2v + 1, which is the order of
// the children array. parentBits[v] marks the low words of the lanes whose
// parent has its control bit set.
DPF_VAES inline void expandGroup(const __m512i *rk, const uint128_t *parents, __m512i corrections,
                                 __m512i *children, __mmask8 *parentBits) {
  const __m512i lowBits = _mm512_set_epi64(0, 1, 0, 1, 0, 1, 0, 1);
  const __m512i otherBits = _mm512_set_epi64(-1, -2, -1, -2, -1, -2, -1, -2);
  const __m512i rightLanes = _mm512_set_epi64(0, 1, 0, 0, 0, 1, 0, 0);
  __m512i last[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) {
    const __m512i pair = _mm512_maskz_loadu_epi64(0x0f, parents + 2 * v);
    const __m512i p = _mm512_maskz_shuffle_i64x2((__mmask8)0xff, pair, pair, 0x50);  // p0 p0 p1 p1
    // The lanes whose parent has its control bit set, both words of each.
    const __mmask8 bitSet = _mm512_test_epi64_mask(p, lowBits);
    const __mmask8 applied = (__mmask8)(bitSet | (bitSet << 1));
    const __m512i u = _mm512_or_si512(_mm512_and_si512(p, otherBits), rightLanes);
    const __m512i feedForward = _mm512_xor_si512(rk[10], u);
    children[v] = u;
    last[v] = _mm512_mask_xor_epi64(feedForward, applied, feedForward, corrections);
    parentBits[v] = bitSet;
  }
  firstRounds(rk, children);
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) children[v] = _mm512_aesenclast_epi128(children[v], last[v]);
}

DPF_VAES inline __m512i pairCorrections(uint128_t cwLeft, uint128_t cwRight) {
  return _mm512_mask_blend_epi64(0xCC, broadcast(&cwLeft), broadcast(&cwRight));
}

DPF_VAES int vaesExpandNodes(const AesRoundKeys &keys, const uint128_t *parents, int num,
                             uint128_t cwLeft, uint128_t cwRight, uint128_t *children) {
  constexpr int kGroup = 2 * kVectors;
  if (num < kGroup) return 0;
  __m512i rk[11];
  broadcastSchedule(keys, rk);
  const __m512i corrections = pairCorrections(cwLeft, cwRight);
  int i = 0;
  for (; i + kGroup <= num; i += kGroup) {
    __m512i b[kVectors];
    __mmask8 parentBits[kVectors];
    expandGroup(rk, parents + i, corrections, b, parentBits);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) store512(children + 2 * (i + 2 * v), b[v]);
  }
  return i;
}

DPF_VAES int vaesExpandLeaves(const AesRoundKeys &keys, const uint128_t *parents, int num,
                              uint128_t cwLeft, uint128_t cwRight, const LeafOutputs &outputs) {
  // A copy whose fields no store to the bits can change: they stay in registers.
  const LeafOutputs out = outputs;
  constexpr int kGroup = 2 * kVectors;
  if (num < kGroup) return 0;
  __m512i rk[11];
  broadcastSchedule(keys, rk);
  const __m512i corrections = pairCorrections(cwLeft, cwRight);
  const __m512i lowBits = _mm512_set_epi64(0, 1, 0, 1, 0, 1, 0, 1);
  const __m512i ones = _mm512_set1_epi8(1);
  const __m512i correction = out.shares ? broadcast(out.correction) : _mm512_setzero_si512();
  // Bit 0 of a leaf's seed is the last seed correction's where the parent's bit is 1.
  const __mmask8 lastBit = (__mmask8)(0 - (unsigned)(out.lastSeedCwBit & 1));
  int i = 0;
  for (; i + kGroup <= num; i += kGroup) {
    __m512i leaf[kVectors];
    __mmask8 parentBits[kVectors];
    expandGroup(rk, parents + i, corrections, leaf, parentBits);
    uint64_t leafBits = 0;
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      leafBits |= (uint64_t)_mm512_test_epi64_mask(leaf[v], lowBits) << (8 * v);
      const __m512i seed = _mm512_maskz_andnot_epi64((__mmask8)0xff, lowBits, leaf[v]);
      leaf[v] = _mm512_mask_or_epi64(seed, (__mmask8)(parentBits[v] & lastBit), seed, lowBits);
      store512(out.seeds + 2 * (i + 2 * v), leaf[v]);
    }
    // One byte per leaf: the low bytes of the words whose low word's bit is set.
    const __m512i bitBytes = _mm512_maskz_mov_epi8((__mmask64)leafBits, ones);
    _mm256_storeu_si256((__m256i *)(out.bits + 2 * i), _mm512_maskz_cvtepi16_epi8((__mmask32)0xffffffff, bitBytes));
    if (!out.shares) continue;
    __m512i stream[kVectors];
    firstBlocksInRegisters(leaf, stream);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      const __mmask8 corrected = (__mmask8)(leafBits >> (8 * v));
      const __m512i share =
          _mm512_mask_xor_epi64(stream[v], (__mmask8)(corrected | (corrected << 1)), stream[v], correction);
      store512(out.shares + 32 * (i + 2 * v), share);
    }
  }
  return i;
}

}  // namespace

const VectorKernels *vaes512Kernels() {
  static const VectorKernels kernels = {encryptBlocks, vaesExpandNodes, ctrKeystreams, xorKeystreams,
                                        rowTags,       vaesExpandLeaves, rowPrf};
  return &kernels;
}

}  // namespace dpf

#else  // no 512-bit tier on this architecture.

namespace dpf {
const VectorKernels *vaes512Kernels() { return nullptr; }
}  // namespace dpf

#endif
