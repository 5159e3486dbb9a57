// The kernels that both vector AES tiers share, written once over a tier's
// vector: vaes.cpp (512-bit registers, four blocks) and vaes256.cpp (256-bit
// registers, two blocks) include this file in their anonymous namespace
// after defining DPF_TIER_TARGET, the target attribute of their
// instructions, and a struct Lanes of the vector operations:
//   V, kBlocks                  the vector type and its blocks;
//   load, store, bxor, aesenc, aesenclast, broadcast (a block in every lane),
//   set1 (a 32-bit word everywhere), shuffleBytes, shiftLanes<n> (each lane
//   shifted left by n bytes);
//   counterBlocks(m)            big-endian counter blocks m .. m + kBlocks - 1;
//   band;
//   withCorrection(v, bit, c)   v, XORed with c where bit 0 of bit is set;
//   withCorrections(v, bits, c) v, XORed with c in lane l where bit 0 of
//                               bits[l] is set;
//   rowBlocks(r, high, bits)    the tag inputs of rows r .., lane l's low
//                               word r + l, its high word high | (bit 0 of
//                               bits[l]);
//   xorInto(p, v, bytes)        the first min(bytes, 16 kBlocks) bytes of v
//                               XORed into p;
//   prfCounts(c), prfStep       the row PRF's counts c .. in the lanes' low
//                               words, and the step to the next vector;
//   highWordAllOnes(v)          nonzero when a lane's high word is all ones.
// Each kernel takes the leading part of its input in whole groups and
// returns how much it did; the 128-bit kernels of aesni.cpp finish the rest.
#ifndef DPF_INTERNAL_VECTOR_AES_H
#define DPF_INTERNAL_VECTOR_AES_H

// Eight vectors in flight hide the latency of a round.
constexpr int kVectors = 8;
using V = Lanes::V;
constexpr int kBlocks = Lanes::kBlocks;
// Bytes of one vector of consecutive blocks.
constexpr int kPieceBytes = 16 * kBlocks;

const int kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

DPF_TIER_TARGET inline void broadcastSchedule(const AesRoundKeys &keys, V rk[11]) {
  for (int r = 0; r < 11; r++) rk[r] = Lanes::broadcast(keys.bytes[r]);
}

// Rounds 1..9 of kVectors vectors under a shared schedule.
DPF_TIER_TARGET inline void middleRounds(const V *rk, V *b) {
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = Lanes::aesenc(b[v], rk[r]);
  }
}

// Rounds 0..9 of kVectors vectors under a shared schedule.
DPF_TIER_TARGET inline void firstRounds(const V *rk, V *b) {
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) b[v] = Lanes::bxor(b[v], rk[0]);
  middleRounds(rk, b);
}

// Next round keys of one key per lane. SubWord(RotWord(w3)) ^ rcon comes
// from aesenclast on RotWord(w3) copied to all four columns, where
// ShiftRows changes nothing; then the prefix XOR of the four words.
DPF_TIER_TARGET inline V nextRoundKeys(V key, int rcon) {
  const V t = Lanes::aesenclast(Lanes::shuffleBytes(key, Lanes::set1(0x0c0f0e0d)), Lanes::set1(rcon));
  key = Lanes::bxor(key, Lanes::template shiftLanes<4>(key));
  key = Lanes::bxor(key, Lanes::template shiftLanes<8>(key));
  return Lanes::bxor(key, t);
}

// The key schedules of kVectors vectors of seeds, side by side (one after
// another they would wait on each round's latency).
DPF_TIER_TARGET inline void scheduleSeeds(const uint128_t *seeds, V (*rk)[kVectors]) {
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) rk[0][v] = Lanes::load(seeds + kBlocks * v);
  for (int r = 1; r <= 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) rk[r][v] = nextRoundKeys(rk[r - 1][v], kRcon[r - 1]);
  }
}

// The first keystream block of the seeds of each vector: counter block 0 is
// zero, so round 0 leaves the seed; each round key is used as it is formed,
// and the schedules never leave the registers.
DPF_TIER_TARGET inline void firstBlocksInRegisters(const V *seeds, V *out) {
  V rk[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) out[v] = rk[v] = seeds[v];
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      rk[v] = nextRoundKeys(rk[v], kRcon[r - 1]);
      out[v] = Lanes::aesenc(out[v], rk[v]);
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) out[v] = Lanes::aesenclast(out[v], nextRoundKeys(rk[v], kRcon[9]));
}

