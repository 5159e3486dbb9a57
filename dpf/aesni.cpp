// AES-128 kernels on the AES instructions. The target attributes enable the
// instructions for these functions only, so the build needs no special flags
// and the library still loads on a CPU without them (aesniAvailable() then
// keeps every caller on EVP).
//
// Throughput comes from independent blocks in flight: each kernel keeps
// several blocks (or several keys) in registers and runs them through the
// rounds in lockstep, hiding the latency of one AES round.
#include "internal/aesni.h"

#include "internal/block.h"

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
  static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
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
  const VectorKernels *wide = vectorKernels();
  int i = wide ? wide->encryptBlocks(keys, in, out, numBlocks) : 0;
  for (; i < numBlocks; i++) encryptRun<1>(rk, in + 16 * i, out + 16 * i);
}

DPF_AESNI void aesniExpandNodes(const AesRoundKeys &keys, const uint128_t *parents, int num,
                                uint128_t cwLeft, uint128_t cwRight, uint128_t *children) {
  __m128i rk[11];
  loadSchedule(keys, rk);
  const __m128i left = load(&cwLeft), right = load(&cwRight);
  const VectorKernels *wide = vectorKernels();
  int i = wide ? wide->expandNodes(keys, parents, num, cwLeft, cwRight, children) : 0;
  for (; i + 4 <= num; i += 4) expandRun<4>(rk, parents + i, left, right, children + 2 * i);
  for (; i + 2 <= num; i += 2) expandRun<2>(rk, parents + i, left, right, children + 2 * i);
  for (; i < num; i++) expandRun<1>(rk, parents + i, left, right, children + 2 * i);
}

// The walks below are chains of dependent levels, so what counts is the
// latency from one level's last round to the next level's first. Each keeps
// a node's AES input with round key 0 already XORed in (x = u ^ rk0): the
// feed-forward then folds into the last round key as rk10 ^ x, the round's
// output is the child XOR rk0, and the next input is that output with bit 0
// replaced by the next input bit XOR bit 0 of rk0, one AND and one OR.

// x = u ^ rk0 for u = node's seed with bit 0 set to bit 0 of `bit`.
DPF_AESNI inline __m128i roundZeroInput(__m128i node, __m128i bit, __m128i rk0) {
  const __m128i one = _mm_set_epi64x(0, 1);
  return _mm_xor_si128(_mm_or_si128(_mm_andnot_si128(one, node), bit), rk0);
}

// The AES input bit of level i (1..n) as a block holding bit 0 only.
DPF_AESNI inline __m128i pathBit(uint128_t x, int n, int i) {
  return _mm_cvtsi32_si128(indexBit(x, n, i));
}

// v with its bit 0 replaced by e's (e holds bit 0 only).
DPF_AESNI inline __m128i withBit0(__m128i v, __m128i e) {
  const __m128i one = _mm_set_epi64x(0, 1);
  return _mm_or_si128(_mm_andnot_si128(one, v), e);
}

// Rounds 1..9 of kWidth blocks whose round 0 is done.
template <int kWidth>
DPF_AESNI inline void middleRounds(const __m128i *rk, __m128i *b) {
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 4
    for (int j = 0; j < kWidth; j++) b[j] = _mm_aesenc_si128(b[j], rk[r]);
  }
}

// Only the child that x names is encrypted: the walk keeps x's side, as
// MMO(u) ^ (cw of that side where the node's bit is 1).
DPF_AESNI uint128_t aesniWalkPath(const AesRoundKeys &keys, uint128_t root,
                                  const uint128_t *cwLeft, const uint128_t *cwRight, uint128_t x,
                                  int n, uint128_t *parent) {
  __m128i rk[11];
  loadSchedule(keys, rk);
  const __m128i one = _mm_set_epi64x(0, 1), rk0Bit = _mm_and_si128(rk[0], one);
  __m128i node = load(&root), above = node;
  if (n > 0) {
    __m128i in = roundZeroInput(node, pathBit(x, n, 1), rk[0]);
    for (int i = 1; i <= n; i++) {
      const long long bit = (long long)indexBit(x, n, i);
      const __m128i right = _mm_set1_epi64x(-bit);
      const __m128i cwL = load(cwLeft + i - 1), cwR = load(cwRight + i - 1);
      const __m128i cw = _mm_xor_si128(cwL, _mm_and_si128(_mm_xor_si128(cwL, cwR), right));
      const __m128i last = _mm_xor_si128(_mm_xor_si128(rk[10], in), _mm_and_si128(cw, lowBitMask(node)));
      __m128i b = in;
      middleRounds<1>(rk, &b);
      // The child XOR rk0.
      const __m128i out = _mm_aesenclast_si128(b, last);
      const __m128i nextBit = i < n ? pathBit(x, n, i + 1) : _mm_setzero_si128();
      above = node;
      node = _mm_xor_si128(out, rk[0]);
      in = withBit0(out, _mm_xor_si128(nextBit, rk0Bit));
    }
  }
  store(parent, above);
  uint128_t reached;
  store(&reached, node);
  return reached;
}

