// The AES-NI tier's kernels: vector_aes.h's kernels over one block per
// register, so that the 128-bit tier too keeps eight blocks in flight, forms
// key schedules with aesenclast (faster than aeskeygenassist), XORs the
// keystream from the registers into the rows and runs the audit's products
// between its AES rounds. Each kernel takes the leading part of its input in
// whole groups and returns how much it did; the 128-bit kernels of aesni.cpp
// finish the rest (and expand the inner tree levels).
#include "internal/aesni.h"
#include "internal/row_sums.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define DPF_AESNI_TIER __attribute__((target("aes,ssse3")))

namespace dpf {
namespace {

// The vector operations of the shared kernels (vector_aes.h), one block each.
struct Lanes {
  using V = __m128i;
  static constexpr int kBlocks = 1;
  DPF_AESNI_TIER static V load(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
  DPF_AESNI_TIER static void store(void *p, V v) { _mm_storeu_si128((__m128i *)p, v); }
  DPF_AESNI_TIER static V bxor(V a, V b) { return _mm_xor_si128(a, b); }
  DPF_AESNI_TIER static V aesenc(V a, V k) { return _mm_aesenc_si128(a, k); }
  DPF_AESNI_TIER static V aesenclast(V a, V k) { return _mm_aesenclast_si128(a, k); }
  DPF_AESNI_TIER static V broadcast(const void *block) { return load(block); }
  DPF_AESNI_TIER static V set1(int word) { return _mm_set1_epi32(word); }
  DPF_AESNI_TIER static V shuffleBytes(V v, V order) { return _mm_shuffle_epi8(v, order); }
  template <int kBytes>
  DPF_AESNI_TIER static V shiftLanes(V v) {
    return _mm_slli_si128(v, kBytes);
  }
  DPF_AESNI_TIER static V counterBlocks(uint64_t m) { return _mm_set_epi64x((long long)__builtin_bswap64(m), 0); }
  DPF_AESNI_TIER static V band(V a, V b) { return _mm_and_si128(a, b); }
  DPF_AESNI_TIER static V withCorrection(V v, uint8_t bit, V correction) {
    return bxor(v, band(_mm_set1_epi64x(-(long long)(bit & 1)), correction));
  }
  DPF_AESNI_TIER static V withCorrections(V v, const uint8_t *bits, V correction) {
    return withCorrection(v, bits[0], correction);
  }
  DPF_AESNI_TIER static V rowBlocks(uint64_t r, uint64_t high, const uint8_t *bits) {
    return _mm_set_epi64x((long long)(high | (bits[0] & 1u)), (long long)r);
  }
  // A row's last, partial block goes through a buffer.
  DPF_AESNI_TIER static void xorInto(uint8_t *p, V v, int bytes) {
    if (bytes >= 16) return store(p, bxor(load(p), v));
    alignas(16) uint8_t piece[16];
    store(piece, v);
    for (int j = 0; j < bytes; j++) p[j] ^= piece[j];
  }
  // The count sits in the low 32 bits of the block.
  DPF_AESNI_TIER static V prfCounts(uint32_t first) { return _mm_cvtsi32_si128((int)first); }
  DPF_AESNI_TIER static V prfStep(V counts) { return _mm_add_epi32(counts, _mm_cvtsi32_si128(1)); }
  // Bytes 8..15 are the high word.
  DPF_AESNI_TIER static int highWordAllOnes(V v) {
    return (_mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_set1_epi32(-1))) & 0xff00) == 0xff00;
  }
};

#define DPF_TIER_TARGET DPF_AESNI_TIER
#include "internal/vector_aes.h"

// Each tree level's inner nodes stay with aesni.cpp's expansion.
int expandNodes(const AesRoundKeys &, const uint128_t *, int, uint128_t, uint128_t, uint128_t *) { return 0; }

// Parents per group of leaves: each gives two of the kVectors leaves.
constexpr int kParents = kVectors / 2;

// All ones where bit 0 of v is set.
DPF_AESNI_TIER inline __m128i lowBitMask(__m128i v) {
  return _mm_shuffle_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 31), 31), 0);
}

// The children of kParents parents, leaf 2p + b child b of parents[p];
// applied[p] is all ones where parents[p]'s control bit is set. MMO's
// feed-forward and the correction fold into the last round key.
DPF_AESNI_TIER inline void expandGroup(const __m128i *rk, const uint128_t *parents, __m128i cwLeft,
                                       __m128i cwRight, __m128i *leaf, __m128i *applied) {
  const __m128i one = _mm_set_epi64x(0, 1);
  __m128i last[kVectors];
#pragma GCC unroll 4
  for (int p = 0; p < kParents; p++) {
    const __m128i parent = Lanes::load(parents + p);
    applied[p] = lowBitMask(parent);
    leaf[2 * p] = _mm_andnot_si128(one, parent);
    leaf[2 * p + 1] = _mm_or_si128(parent, one);
    last[2 * p] = _mm_xor_si128(_mm_xor_si128(rk[10], leaf[2 * p]), _mm_and_si128(cwLeft, applied[p]));
    last[2 * p + 1] = _mm_xor_si128(_mm_xor_si128(rk[10], leaf[2 * p + 1]), _mm_and_si128(cwRight, applied[p]));
  }
  firstRounds(rk, leaf);
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) leaf[v] = _mm_aesenclast_si128(leaf[v], last[v]);
}

DPF_AESNI_TIER int expandLeaves(const AesRoundKeys &keys, const uint128_t *parents, int num, uint128_t cwLeft,
                                uint128_t cwRight, const LeafOutputs &outputs) {
  // A copy whose fields no store to the bits can change: they stay in registers.
  const LeafOutputs out = outputs;
  if (num < kParents) return 0;
  __m128i rk[11];
  broadcastSchedule(keys, rk);
  const __m128i left = Lanes::load(&cwLeft), right = Lanes::load(&cwRight);
  const __m128i one = _mm_set_epi64x(0, 1);
  const __m128i correction = out.shares ? Lanes::load(out.correction) : _mm_setzero_si128();
  // Bit 0 of a leaf's seed is the last seed correction's where the parent's bit is 1.
  const __m128i lastBit = _mm_set_epi64x(0, (long long)(out.lastSeedCwBit & 1));
  int i = 0;
  for (; i + kParents <= num; i += kParents) {
    __m128i leaf[kVectors], applied[kParents], corrected[kVectors];
    expandGroup(rk, parents + i, left, right, leaf, applied);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      out.bits[2 * i + v] = (uint8_t)(_mm_cvtsi128_si32(leaf[v]) & 1);
      corrected[v] = lowBitMask(leaf[v]);
      leaf[v] = _mm_or_si128(_mm_andnot_si128(one, leaf[v]), _mm_and_si128(applied[v / 2], lastBit));
      Lanes::store(out.seeds + 2 * i + v, leaf[v]);
    }
    if (!out.shares) continue;
    __m128i stream[kVectors];
    firstBlocksInRegisters(leaf, stream);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++)
      Lanes::store(out.shares + 16 * (2 * i + v), _mm_xor_si128(stream[v], _mm_and_si128(corrected[v], correction)));
  }
  return i;
}

}  // namespace

const VectorKernels *aesniKernels() {
  static const VectorKernels kernels = {encryptBlocks, expandNodes,  ctrKeystreams, xorKeystreams,
                                        rowTags,       expandLeaves, rowPrf};
  return &kernels;
}

}  // namespace dpf

#else  // no AES instructions on this architecture.

namespace dpf {
const VectorKernels *aesniKernels() { return nullptr; }
}  // namespace dpf

#endif