DPF_TIER_TARGET int encryptBlocks(const AesRoundKeys &keys, const uint8_t *in, uint8_t *out, int numBlocks) {
  constexpr int kGroup = kBlocks * kVectors;
  if (numBlocks < kGroup) return 0;
  V rk[11];
  broadcastSchedule(keys, rk);
  int i = 0;
  for (; i + kGroup <= numBlocks; i += kGroup) {
    V b[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = Lanes::load(in + 16 * (i + kBlocks * v));
    firstRounds(rk, b);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) Lanes::store(out + 16 * (i + kBlocks * v), Lanes::aesenclast(b[v], rk[10]));
  }
  return i;
}

DPF_TIER_TARGET int ctrKeystreams(const uint128_t *seeds, int num, uint8_t *out, int len) {
  constexpr int kGroup = kBlocks * kVectors;
  int i = 0;
  if (len == 16) {
    for (; i + kGroup <= num; i += kGroup) {
      V s[kVectors], b[kVectors];
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) s[v] = Lanes::load(seeds + i + kBlocks * v);
      firstBlocksInRegisters(s, b);
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) Lanes::store(out + 16 * (size_t)(i + kBlocks * v), b[v]);
    }
    return i;
  }
  for (; i + kGroup <= num; i += kGroup) {
    V rk[11][kVectors];
    scheduleSeeds(seeds + i, rk);
    uint8_t *group = out + (size_t)i * (size_t)len;
    for (int pos = 0, m = 0; pos < len; pos += 16, m++) {
      // Counter block m, big-endian, in every lane.
      const uint64_t counterBlock[2] = {0, __builtin_bswap64((uint64_t)m)};
      const V counter = Lanes::broadcast(counterBlock);
      V b[kVectors];
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) b[v] = Lanes::bxor(counter, rk[0][v]);
#pragma GCC unroll 9
      for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; v++) b[v] = Lanes::aesenc(b[v], rk[r][v]);
      }
      const int n = len - pos < 16 ? len - pos : 16;
      for (int v = 0; v < kVectors; v++) {
        alignas(64) uint8_t lanes[kPieceBytes];
        Lanes::store(lanes, Lanes::aesenclast(b[v], rk[10][v]));
        for (int lane = 0; lane < kBlocks; lane++)
          std::memcpy(group + (size_t)(kBlocks * v + lane) * (size_t)len + pos, lanes + 16 * lane, (size_t)n);
      }
    }
  }
  return i;
}

// Seeds whose key schedules are formed together for xorKeystreams.
constexpr int kScheduled = kBlocks * kVectors;

// Keystreams of seeds first .. first + kVectors / kPieces - 1, kPieces
// pieces of kPieceBytes each from byte pos of their rows on (counters[h]
// holds piece h's counter blocks), XORed into the rows with the correction
// where a seed's bit is set. A vector holds consecutive counter blocks of
// one seed, so its keystream is contiguous bytes of the row and one
// broadcast round key serves the kPieces vectors of a seed.
template <int kPieces>
DPF_TIER_TARGET inline void xorPieces(const uint128_t (*schedules)[kScheduled], int first, const uint8_t *bits,
                                      const uint8_t *correction, uint8_t *rows, int len, int pos,
                                      const V *counters) {
  constexpr int kSeeds = kVectors / kPieces;
  V b[kVectors];
#pragma GCC unroll 8
  for (int h = 0; h < kPieces; h++) {
#pragma GCC unroll 8
    for (int s = 0; s < kSeeds; s++)
      b[kPieces * s + h] = Lanes::bxor(counters[h], Lanes::broadcast(&schedules[0][first + s]));
  }
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int s = 0; s < kSeeds; s++) {
      const V key = Lanes::broadcast(&schedules[r][first + s]);
#pragma GCC unroll 8
      for (int h = 0; h < kPieces; h++) b[kPieces * s + h] = Lanes::aesenc(b[kPieces * s + h], key);
    }
  }
  // The seeds' bits are read before any row is written (a row's bytes
  // could alias them, so after a store they would be read again).
  uint8_t seedBits[kSeeds];
#pragma GCC unroll 8
  for (int s = 0; s < kSeeds; s++) seedBits[s] = bits[first + s];
