// AES-128 kernels on the AES instructions. The target attributes enable the
// instructions for these functions only, so the build needs no special flags
// and the library still loads on a CPU without them (aesniAvailable() then
// keeps every caller on EVP).
//
// Throughput comes from independent blocks in flight: each kernel keeps
// several blocks (or several keys) in registers and runs them through the
// rounds in lockstep, hiding the latency of one AES round.
#include "internal/aesni.h"

#include <atomic>
#include <cstring>

namespace dpf {
namespace {
std::atomic<bool> aesniSwitchedOff{false};
}  // namespace

bool aesniEnabled() { return aesniAvailable() && !aesniSwitchedOff.load(std::memory_order_relaxed); }
void setAesniEnabled(bool enabled) { aesniSwitchedOff.store(!enabled, std::memory_order_relaxed); }

}  // namespace dpf

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define DPF_AESNI __attribute__((target("aes,sse2")))

namespace dpf {
namespace {

DPF_AESNI inline __m128i load(const void *p) { return _mm_loadu_si128((const __m128i *)p); }
DPF_AESNI inline void store(void *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }

// Word i of the next round key is w_i ^ ... ^ w_0 ^ (the assist word): a
// prefix XOR over the four words, formed in two doubling steps.
DPF_AESNI inline __m128i nextRoundKey(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
  return _mm_xor_si128(key, assist);
}

// Round r of the key schedule for kLanes independent keys at once.
template <int kRcon, int kLanes>
DPF_AESNI inline void scheduleRound(__m128i (*rk)[11], int r) {
#pragma GCC unroll 8
  for (int j = 0; j < kLanes; j++)
    rk[j][r] = nextRoundKey(rk[j][r - 1], _mm_aeskeygenassist_si128(rk[j][r - 1], kRcon));
}

template <int kLanes>
DPF_AESNI inline void expandKeys(__m128i (*rk)[11]) {
  scheduleRound<0x01, kLanes>(rk, 1);
  scheduleRound<0x02, kLanes>(rk, 2);
  scheduleRound<0x04, kLanes>(rk, 3);
  scheduleRound<0x08, kLanes>(rk, 4);
  scheduleRound<0x10, kLanes>(rk, 5);
  scheduleRound<0x20, kLanes>(rk, 6);
  scheduleRound<0x40, kLanes>(rk, 7);
  scheduleRound<0x80, kLanes>(rk, 8);
  scheduleRound<0x1b, kLanes>(rk, 9);
  scheduleRound<0x36, kLanes>(rk, 10);
}

// Rounds 0..9 of kWidth blocks under one key; the caller finishes each
// block with aesenclast and a last round key of its choice.
template <int kWidth>
DPF_AESNI inline void firstRounds(const __m128i *rk, __m128i *b) {
#pragma GCC unroll 16
  for (int j = 0; j < kWidth; j++) b[j] = _mm_xor_si128(b[j], rk[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 16
    for (int j = 0; j < kWidth; j++) b[j] = _mm_aesenc_si128(b[j], rk[r]);
  }
}

template <int kWidth>
DPF_AESNI inline void encryptRun(const __m128i *rk, const uint8_t *in, uint8_t *out) {
  __m128i b[kWidth];
#pragma GCC unroll 16
  for (int j = 0; j < kWidth; j++) b[j] = load(in + 16 * j);
  firstRounds<kWidth>(rk, b);
#pragma GCC unroll 16
  for (int j = 0; j < kWidth; j++) store(out + 16 * j, _mm_aesenclast_si128(b[j], rk[10]));
}

DPF_AESNI inline void loadSchedule(const AesRoundKeys &keys, __m128i rk[11]) {
  for (int r = 0; r < 11; r++) rk[r] = load(keys.bytes[r]);
}

// All ones when bit 0 of v is set, zero otherwise.
DPF_AESNI inline __m128i lowBitMask(__m128i v) {
  return _mm_shuffle_epi32(_mm_srai_epi32(_mm_slli_epi32(v, 31), 31), 0);
}

// Children of kNodes nodes held in registers: child b of node p is
// MMO(u_b) ^ (cw_b if p's bit is 1), written to children[2j + b]. The
// feed-forward of MMO and the correction fold into the last round key:
// aesenclast(x, k ^ u ^ c) is AES(u) ^ u ^ c. The last keys are formed after
// the rounds, so that meanwhile mostly the blocks occupy registers.
template <int kNodes>
DPF_AESNI inline void expandInRegisters(const __m128i *rk, const __m128i *nodes, __m128i cwLeft,
                                        __m128i cwRight, __m128i *children) {
  const __m128i one = _mm_set_epi64x(0, 1);
  __m128i b[2 * kNodes];
#pragma GCC unroll 8
  for (int j = 0; j < kNodes; j++) {
    b[2 * j] = _mm_andnot_si128(one, nodes[j]);
    b[2 * j + 1] = _mm_or_si128(nodes[j], one);
  }
  firstRounds<2 * kNodes>(rk, b);
#pragma GCC unroll 8
  for (int j = 0; j < kNodes; j++) {
    const __m128i mask = lowBitMask(nodes[j]);
    const __m128i last0 = _mm_xor_si128(_mm_xor_si128(rk[10], _mm_andnot_si128(one, nodes[j])),
                                        _mm_and_si128(cwLeft, mask));
    const __m128i last1 = _mm_xor_si128(_mm_xor_si128(rk[10], _mm_or_si128(nodes[j], one)),
                                        _mm_and_si128(cwRight, mask));
    children[2 * j] = _mm_aesenclast_si128(b[2 * j], last0);
    children[2 * j + 1] = _mm_aesenclast_si128(b[2 * j + 1], last1);
  }
}

template <int kNodes>
DPF_AESNI inline void expandRun(const __m128i *rk, const uint128_t *parents, __m128i cwLeft,
                                __m128i cwRight, uint128_t *children) {
  __m128i nodes[kNodes], out[2 * kNodes];
#pragma GCC unroll 8
  for (int j = 0; j < kNodes; j++) nodes[j] = load(parents + j);
  expandInRegisters<kNodes>(rk, nodes, cwLeft, cwRight, out);
#pragma GCC unroll 16
  for (int j = 0; j < 2 * kNodes; j++) store(children + j, out[j]);
}

// Keystreams of kLanes seeds, block by block, all lanes in lockstep.
template <int kLanes>
DPF_AESNI inline void keystreamRun(const uint128_t *seeds, uint8_t *out, int len) {
  __m128i rk[kLanes][11];
#pragma GCC unroll 8
  for (int j = 0; j < kLanes; j++) rk[j][0] = load(seeds + j);
  expandKeys<kLanes>(rk);
  for (int pos = 0, m = 0; pos < len; pos += 16, m++) {
    // Counter block m, big-endian: bytes 8..15 hold m, bytes 0..7 are zero.
    const __m128i counter = _mm_set_epi64x((long long)__builtin_bswap64((uint64_t)m), 0);
    __m128i b[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; j++) b[j] = _mm_xor_si128(counter, rk[j][0]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; j++) b[j] = _mm_aesenc_si128(b[j], rk[j][r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; j++) b[j] = _mm_aesenclast_si128(b[j], rk[j][10]);
    const int n = len - pos < 16 ? len - pos : 16;
    for (int j = 0; j < kLanes; j++) {
      uint8_t *dst = out + (size_t)j * (size_t)len + pos;
      if (n == 16) {
        store(dst, b[j]);
      } else {
        uint8_t block[16];
        store(block, b[j]);
        std::memcpy(dst, block, (size_t)n);
      }
    }
  }
}

}  // namespace

bool aesniAvailable() {
  static const bool available = __builtin_cpu_supports("aes");
  return available;
}

DPF_AESNI void aesniExpandKey(const uint8_t key[16], AesRoundKeys *keys) {
  __m128i rk[1][11];
  rk[0][0] = load(key);
  expandKeys<1>(rk);
  for (int r = 0; r < 11; r++) store(keys->bytes[r], rk[0][r]);
}

DPF_AESNI void aesniEncryptBlocks(const AesRoundKeys &keys, const uint8_t *in, uint8_t *out,
                                  int numBlocks) {
  __m128i rk[11];
  loadSchedule(keys, rk);
  int i = vaesEnabled() ? vaesEncryptBlocks(keys, in, out, numBlocks) : 0;
  for (; i + 8 <= numBlocks; i += 8) encryptRun<8>(rk, in + 16 * i, out + 16 * i);
  for (; i < numBlocks; i++) encryptRun<1>(rk, in + 16 * i, out + 16 * i);
}

DPF_AESNI void aesniExpandNodes(const AesRoundKeys &keys, const uint128_t *parents, int num,
                                uint128_t cwLeft, uint128_t cwRight, uint128_t *children) {
  __m128i rk[11];
  loadSchedule(keys, rk);
  const __m128i left = load(&cwLeft), right = load(&cwRight);
  int i = vaesEnabled() ? vaesExpandNodes(keys, parents, num, cwLeft, cwRight, children) : 0;
  for (; i + 4 <= num; i += 4) expandRun<4>(rk, parents + i, left, right, children + 2 * i);
  for (; i + 2 <= num; i += 2) expandRun<2>(rk, parents + i, left, right, children + 2 * i);
  for (; i < num; i++) expandRun<1>(rk, parents + i, left, right, children + 2 * i);
}

DPF_AESNI uint128_t aesniWalkPath(const AesRoundKeys &keys, uint128_t root,
                                  const uint128_t *cwLeft, const uint128_t *cwRight, uint128_t x,
                                  int n, uint128_t *parent) {
  __m128i rk[11];
  loadSchedule(keys, rk);
  __m128i node = load(&root), above = node;
  for (int i = 1; i <= n; i++) {
    const long long bit = (long long)((x >> (n - i)) & 1);
    const __m128i right = _mm_set1_epi64x(-bit);
    __m128i children[2];
    expandInRegisters<1>(rk, &node, load(cwLeft + i - 1), load(cwRight + i - 1), children);
    above = node;
    node = _mm_xor_si128(children[0],
                         _mm_and_si128(_mm_xor_si128(children[0], children[1]), right));
  }
  store(parent, above);
  uint128_t reached;
  store(&reached, node);
  return reached;
}

DPF_AESNI void aesniGenPath(const AesRoundKeys &keys, uint128_t nodes[2], uint128_t index, int n,
                            uint128_t *sCW, int (*tCW)[2]) {
  __m128i rk[11];
  loadSchedule(keys, rk);
  const __m128i one = _mm_set_epi64x(0, 1), zero = _mm_setzero_si128();
  __m128i node[2] = {load(&nodes[0]), load(&nodes[1])};
  for (int i = 1; i <= n; i++) {
    const long long bit = (long long)((index >> (n - i)) & 1);
    const __m128i keep = _mm_set1_epi64x(-bit), keepBit = _mm_and_si128(keep, one);
    // c[2b + side]: child `side` of party b's node, uncorrected.
    __m128i c[4];
    expandInRegisters<2>(rk, node, zero, zero, c);
    const __m128i sides0 = _mm_xor_si128(c[0], c[1]), sides1 = _mm_xor_si128(c[2], c[3]);
    const __m128i kept0 = _mm_xor_si128(c[0], _mm_and_si128(sides0, keep));
    const __m128i kept1 = _mm_xor_si128(c[2], _mm_and_si128(sides1, keep));
    // The lost children differ by the seed correction.
    const __m128i lostDiff = _mm_xor_si128(_mm_xor_si128(kept0, sides0), _mm_xor_si128(kept1, sides1));
    const __m128i seedCw = _mm_andnot_si128(one, lostDiff);
    const __m128i cwLeft =
        _mm_xor_si128(_mm_and_si128(_mm_xor_si128(c[0], c[2]), one), _mm_xor_si128(keepBit, one));
    const __m128i cwRight = _mm_xor_si128(_mm_and_si128(_mm_xor_si128(c[1], c[3]), one), keepBit);
    const __m128i cwKept =
        _mm_xor_si128(cwLeft, _mm_and_si128(_mm_xor_si128(cwLeft, cwRight), keepBit));
    const __m128i applied = _mm_or_si128(seedCw, cwKept);
    node[0] = _mm_xor_si128(kept0, _mm_and_si128(applied, lowBitMask(node[0])));
    node[1] = _mm_xor_si128(kept1, _mm_and_si128(applied, lowBitMask(node[1])));
    store(sCW + i - 1, seedCw);
    tCW[i - 1][0] = _mm_cvtsi128_si32(cwLeft);
    tCW[i - 1][1] = _mm_cvtsi128_si32(cwRight);
  }
  store(&nodes[0], node[0]);
  store(&nodes[1], node[1]);
}

DPF_AESNI void aesniCtrKeystreams(const uint128_t *seeds, int num, uint8_t *out, int len) {
  if (len <= 0) return;
  int i = vaesEnabled() ? vaesCtrKeystreams(seeds, num, out, len) : 0;
  for (; i + 8 <= num; i += 8) keystreamRun<8>(seeds + i, out + (size_t)i * (size_t)len, len);
  for (; i < num; i++) keystreamRun<1>(seeds + i, out + (size_t)i * (size_t)len, len);
}

}  // namespace dpf

#else  // no AES instructions on this architecture: callers stay on EVP.

namespace dpf {

bool aesniAvailable() { return false; }
void aesniExpandKey(const uint8_t *, AesRoundKeys *) {}
void aesniEncryptBlocks(const AesRoundKeys &, const uint8_t *, uint8_t *, int) {}
void aesniExpandNodes(const AesRoundKeys &, const uint128_t *, int, uint128_t, uint128_t,
                      uint128_t *) {}
uint128_t aesniWalkPath(const AesRoundKeys &, uint128_t, const uint128_t *, const uint128_t *,
                        uint128_t, int, uint128_t *) {
  return 0;
}
void aesniGenPath(const AesRoundKeys &, uint128_t *, uint128_t, int, uint128_t *, int (*)[2]) {}
void aesniCtrKeystreams(const uint128_t *, int, uint8_t *, int) {}

}  // namespace dpf

#endif
