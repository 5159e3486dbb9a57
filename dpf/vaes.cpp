// The wide tier of the AES kernels: AVX-512 with the vector AES
// instructions, which run one AES round on four blocks at once, each 128-bit
// lane under its own round key. Each kernel takes the leading part of its
// input in whole groups and returns how much it did; the 128-bit kernels of
// aesni.cpp finish the rest.
#include "internal/aesni.h"

#include <cstring>

#if defined(__x86_64__)

#include <immintrin.h>

#define DPF_VAES __attribute__((target("aes,vaes,avx512f,avx512bw")))

namespace dpf {
namespace {

// Eight vectors of four blocks in flight hide the latency of a round.
constexpr int kVectors = 8;

DPF_VAES inline __m512i load512(const void *p) { return _mm512_loadu_si512(p); }
DPF_VAES inline void store512(void *p, __m512i v) { _mm512_storeu_si512(p, v); }
// A block in all four lanes (the masked form: the plain one reads an
// undefined register in GCC's header and draws a warning).
DPF_VAES inline __m512i broadcast(const void *block) {
  return _mm512_maskz_broadcast_i32x4((__mmask16)0xffff, _mm_loadu_si128((const __m128i *)block));
}

DPF_VAES inline void broadcastSchedule(const AesRoundKeys &keys, __m512i rk[11]) {
  for (int r = 0; r < 11; r++)
    rk[r] = broadcast(keys.bytes[r]);
}

// Rounds 0..9 of kVectors vectors under a shared or per-lane schedule.
DPF_VAES inline void firstRoundsWide(const __m512i *rk, __m512i *b) {
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) b[v] = _mm512_xor_si512(b[v], rk[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = _mm512_aesenc_epi128(b[v], rk[r]);
  }
}

// Next round keys of four keys, one per lane. SubWord(RotWord(w3)) ^ rcon
// comes from aesenclast on RotWord(w3) copied to all four columns, where
// ShiftRows changes nothing; then the prefix XOR of the four words.
DPF_VAES inline __m512i nextRoundKeys(__m512i key, int rcon) {
  const __m512i rotWord = _mm512_set1_epi32(0x0c0f0e0d);
  const __m512i t =
      _mm512_aesenclast_epi128(_mm512_shuffle_epi8(key, rotWord), _mm512_set1_epi32(rcon));
  key = _mm512_xor_si512(key, _mm512_bslli_epi128(key, 4));
  key = _mm512_xor_si512(key, _mm512_bslli_epi128(key, 8));
  return _mm512_xor_si512(key, t);
}

DPF_VAES int vaesEncryptBlocks(const AesRoundKeys &keys, const uint8_t *in, uint8_t *out,
                               int numBlocks) {
  constexpr int kGroup = 4 * kVectors;
  if (numBlocks < kGroup) return 0;
  __m512i rk[11];
  broadcastSchedule(keys, rk);
  int i = 0;
  for (; i + kGroup <= numBlocks; i += kGroup) {
    __m512i b[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = load512(in + 16 * (i + 4 * v));
    firstRoundsWide(rk, b);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++)
      store512(out + 16 * (i + 4 * v), _mm512_aesenclast_epi128(b[v], rk[10]));
  }
  return i;
}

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
  firstRoundsWide(rk, children);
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

static const int kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// The first keystream block of 32 seeds, the four lanes of a vector
// consecutive streams. Counter block 0 is zero, so round 0 leaves the seed;
// each round key is used as it is formed, and the schedules never leave the
// registers.
DPF_VAES inline void firstBlocks(const uint128_t *seeds, uint8_t *out) {
  __m512i rk[kVectors], b[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) b[v] = rk[v] = load512(seeds + 4 * v);
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      rk[v] = nextRoundKeys(rk[v], kRcon[r - 1]);
      b[v] = _mm512_aesenc_epi128(b[v], rk[v]);
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++)
    store512(out + 64 * v, _mm512_aesenclast_epi128(b[v], nextRoundKeys(rk[v], kRcon[9])));
}

// The first keystream block of the four seeds of each vector, as
// firstBlocks makes them.
DPF_VAES inline void firstBlocksInRegisters(const __m512i *seeds, __m512i *out) {
  __m512i rk[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) out[v] = rk[v] = seeds[v];
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      rk[v] = nextRoundKeys(rk[v], kRcon[r - 1]);
      out[v] = _mm512_aesenc_epi128(out[v], rk[v]);
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) out[v] = _mm512_aesenclast_epi128(out[v], nextRoundKeys(rk[v], kRcon[9]));
}

