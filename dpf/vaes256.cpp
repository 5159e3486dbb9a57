// The 256-bit tier of the AES kernels: AVX2 with the vector AES
// instructions, which run one AES round on two blocks at once, each 128-bit
// lane under its own round key. It serves processors with the vector AES
// instructions but without AVX-512. Each kernel takes the leading part of
// its input in whole groups and returns how much it did; the 128-bit kernels
// of aesni.cpp finish the rest. The kernels without masks are vector_aes.h's.
#include "internal/aesni.h"
#include "internal/row_sums.h"

#include <cstring>

#if defined(__x86_64__)

#include <immintrin.h>

#define DPF_VAES256 __attribute__((target("aes,vaes,avx2")))

namespace dpf {
namespace {

// The vector operations of the shared kernels (vector_aes.h).
struct Lanes {
  using V = __m256i;
  static constexpr int kBlocks = 2;
  DPF_VAES256 static V load(const void *p) { return _mm256_loadu_si256((const __m256i *)p); }
  DPF_VAES256 static void store(void *p, V v) { _mm256_storeu_si256((__m256i *)p, v); }
  DPF_VAES256 static V bxor(V a, V b) { return _mm256_xor_si256(a, b); }
  DPF_VAES256 static V aesenc(V a, V k) { return _mm256_aesenc_epi128(a, k); }
  DPF_VAES256 static V aesenclast(V a, V k) { return _mm256_aesenclast_epi128(a, k); }
  DPF_VAES256 static V broadcast(const void *block) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)block));
  }
  DPF_VAES256 static V set1(int word) { return _mm256_set1_epi32(word); }
  DPF_VAES256 static V shuffleBytes(V v, V order) { return _mm256_shuffle_epi8(v, order); }
  template <int kBytes>
  DPF_VAES256 static V shiftLanes(V v) {
    return _mm256_slli_si256(v, kBytes);
  }
  DPF_VAES256 static V counterBlocks(uint64_t m) {
    return _mm256_set_epi64x((long long)__builtin_bswap64(m + 1), 0, (long long)__builtin_bswap64(m), 0);
  }
  DPF_VAES256 static V band(V a, V b) { return _mm256_and_si256(a, b); }
  DPF_VAES256 static V withCorrection(V v, uint8_t bit, V correction) {
    return bxor(v, band(_mm256_set1_epi64x(-(long long)(bit & 1)), correction));
  }
  DPF_VAES256 static V withCorrections(V v, const uint8_t *bits, V correction) {
    const V lanes =
        _mm256_set_m128i(_mm_set1_epi64x(-(long long)(bits[1] & 1)), _mm_set1_epi64x(-(long long)(bits[0] & 1)));
    return bxor(v, band(lanes, correction));
  }
  DPF_VAES256 static V rowBlocks(uint64_t r, uint64_t high, const uint8_t *bits) {
    return _mm256_set_epi64x((long long)(high | (bits[1] & 1u)), (long long)(r + 1), (long long)(high | (bits[0] & 1u)),
                             (long long)r);
  }
  // A row's last, partial piece goes through a buffer (AVX2 has no byte masks).
  DPF_VAES256 static void xorInto(uint8_t *p, V v, int bytes) {
    if (bytes >= 32) return store(p, bxor(load(p), v));
    alignas(32) uint8_t piece[32];
    store(piece, v);
    for (int j = 0; j < bytes; j++) p[j] ^= piece[j];
  }
  // The count sits in the low 32 bits of each block.
  DPF_VAES256 static V prfCounts(uint32_t first) {
    return _mm256_set_epi32(0, 0, 0, (int)(first + 1), 0, 0, 0, (int)first);
  }
  DPF_VAES256 static V prfStep(V counts) { return _mm256_add_epi32(counts, _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2)); }
  // Odd 64-bit lanes are the high words.
  DPF_VAES256 static int highWordAllOnes(V v) {
    return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(v, _mm256_set1_epi32(-1)))) & 0xa;
  }
};

#define DPF_TIER_TARGET DPF_VAES256
#include "internal/vector_aes.h"

DPF_VAES256 inline void store256(void *p, __m256i v) { Lanes::store(p, v); }
DPF_VAES256 inline __m256i broadcast(const void *block) { return Lanes::broadcast(block); }

// All ones where bit is 1, in every word.
DPF_VAES256 inline __m256i fullMask(uint64_t bit) { return _mm256_set1_epi64x(-(long long)(bit & 1)); }
// Each lane all ones where bit 0 of its low word is set.
DPF_VAES256 inline __m256i laneLowBitMask(__m256i v) {
  const __m256i low = _mm256_sub_epi64(_mm256_setzero_si256(), _mm256_and_si256(v, _mm256_set_epi64x(0, 1, 0, 1)));
  return _mm256_shuffle_epi32(low, 0x44);
}
// Bit 0 of each lane's low word: lane 0's in bit 0, lane 1's in bit 1.
DPF_VAES256 inline int laneLowBits(__m256i v) {
  const int words = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_slli_epi64(v, 63)));
  return (words & 1) | (words >> 1 & 2);
}

