// The 256-bit tier of the AES kernels: AVX2 with the vector AES
// instructions, which run one AES round on two blocks at once, each 128-bit
// lane under its own round key. It serves processors with the vector AES
// instructions but without AVX-512. Each kernel takes the leading part of
// its input in whole groups and returns how much it did; the 128-bit kernels
// of aesni.cpp finish the rest.
#include "internal/aesni.h"

#include <cstring>

#if defined(__x86_64__)

#include <immintrin.h>

#define DPF_VAES256 __attribute__((target("aes,vaes,avx2")))

namespace dpf {
namespace {

// Eight vectors of two blocks in flight hide the latency of a round and
// leave registers for the round keys.
constexpr int kVectors = 8;

const int kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

DPF_VAES256 inline __m256i load256(const void *p) { return _mm256_loadu_si256((const __m256i *)p); }
DPF_VAES256 inline void store256(void *p, __m256i v) { _mm256_storeu_si256((__m256i *)p, v); }
// A block in both lanes.
DPF_VAES256 inline __m256i broadcast(const void *block) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)block));
}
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

DPF_VAES256 inline void broadcastSchedule(const AesRoundKeys &keys, __m256i rk[11]) {
  for (int r = 0; r < 11; r++) rk[r] = broadcast(keys.bytes[r]);
}

// Rounds 0..9 of kVectors vectors under a shared schedule.
DPF_VAES256 inline void firstRounds(const __m256i *rk, __m256i *b) {
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) b[v] = _mm256_xor_si256(b[v], rk[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = _mm256_aesenc_epi128(b[v], rk[r]);
  }
}

// Next round keys of two keys, one per lane, as the 512-bit tier forms them:
// SubWord(RotWord(w3)) ^ rcon from aesenclast on RotWord(w3) in all four
// columns, then the prefix XOR of the four words.
DPF_VAES256 inline __m256i nextRoundKeys(__m256i key, int rcon) {
  const __m256i t =
      _mm256_aesenclast_epi128(_mm256_shuffle_epi8(key, _mm256_set1_epi32(0x0c0f0e0d)), _mm256_set1_epi32(rcon));
  key = _mm256_xor_si256(key, _mm256_slli_si256(key, 4));
  key = _mm256_xor_si256(key, _mm256_slli_si256(key, 8));
  return _mm256_xor_si256(key, t);
}

DPF_VAES256 int encryptBlocks(const AesRoundKeys &keys, const uint8_t *in, uint8_t *out, int numBlocks) {
  constexpr int kGroup = 2 * kVectors;
  if (numBlocks < kGroup) return 0;
  __m256i rk[11];
  broadcastSchedule(keys, rk);
  int i = 0;
  for (; i + kGroup <= numBlocks; i += kGroup) {
    __m256i b[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = load256(in + 16 * (i + 2 * v));
    firstRounds(rk, b);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) store256(out + 16 * (i + 2 * v), _mm256_aesenclast_epi128(b[v], rk[10]));
  }
  return i;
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

// The first keystream block of the two seeds of each vector: counter block
// 0 is zero, so round 0 leaves the seed; each round key is used as it is
// formed, and the schedules never leave the registers.
DPF_VAES256 inline void firstBlocksInRegisters(const __m256i *seeds, __m256i *out) {
  __m256i rk[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) out[v] = rk[v] = seeds[v];
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      rk[v] = nextRoundKeys(rk[v], kRcon[r - 1]);
      out[v] = _mm256_aesenc_epi128(out[v], rk[v]);
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) out[v] = _mm256_aesenclast_epi128(out[v], nextRoundKeys(rk[v], kRcon[9]));
}