DPF_VAES int vaesExpandLeaves(const AesRoundKeys &keys, const uint128_t *parents, int num,
                              uint128_t cwLeft, uint128_t cwRight, const LeafOutputs &out) {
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

// Rows 4v .. 4v + 3 of a group, one per lane: the low words count from
// first, the high words are high with bit 0 from the rows' bits (bits 4v ..
// 4v + 3 of rowBits).
DPF_VAES inline __m512i rowBlocks(uint64_t first, __m512i high, uint32_t rowBits, int v) {
  const uint64_t r = first + 4 * (uint64_t)v;
  const __m512i rows =
      _mm512_set_epi64(0, (long long)(r + 3), 0, (long long)(r + 2), 0, (long long)(r + 1), 0, (long long)r);
  const uint32_t four = rowBits >> (4 * v);
  // The high words of the lanes whose bit is 1.
  const __mmask8 set = (__mmask8)(((four & 1) << 1) | ((four & 2) << 2) | ((four & 4) << 3) | ((four & 8) << 4));
  const __m512i oneHigh = _mm512_set_epi64(1, 0, 1, 0, 1, 0, 1, 0);
  const __m512i block = _mm512_or_si512(rows, high);
  return _mm512_mask_or_epi64(block, set, block, oneHigh);
}

DPF_VAES int vaesRowTags(const AesRoundKeys &keys, uint64_t firstRow, uint64_t highWord, const uint128_t *seeds,
                         const uint8_t *bits, int num, uint128_t correction, uint128_t mask, uint128_t *tags) {
  constexpr int kGroup = 4 * kVectors;
  if (num < kGroup) return 0;
  __m512i rk[11];
  broadcastSchedule(keys, rk);
  const uint64_t highWords[2] = {0, highWord};
  const __m512i high = broadcast(highWords), corr = broadcast(&correction), keep = broadcast(&mask);
  int i = 0;
  for (; i + kGroup <= num; i += kGroup) {
    const uint32_t rowBits =
        (uint32_t)_mm512_test_epi8_mask(_mm512_maskz_loadu_epi8(0xffffffffULL, bits + i), _mm512_set1_epi8(1));
    __m512i b[kVectors], last[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      b[v] = rowBlocks(firstRow + (uint64_t)i, high, rowBits, v);
      // The seed and the second pass's round 0 fold into the first pass's last round.
      last[v] = _mm512_xor_si512(_mm512_xor_si512(rk[10], rk[0]), load512(seeds + i + 4 * v));
    }
    firstRoundsWide(rk, b);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = _mm512_aesenclast_epi128(b[v], last[v]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) b[v] = _mm512_aesenc_epi128(b[v], rk[r]);
    }
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      const uint32_t four = rowBits >> (4 * v);
      const __mmask8 set = (__mmask8)((four & 1) * 3 | (four & 2) * 6 | (four & 4) * 12 | (four & 8) * 24);
      const __m512i lastKey = _mm512_mask_xor_epi64(rk[10], set, rk[10], corr);
      store512(tags + i + 4 * v, _mm512_and_si512(_mm512_aesenclast_epi128(b[v], lastKey), keep));
    }
  }
  return i;
}

DPF_VAES int vaesCtrKeystreams(const uint128_t *seeds, int num, uint8_t *out, int len) {
  constexpr int kGroup = 4 * kVectors;
  int i = 0;
  if (len == 16) {
    for (; i + kGroup <= num; i += kGroup) firstBlocks(seeds + i, out + 16 * (size_t)i);
    return i;
  }
  for (; i + kGroup <= num; i += kGroup) {
    __m512i rk[11][kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) rk[0][v] = load512(seeds + i + 4 * v);
    for (int r = 1; r <= 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) rk[r][v] = nextRoundKeys(rk[r - 1][v], kRcon[r - 1]);
    }
    uint8_t *group = out + (size_t)i * (size_t)len;
    for (int pos = 0, m = 0; pos < len; pos += 16, m++) {
      // Counter block m, big-endian, in every lane.
      const uint64_t counterBlock[2] = {0, __builtin_bswap64((uint64_t)m)};
      const __m512i counter = broadcast(counterBlock);
      __m512i b[kVectors];
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) b[v] = _mm512_xor_si512(counter, rk[0][v]);
#pragma GCC unroll 9
      for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; v++) b[v] = _mm512_aesenc_epi128(b[v], rk[r][v]);
      }
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) b[v] = _mm512_aesenclast_epi128(b[v], rk[10][v]);
      const int n = len - pos < 16 ? len - pos : 16;
      for (int v = 0; v < kVectors; v++) {
        alignas(64) uint8_t lanes[64];
        _mm512_store_si512(lanes, b[v]);
        for (int lane = 0; lane < 4; lane++)
          std::memcpy(group + (size_t)(4 * v + lane) * (size_t)len + pos, lanes + 16 * lane,
                      (size_t)n);
      }
    }
  }
  return i;
}