// The children of kVectors parents, vector v the left and right child of
// parents[v], which is the order of the children array. applied[v] is all
// ones where parents[v]'s control bit is set.
DPF_VAES256 inline void expandGroup(const __m256i *rk, const uint128_t *parents, __m256i corrections,
                                    __m256i *children, __m256i *applied) {
  const __m256i otherBits = _mm256_set_epi64x(-1, -2, -1, -2);
  const __m256i rightLane = _mm256_set_epi64x(0, 1, 0, 0);
  __m256i last[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) {
    const __m256i p = broadcast(parents + v);
    applied[v] = fullMask((uint64_t)parents[v]);
    const __m256i u = _mm256_or_si256(_mm256_and_si256(p, otherBits), rightLane);
    children[v] = u;
    last[v] = _mm256_xor_si256(_mm256_xor_si256(rk[10], u), _mm256_and_si256(corrections, applied[v]));
  }
  firstRounds(rk, children);
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) children[v] = _mm256_aesenclast_epi128(children[v], last[v]);
}

DPF_VAES256 inline __m256i pairCorrections(uint128_t cwLeft, uint128_t cwRight) {
  return _mm256_set_m128i(_mm_loadu_si128((const __m128i *)&cwRight), _mm_loadu_si128((const __m128i *)&cwLeft));
}

DPF_VAES256 int expandNodes(const AesRoundKeys &keys, const uint128_t *parents, int num, uint128_t cwLeft,
                            uint128_t cwRight, uint128_t *children) {
  if (num < kVectors) return 0;
  __m256i rk[11];
  broadcastSchedule(keys, rk);
  const __m256i corrections = pairCorrections(cwLeft, cwRight);
  int i = 0;
  for (; i + kVectors <= num; i += kVectors) {
    __m256i b[kVectors], applied[kVectors];
    expandGroup(rk, parents + i, corrections, b, applied);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) store256(children + 2 * (i + v), b[v]);
  }
  return i;
}

DPF_VAES256 int expandLeaves(const AesRoundKeys &keys, const uint128_t *parents, int num, uint128_t cwLeft,
                             uint128_t cwRight, const LeafOutputs &outputs) {
  // A copy whose fields no store to the bits can change: they stay in registers.
  const LeafOutputs out = outputs;
  if (num < kVectors) return 0;
  __m256i rk[11];
  broadcastSchedule(keys, rk);
  const __m256i corrections = pairCorrections(cwLeft, cwRight);
  const __m256i lowBits = _mm256_set_epi64x(0, 1, 0, 1);
  const __m256i correction = out.shares ? broadcast(out.correction) : _mm256_setzero_si256();
  // Bit 0 of a leaf's seed is the last seed correction's where the parent's bit is 1.
  const __m256i lastBit = _mm256_and_si256(lowBits, fullMask((uint64_t)out.lastSeedCwBit));
  int i = 0;
  for (; i + kVectors <= num; i += kVectors) {
    __m256i leaf[kVectors], applied[kVectors], corrected[kVectors];
    expandGroup(rk, parents + i, corrections, leaf, applied);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      const int bits = laneLowBits(leaf[v]);
      out.bits[2 * (i + v)] = (uint8_t)(bits & 1);
      out.bits[2 * (i + v) + 1] = (uint8_t)(bits >> 1);
      corrected[v] = laneLowBitMask(leaf[v]);
      const __m256i seed = _mm256_andnot_si256(lowBits, leaf[v]);
      leaf[v] = _mm256_or_si256(seed, _mm256_and_si256(applied[v], lastBit));
      store256(out.seeds + 2 * (i + v), leaf[v]);
    }
    if (!out.shares) continue;
    __m256i stream[kVectors];
    firstBlocksInRegisters(leaf, stream);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++)
      store256(out.shares + 32 * (i + v),
               _mm256_xor_si256(stream[v], _mm256_and_si256(corrected[v], correction)));
  }
  return i;
}

}  // namespace

const VectorKernels *vaes256Kernels() {
  static const VectorKernels kernels = {encryptBlocks, expandNodes,  ctrKeystreams, xorKeystreams,
                                        rowTags,       expandLeaves, rowPrf};
  return &kernels;
}

}  // namespace dpf

#else  // no 256-bit tier on this architecture.

namespace dpf {
const VectorKernels *vaes256Kernels() { return nullptr; }
}  // namespace dpf

#endif