// Both parties' nodes go through the rounds as (kept side, lost side), the
// kept side being the one index names, so nothing is selected after the
// rounds. With K_b, L_b party b's kept and lost children XOR rk0, the lost
// children differ by D = L_0 ^ L_1 (the seed correction is D without bit 0,
// the lost side's bit correction bit 0 of D), and the kept side's bit
// correction is 1 ^ bit 0 of K_0 ^ K_1. The party whose bit is 1 applies
// them, so its next input is K_b ^ D in bits 1..127: three operations
// between one level's last round and the next one's first.
DPF_AESNI void aesniGenPath(const AesRoundKeys &keys, uint128_t nodes[2], uint128_t index, int n,
                            uint128_t *sCW, int (*tCW)[2]) {
  if (n <= 0) return;
  __m128i rk[11];
  loadSchedule(keys, rk);
  const __m128i one = _mm_set_epi64x(0, 1), rk0Bit = _mm_and_si128(rk[0], one);
  const int rk0Low = _mm_cvtsi128_si32(rk[0]) & 1;
  // in[2b + 0]: party b's kept side, in[2b + 1]: its lost side.
  __m128i in[4];
  const __m128i firstBit = pathBit(index, n, 1);
  for (int b = 0; b < 2; b++) {
    in[2 * b] = roundZeroInput(load(&nodes[b]), firstBit, rk[0]);
    in[2 * b + 1] = _mm_xor_si128(in[2 * b], one);
  }
  // The control bits, as 0 or 1, kept in general registers off the chain.
  int bits[2] = {(int)(nodes[0] & 1), (int)(nodes[1] & 1)};
  for (int i = 1; i <= n; i++) {
    const int keep = indexBit(index, n, i);
    // Bits 1..127 where party b's bit is 1: where it applies the seed correction.
    const __m128i applies[2] = {_mm_andnot_si128(one, _mm_set1_epi64x(-(long long)bits[0])),
                                _mm_andnot_si128(one, _mm_set1_epi64x(-(long long)bits[1]))};
    __m128i out[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) out[j] = in[j];
    middleRounds<4>(rk, out);
#pragma GCC unroll 4
    for (int j = 0; j < 4; j++) out[j] = _mm_aesenclast_si128(out[j], _mm_xor_si128(rk[10], in[j]));
    const __m128i lostDiff = _mm_xor_si128(out[1], out[3]);
    const __m128i nextKeep = _mm_xor_si128(i < n ? pathBit(index, n, i + 1) : _mm_setzero_si128(), rk0Bit);
    const __m128i nextLost = _mm_xor_si128(nextKeep, one);
    for (int b = 0; b < 2; b++) {
      const __m128i applied = _mm_and_si128(lostDiff, applies[b]);
      in[2 * b] = _mm_xor_si128(withBit0(out[2 * b], nextKeep), applied);
      in[2 * b + 1] = _mm_xor_si128(withBit0(out[2 * b], nextLost), applied);
    }
    // The kept child's bit, corrected where the party's bit was 1.
    const int kept0 = (_mm_cvtsi128_si32(out[0]) & 1) ^ rk0Low, kept1 = (_mm_cvtsi128_si32(out[2]) & 1) ^ rk0Low;
    const int keptCw = 1 ^ kept0 ^ kept1;
    const int lostCw = _mm_cvtsi128_si32(lostDiff) & 1;
    bits[0] = kept0 ^ (keptCw & bits[0]);
    bits[1] = kept1 ^ (keptCw & bits[1]);
    store(sCW + i - 1, _mm_andnot_si128(one, lostDiff));
    const int swap = (keptCw ^ lostCw) & keep;
    tCW[i - 1][0] = keptCw ^ swap;
    tCW[i - 1][1] = lostCw ^ swap;
  }
  // The last inputs hold the seeds in bits 1..127.
  for (int b = 0; b < 2; b++) {
    const __m128i seed = _mm_andnot_si128(one, _mm_xor_si128(in[2 * b], rk[0]));
    store(&nodes[b], _mm_or_si128(seed, _mm_cvtsi32_si128(bits[b])));
  }
}

DPF_AESNI void aesniCtrKeystreams(const uint128_t *seeds, int num, uint8_t *out, int len) {
  if (len <= 0) return;
  const VectorKernels *wide = vectorKernels();
  int i = wide ? wide->ctrKeystreams(seeds, num, out, len) : 0;
  for (; i + 2 <= num; i += 2) keystreamRun<2>(seeds + i, out + (size_t)i * (size_t)len, len);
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