DPF_VAES256 int expandLeaves(const AesRoundKeys &keys, const uint128_t *parents, int num, uint128_t cwLeft,
                             uint128_t cwRight, const LeafOutputs &out) {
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

// Rows 2v and 2v + 1 of a group, one per lane: the low words count from
// first, the high words are high with bit 0 from the rows' bits.
DPF_VAES256 inline __m256i rowBlocks(uint64_t first, uint64_t high, const uint8_t *bits, int v) {
  const uint64_t r = first + 2 * (uint64_t)v;
  return _mm256_set_epi64x((long long)(high | (bits[2 * v + 1] & 1u)), (long long)(r + 1),
                           (long long)(high | (bits[2 * v] & 1u)), (long long)r);
}

DPF_VAES256 int rowTags(const AesRoundKeys &keys, uint64_t firstRow, uint64_t highWord, const uint128_t *seeds,
                        const uint8_t *bits, int num, uint128_t correction, uint128_t mask, uint128_t *tags) {
  constexpr int kGroup = 2 * kVectors;
  if (num < kGroup) return 0;
  __m256i rk[11];
  broadcastSchedule(keys, rk);
  const __m256i corr = broadcast(&correction), keep = broadcast(&mask);
  const __m256i firstLast = _mm256_xor_si256(rk[10], rk[0]);
  int i = 0;
  for (; i + kGroup <= num; i += kGroup) {
    __m256i b[kVectors], last[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      b[v] = rowBlocks(firstRow + (uint64_t)i, highWord, bits + i, v);
      // The seed and the second pass's round 0 fold into the first pass's last round.
      last[v] = _mm256_xor_si256(firstLast, load256(seeds + i + 2 * v));
    }
    firstRounds(rk, b);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = _mm256_aesenclast_epi128(b[v], last[v]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) b[v] = _mm256_aesenc_epi128(b[v], rk[r]);
    }
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      const __m256i set = _mm256_set_m128i(_mm_set1_epi64x(-(long long)(bits[i + 2 * v + 1] & 1)),
                                           _mm_set1_epi64x(-(long long)(bits[i + 2 * v] & 1)));
      const __m256i lastKey = _mm256_xor_si256(rk[10], _mm256_and_si256(set, corr));
      store256(tags + i + 2 * v, _mm256_and_si256(_mm256_aesenclast_epi128(b[v], lastKey), keep));
    }
  }
  return i;
}

// The key schedules of kVectors pairs of seeds, side by side (one after
// another they would wait on each round's latency).
DPF_VAES256 inline void scheduleSeeds(const uint128_t *seeds, __m256i (*rk)[kVectors]) {
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) rk[0][v] = load256(seeds + 2 * v);
  for (int r = 1; r <= 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) rk[r][v] = nextRoundKeys(rk[r - 1][v], kRcon[r - 1]);
  }
}

DPF_VAES256 int ctrKeystreams(const uint128_t *seeds, int num, uint8_t *out, int len) {
  constexpr int kGroup = 2 * kVectors;
  int i = 0;
  if (len == 16) {
    for (; i + kGroup <= num; i += kGroup) {
      __m256i b[kVectors], s[kVectors];
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) s[v] = load256(seeds + i + 2 * v);
      firstBlocksInRegisters(s, b);
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) store256(out + 16 * (size_t)(i + 2 * v), b[v]);
    }
    return i;
  }
  for (; i + kGroup <= num; i += kGroup) {
    __m256i rk[11][kVectors];
    scheduleSeeds(seeds + i, rk);
    uint8_t *group = out + (size_t)i * (size_t)len;
    for (int pos = 0, m = 0; pos < len; pos += 16, m++) {
      // Counter block m, big-endian, in both lanes.
      const __m256i counter = _mm256_set_epi64x((long long)__builtin_bswap64((uint64_t)m), 0,
                                                (long long)__builtin_bswap64((uint64_t)m), 0);
      __m256i b[kVectors];
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) b[v] = _mm256_xor_si256(counter, rk[0][v]);
#pragma GCC unroll 9
      for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; v++) b[v] = _mm256_aesenc_epi128(b[v], rk[r][v]);
      }
      const int n = len - pos < 16 ? len - pos : 16;
      for (int v = 0; v < kVectors; v++) {
        alignas(32) uint8_t lanes[32];
        _mm256_store_si256((__m256i *)lanes, _mm256_aesenclast_epi128(b[v], rk[10][v]));
        for (int lane = 0; lane < 2; lane++)
          std::memcpy(group + (size_t)(2 * v + lane) * (size_t)len + pos, lanes + 16 * lane, (size_t)n);
      }
    }
  }
  return i;
}

// The last, partial piece of a row: bytes (< 32) of stream XORed in.
DPF_VAES256 inline void xorTail(uint8_t *row, __m256i stream, int bytes) {
  alignas(32) uint8_t piece[32];
  _mm256_store_si256((__m256i *)piece, stream);
  for (int j = 0; j < bytes; j++) row[j] ^= piece[j];
}

constexpr int kScheduled = 2 * kVectors;