#pragma GCC unroll 8
  for (int s = 0; s < kSeeds; s++) {
    const V key = Lanes::broadcast(&schedules[10][first + s]);
    uint8_t *row = rows + (size_t)(first + s) * (size_t)len;
#pragma GCC unroll 8
    for (int h = 0; h < kPieces; h++) {
      const int at = pos + kPieceBytes * h;
      if (len <= at) break;
      const V stream = Lanes::withCorrection(Lanes::aesenclast(b[kPieces * s + h], key), seedBits[s],
                                             Lanes::load(correction + at));
      Lanes::xorInto(row + at, stream, len - at);
    }
  }
}

// The rows of kScheduled seeds, a few pieces at a time across all of them
// (the counter blocks are formed once per piece): four pieces of each of two
// seeds in flight for long rows, down to one piece of each of eight seeds
// for short ones.
template <int kPieces>
DPF_TIER_TARGET inline void xorRows(const uint128_t (*schedules)[kScheduled], const uint8_t *bits,
                                    const uint8_t *correction, uint8_t *rows, int len) {
  constexpr int kSeeds = kVectors / kPieces;
  for (int pos = 0; pos < len; pos += kPieceBytes * kPieces) {
    V counters[kPieces];
    for (int h = 0; h < kPieces; h++) counters[h] = Lanes::counterBlocks((uint64_t)(pos + kPieceBytes * h) / 16);
    for (int first = 0; first < kScheduled; first += kSeeds)
      xorPieces<kPieces>(schedules, first, bits, correction, rows, len, pos, counters);
  }
}

// The key schedules of a group's seeds are formed first, side by side, and
// stored; then the seeds run through the rounds a few at a time.
DPF_TIER_TARGET int xorKeystreams(const uint128_t *seeds, const uint8_t *bits, int num, const uint8_t *correction,
                                  uint8_t *rows, int len) {
  alignas(64) uint128_t schedules[11][kScheduled];
  int i = 0;
  for (; i + kScheduled <= num; i += kScheduled) {
    V rk[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      rk[v] = Lanes::load(seeds + i + kBlocks * v);
      Lanes::store(&schedules[0][kBlocks * v], rk[v]);
    }
    for (int r = 1; r <= 10; r++) {
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; v++) {
        rk[v] = nextRoundKeys(rk[v], kRcon[r - 1]);
        Lanes::store(&schedules[r][kBlocks * v], rk[v]);
      }
    }
    uint8_t *group = rows + (size_t)i * (size_t)len;
    if (len > 2 * kPieceBytes)
      xorRows<4>(schedules, bits + i, correction, group, len);
    else if (len > kPieceBytes)
      xorRows<2>(schedules, bits + i, correction, group, len);
    else
      xorRows<1>(schedules, bits + i, correction, group, len);
  }
  return i;
}

// Rows per group of the audit's tags.
constexpr int kTagGroup = kBlocks * kVectors;

// Rounds 1..9 of kVectors vectors, with the products of rows [first, end)
// of the previous group (at tags and weights) spread over the rounds, so
// that the multiplies run beside the AES units. Unrolled, every bound is a
// constant and the sums stay in registers.
template <int kFirst, int kEnd>
DPF_TIER_TARGET inline void roundsWithProducts(const V *rk, V *b, const uint128_t *tags, const uint128_t *weights,
                                               WordProducts &sums) {
#pragma GCC unroll 9
  for (int r = 1; r < 10; r++) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) b[v] = Lanes::aesenc(b[v], rk[r]);
    // Constant bounds once the rounds are unrolled: the compiler peels it
    // (an unroll pragma here is ignored, with a warning, without optimisation).
    for (int k = kFirst + (kEnd - kFirst) * (r - 1) / 9; k < kFirst + (kEnd - kFirst) * r / 9; k++)
      sums.addRow((const uint8_t *)(tags + k), weights[k]);
  }
}