// Keystreams of seeds first .. first + kVectors / kPieces - 1, kPieces
// 64-byte pieces each from byte pos of their rows on (counters[h] holds
// piece h's four counter blocks), XORed into the rows with the correction
// where a seed's mask is set. A vector holds four consecutive counter
// blocks of one seed, so its keystream is 64 contiguous bytes of the row and
// one broadcast round key serves the kPieces vectors of a seed.
template <int kPieces>
DPF_VAES inline void xorPieces(const uint128_t (*schedules)[4 * kVectors], int first,
                               const __mmask8 *corrected, const uint8_t *correction,
                               uint8_t *rows, int len, int pos, const __m512i *counters) {
  constexpr int kSeeds = kVectors / kPieces;
  __m512i b[kVectors];
#pragma GCC unroll 8
  for (int h = 0; h < kPieces; h++) {
#pragma GCC unroll 8
    for (int s = 0; s < kSeeds; s++)
      b[kPieces * s + h] = _mm512_xor_si512(counters[h], broadcast(&schedules[0][first + s]));
  }
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int s = 0; s < kSeeds; s++) {
      const __m512i key = broadcast(&schedules[r][first + s]);
#pragma GCC unroll 8
      for (int h = 0; h < kPieces; h++) b[kPieces * s + h] = _mm512_aesenc_epi128(b[kPieces * s + h], key);
    }
  }
#pragma GCC unroll 8
  for (int s = 0; s < kSeeds; s++) {
    const __m512i key = broadcast(&schedules[10][first + s]);
    uint8_t *row = rows + (size_t)(first + s) * (size_t)len;
#pragma GCC unroll 8
    for (int h = 0; h < kPieces; h++) {
      const int at = pos + 64 * h, bytes = len - at;
      if (bytes <= 0) break;
      __m512i stream = _mm512_aesenclast_epi128(b[kPieces * s + h], key);
      stream = _mm512_mask_xor_epi64(stream, corrected[first + s], stream, load512(correction + at));
      if (bytes >= 64) {
        store512(row + at, _mm512_xor_si512(load512(row + at), stream));
      } else {
        // Only a row's last, partial piece is masked.
        const __mmask64 tail = ((__mmask64)1 << bytes) - 1;
        _mm512_mask_storeu_epi8(row + at, tail,
                                _mm512_xor_si512(_mm512_maskz_loadu_epi8(tail, row + at), stream));
      }
    }
  }
}

// The rows of 32 seeds, a few pieces at a time across all of them (the
// counter blocks are formed once per piece): four pieces of each of two
// seeds in flight for long rows, down to one piece of each of eight seeds
// for short ones.
template <int kPieces>
DPF_VAES inline void xorRows(const uint128_t (*schedules)[4 * kVectors], const __mmask8 *corrected,
                             const uint8_t *correction, uint8_t *rows, int len) {
  constexpr int kSeeds = kVectors / kPieces;
  for (int pos = 0; pos < len; pos += 64 * kPieces) {
    __m512i counters[kPieces];
    for (int h = 0; h < kPieces; h++) {
      // Counter blocks m .. m + 3, big-endian in bytes 8..15.
      const uint64_t m = (uint64_t)(pos + 64 * h) / 16;
      counters[h] = _mm512_set_epi64(
          (long long)__builtin_bswap64(m + 3), 0, (long long)__builtin_bswap64(m + 2), 0,
          (long long)__builtin_bswap64(m + 1), 0, (long long)__builtin_bswap64(m), 0);
    }
    for (int first = 0; first < 4 * kVectors; first += kSeeds)
      xorPieces<kPieces>(schedules, first, corrected, correction, rows, len, pos, counters);
  }
}

// The key schedules of 32 seeds are formed first, four per vector and eight
// vectors side by side (one after another they would wait on each round's
// latency); then the seeds run through the rounds a few at a time.
DPF_VAES int vaesXorKeystreams(const uint128_t *seeds, const uint8_t *bits, int num,
                               const uint8_t *correction, uint8_t *rows, int len) {
  constexpr int kScheduled = 4 * kVectors;
  alignas(64) uint128_t schedules[11][kScheduled];
  __mmask8 corrected[kScheduled];
  int i = 0;
  for (; i + kScheduled <= num; i += kScheduled) {
    __m512i rk[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      rk[v] = load512(seeds + i + 4 * v);
      store512(&schedules[0][4 * v], rk[v]);
    }
    for (int r = 1; r <= 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) {
        rk[v] = nextRoundKeys(rk[v], kRcon[r - 1]);
        store512(&schedules[r][4 * v], rk[v]);
      }
    }
    for (int s = 0; s < kScheduled; s++) corrected[s] = (__mmask8)(0 - (bits[i + s] & 1));
    uint8_t *group = rows + (size_t)i * (size_t)len;
    if (len > 128)
      xorRows<4>(schedules, corrected, correction, group, len);
    else if (len > 64)
      xorRows<2>(schedules, corrected, correction, group, len);
    else
      xorRows<1>(schedules, corrected, correction, group, len);
  }
  return i;
}

}  // namespace

const VectorKernels *vaes512Kernels() {
  static const VectorKernels kernels = {vaesEncryptBlocks, vaesExpandNodes,  vaesCtrKeystreams,
                                        vaesXorKeystreams, vaesRowTags, vaesExpandLeaves};
  return &kernels;
}

}  // namespace dpf

#else  // no wide tier on this architecture.

namespace dpf {
const VectorKernels *vaes512Kernels() { return nullptr; }
}  // namespace dpf

#endif