// Keystreams of seeds first .. first + kVectors / kPieces - 1, kPieces
// 32-byte pieces each from byte pos of their rows on (counters[h] holds
// piece h's two counter blocks), XORed into the rows with the correction
// where a seed's mask is set. A vector holds two consecutive counter blocks
// of one seed, so its keystream is 32 contiguous bytes of the row and one
// broadcast round key serves the kPieces vectors of a seed.
template <int kPieces>
DPF_VAES256 inline void xorPieces(const uint128_t (*schedules)[kScheduled], int first, const uint64_t *corrected,
                                  const uint8_t *correction, uint8_t *rows, int len, int pos,
                                  const __m256i *counters) {
  constexpr int kSeeds = kVectors / kPieces;
  __m256i b[kVectors];
#pragma GCC unroll 8
  for (int h = 0; h < kPieces; h++) {
#pragma GCC unroll 8
    for (int s = 0; s < kSeeds; s++)
      b[kPieces * s + h] = _mm256_xor_si256(counters[h], broadcast(&schedules[0][first + s]));
  }
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int s = 0; s < kSeeds; s++) {
      const __m256i key = broadcast(&schedules[r][first + s]);
#pragma GCC unroll 8
      for (int h = 0; h < kPieces; h++) b[kPieces * s + h] = _mm256_aesenc_epi128(b[kPieces * s + h], key);
    }
  }
#pragma GCC unroll 8
  for (int s = 0; s < kSeeds; s++) {
    const __m256i key = broadcast(&schedules[10][first + s]);
    const __m256i applied = fullMask(corrected[first + s]);
    uint8_t *row = rows + (size_t)(first + s) * (size_t)len;
#pragma GCC unroll 8
    for (int h = 0; h < kPieces; h++) {
      const int at = pos + 32 * h, bytes = len - at;
      if (bytes <= 0) break;
      const __m256i stream = _mm256_xor_si256(_mm256_aesenclast_epi128(b[kPieces * s + h], key),
                                              _mm256_and_si256(applied, load256(correction + at)));
      if (bytes >= 32)
        store256(row + at, _mm256_xor_si256(load256(row + at), stream));
      else
        xorTail(row + at, stream, bytes);
    }
  }
}

// The rows of kScheduled seeds, a few pieces at a time across all of them
// (the counter blocks are formed once per piece): four pieces of each of two
// seeds in flight for long rows, down to one piece of each of eight seeds
// for short ones.
template <int kPieces>
DPF_VAES256 inline void xorRows(const uint128_t (*schedules)[kScheduled], const uint64_t *corrected,
                                const uint8_t *correction, uint8_t *rows, int len) {
  constexpr int kSeeds = kVectors / kPieces;
  for (int pos = 0; pos < len; pos += 32 * kPieces) {
    __m256i counters[kPieces];
    for (int h = 0; h < kPieces; h++) {
      // Counter blocks m and m + 1, big-endian in bytes 8..15.
      const uint64_t m = (uint64_t)(pos + 32 * h) / 16;
      counters[h] = _mm256_set_epi64x((long long)__builtin_bswap64(m + 1), 0, (long long)__builtin_bswap64(m), 0);
    }
    for (int first = 0; first < kScheduled; first += kSeeds)
      xorPieces<kPieces>(schedules, first, corrected, correction, rows, len, pos, counters);
  }
}

DPF_VAES256 int xorKeystreams(const uint128_t *seeds, const uint8_t *bits, int num, const uint8_t *correction,
                              uint8_t *rows, int len) {
  alignas(32) uint128_t schedules[11][kScheduled];
  uint64_t corrected[kScheduled];
  int i = 0;
  for (; i + kScheduled <= num; i += kScheduled) {
    __m256i rk[11][kVectors];
    scheduleSeeds(seeds + i, rk);
    for (int r = 0; r <= 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) store256(&schedules[r][2 * v], rk[r][v]);
    }
    for (int s = 0; s < kScheduled; s++) corrected[s] = bits[i + s];
    uint8_t *group = rows + (size_t)i * (size_t)len;
    if (len > 64)
      xorRows<4>(schedules, corrected, correction, group, len);
    else if (len > 32)
      xorRows<2>(schedules, corrected, correction, group, len);
    else
      xorRows<1>(schedules, corrected, correction, group, len);
  }
  return i;
}

}  // namespace

const VectorKernels *vaes256Kernels() {
  static const VectorKernels kernels = {encryptBlocks, expandNodes, ctrKeystreams,
                                        xorKeystreams, rowTags,     expandLeaves};
  return &kernels;
}

}  // namespace dpf

#else  // no 256-bit tier on this architecture.

namespace dpf {
const VectorKernels *vaes256Kernels() { return nullptr; }
}  // namespace dpf

#endif