// The tags of one group of rows from row i on. With kProducts the products
// of the previous group's tags (i - kTagGroup on) run during its rounds.
template <bool kProducts>
DPF_TIER_TARGET inline void tagGroup(const V *rk, V corr, V keep, uint64_t firstRow, uint64_t highWord,
                                     const uint128_t *seeds, const uint8_t *bits, int i, uint128_t *tags,
                                     const uint128_t *weights, WordProducts &sums) {
  constexpr int kHalf = kProducts ? kTagGroup / 2 : 0, kAll = kProducts ? kTagGroup : 0;
  const uint128_t *previous = tags + i - kAll, *previousWeights = weights + i - kAll;
  const V firstLast = Lanes::bxor(rk[10], rk[0]);
  V b[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++)
    b[v] = Lanes::bxor(rk[0], Lanes::rowBlocks(firstRow + (uint64_t)(i + kBlocks * v), highWord,
                                               bits + i + kBlocks * v));
  roundsWithProducts<0, kHalf>(rk, b, previous, previousWeights, sums);
  // The seed and the second pass's round 0 fold into the first pass's last
  // round (the seeds read only now, so that the rounds have the registers).
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++)
    b[v] = Lanes::aesenclast(b[v], Lanes::bxor(firstLast, Lanes::load(seeds + i + kBlocks * v)));
  roundsWithProducts<kHalf, kAll>(rk, b, previous, previousWeights, sums);
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; v++) {
    const V lastKey = Lanes::withCorrections(rk[10], bits + i + kBlocks * v, corr);
    Lanes::store(tags + i + kBlocks * v, Lanes::band(Lanes::aesenclast(b[v], lastKey), keep));
  }
}

// The rounds' audit tags (VectorKernels::rowTags), kBlocks rows per vector.
// The products of a group's tags with the weights run during the next
// group's rounds (the last group's after them).
DPF_TIER_TARGET int rowTags(const AesRoundKeys &keys, uint64_t firstRow, uint64_t highWord, const uint128_t *seeds,
                            const uint8_t *bits, int num, uint128_t correction, uint128_t mask, uint128_t *tags,
                            const uint128_t *weights, WordProducts *fold) {
  if (num < kTagGroup) return 0;
  V rk[11];
  broadcastSchedule(keys, rk);
  const V corr = Lanes::broadcast(&correction), keep = Lanes::broadcast(&mask);
  WordProducts sums = fold ? *fold : WordProducts{};
  int i = 0;
  tagGroup<false>(rk, corr, keep, firstRow, highWord, seeds, bits, i, tags, weights, sums);
  for (i = kTagGroup; i + kTagGroup <= num; i += kTagGroup) {
    if (fold)
      tagGroup<true>(rk, corr, keep, firstRow, highWord, seeds, bits, i, tags, weights, sums);
    else
      tagGroup<false>(rk, corr, keep, firstRow, highWord, seeds, bits, i, tags, weights, sums);
  }
  if (fold) {
    sums.add((const uint8_t *)(tags + i - kTagGroup), weights + i - kTagGroup, kTagGroup);
    *fold = sums;
  }
  return i;
}

// The row PRF's first tries (see row_prf.h): count c's block is in = base ^
// c, its value AES(in) ^ in, XORed with rows[c - first] when kMask. Sets
// *candidate when a value's high word is all ones.
template <bool kMask>
DPF_TIER_TARGET int prfRun(const AesRoundKeys &keys, uint128_t base, uint32_t first, int num, const uint128_t *rows,
                           uint128_t *out, bool *candidate) {
  constexpr int kGroup = kBlocks * kVectors;
  V rk[11];
  broadcastSchedule(keys, rk);
  const V b = Lanes::broadcast(&base);
  int allOnes = 0;
  int i = 0;
  for (; num - i >= kGroup; i += kGroup) {
    V counts = Lanes::prfCounts(first + (uint32_t)i);
    V in[kVectors], x[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      in[v] = Lanes::bxor(b, counts);
      x[v] = Lanes::bxor(in[v], rk[0]);
      counts = Lanes::prfStep(counts);
    }
    middleRounds(rk, x);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; v++) {
      V value = Lanes::aesenclast(x[v], Lanes::bxor(rk[10], in[v]));
      allOnes |= Lanes::highWordAllOnes(value);
      if (kMask) value = Lanes::bxor(value, Lanes::load(rows + i + kBlocks * v));
      Lanes::store(out + i + kBlocks * v, value);
    }
  }
  if (allOnes) *candidate = true;
  return i;
}

DPF_TIER_TARGET int rowPrf(const AesRoundKeys &keys, uint128_t base, uint32_t first, int num, const uint128_t *rows,
                           uint128_t *out, bool *candidate) {
  return rows ? prfRun<true>(keys, base, first, num, rows, out, candidate)
              : prfRun<false>(keys, base, first, num, nullptr, out, candidate);
}

#endif
