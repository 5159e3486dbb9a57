// Benchmarks of applying writes to a server's table: one key's 256-byte data
// shares XORed into 2^20 rows of 256 bytes (items = rows), 16 keys in one
// pass (items = rows x keys) on 1 to 8 threads (wall-clock time), and the
// loops that bound them: the AES units with nothing else to do (items =
// blocks), the AES work of one row's share in L1 (items = rows), and one
// read-modify-write pass over the table (items = rows).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "internal/aesni.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr int kRowBytes = 256;

// A table of `rows` rows, its pages touched once so no fault is timed.
std::vector<uint8_t> table(int rows) { return std::vector<uint8_t>((size_t)rows * kRowBytes, 0x6b); }

// numKeys distinct 128-level keys with 256 data bytes.
struct Keys {
  std::vector<std::unique_ptr<bench::KeyPair>> pairs;
  std::vector<const uint8_t *> k0;
  explicit Keys(int numKeys) {
    for (int i = 0; i < numKeys; i++) {
      pairs.emplace_back(new bench::KeyPair(kRowBytes, (uint128_t)(1000 + 77777 * i)));
      k0.push_back(pairs.back()->k0);
    }
  }
};

void BM_ApplyWrite(benchmark::State &state) {
  const int rows = (int)state.range(0);
  const Keys keys(1);
  std::vector<uint8_t> t = table(rows);
  for (auto _ : state) {
    evalDPFRangeXor(bench::prgContext(), keys.k0[0], 0, rows, kRowBytes, t.data());
    benchmark::DoNotOptimize(t.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ApplyWrite)->Arg(1048576);

void applyWrites(benchmark::State &state, int threads) {
  const int rows = (int)state.range(0), numKeys = (int)state.range(1);
  const Keys keys(numKeys);
  std::vector<uint8_t> t = table(rows);
  for (auto _ : state) {
    evalDPFRangeXorKeys(bench::prgContext(), keys.k0.data(), numKeys, 0, rows, kRowBytes, t.data(),
                        threads);
    benchmark::DoNotOptimize(t.data());
  }
  state.SetItemsProcessed(state.iterations() * rows * numKeys);
}

void BM_ApplyWrites(benchmark::State &state) { applyWrites(state, 1); }
BENCHMARK(BM_ApplyWrites)->Args({1048576, 16});

void BM_ApplyWritesThreads(benchmark::State &state) { applyWrites(state, (int)state.range(2)); }
BENCHMARK(BM_ApplyWritesThreads)
    ->Args({1048576, 16, 1})
    ->Args({1048576, 16, 2})
    ->Args({1048576, 16, 4})
    ->Args({1048576, 16, 8})
    ->UseRealTime();

// Rows [first, end) XORed with a pattern, 64 bytes at a time.
void xorPattern(uint8_t *table, int64_t first, int64_t end, uint64_t pattern) {
  uint64_t *words = (uint64_t *)table;
  for (int64_t i = first * (kRowBytes / 8); i < end * (kRowBytes / 8); i += 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) words[i + j] ^= pattern;
  }
}

// One read-modify-write pass over the table on T threads: the memory traffic
// of applying one write, and nothing else.
void BM_TableRmw(benchmark::State &state) {
  const int rows = (int)state.range(0), threads = (int)state.range(1);
  std::vector<uint8_t> t = table(rows);
  for (auto _ : state) {
    std::vector<std::thread> others;
    for (int p = 1; p < threads; p++)
      others.emplace_back(xorPattern, t.data(), (int64_t)rows * p / threads, (int64_t)rows * (p + 1) / threads,
                          (uint64_t)p);
    xorPattern(t.data(), 0, rows / threads, 0x9e3779b97f4a7c15u);
    for (std::thread &o : others) o.join();
    benchmark::DoNotOptimize(t.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_TableRmw)
    ->Args({1048576, 1})
    ->Args({1048576, 8})
    ->Args({4194304, 1})
    ->Args({4194304, 8})
    ->UseRealTime();

#if defined(__x86_64__)

#define BENCH_AESNI __attribute__((target("aes,sse2")))
#define BENCH_VAES256 __attribute__((target("aes,vaes,avx2")))
#define BENCH_VAES512 __attribute__((target("aes,vaes,avx512f")))

// The AES units' limit on each tier (that tier's unit A): independent
// registers in flight (12 of 16 on AES-NI and the 256-bit tier, 16 of 32 on
// the 512-bit one), AES rounds only; ten rounds make a block (items = blocks).
constexpr int kLimitRounds = 1000;

bool tierMissing(benchmark::State &state, dpf::AesTier tier) {
  if (dpf::aesTierAvailable(tier)) return false;
  state.SkipWithError((std::string(dpf::aesTierName(tier)) + " is not on this CPU").c_str());
  return true;
}

void countBlocks(benchmark::State &state, int blocksInFlight) {
  state.SetItemsProcessed(state.iterations() * blocksInFlight * kLimitRounds / 10);
}

BENCH_AESNI void BM_AesUnitLimitAesni(benchmark::State &state) {
  if (tierMissing(state, dpf::AesTier::aesni)) return;
  constexpr int kRegisters = 12;
  __m128i b[kRegisters];
  for (int v = 0; v < kRegisters; v++) b[v] = _mm_set1_epi32(v + 1);
  const __m128i key = _mm_set1_epi32(0x2b7e1516);
  for (auto _ : state) {
    for (int r = 0; r < kLimitRounds; r++) {
#pragma GCC unroll 16
      for (int v = 0; v < kRegisters; v++) b[v] = _mm_aesenc_si128(b[v], key);
    }
    for (int v = 0; v < kRegisters; v++) benchmark::DoNotOptimize(b[v]);
  }
  countBlocks(state, kRegisters);
}
BENCHMARK(BM_AesUnitLimitAesni)->Name("BM_AesUnitLimit/aesni");

BENCH_VAES256 void BM_AesUnitLimitVaes256(benchmark::State &state) {
  if (tierMissing(state, dpf::AesTier::vaes256)) return;
  constexpr int kRegisters = 12;
  __m256i b[kRegisters];
  for (int v = 0; v < kRegisters; v++) b[v] = _mm256_set1_epi32(v + 1);
  const __m256i key = _mm256_set1_epi32(0x2b7e1516);
  for (auto _ : state) {
    for (int r = 0; r < kLimitRounds; r++) {
#pragma GCC unroll 16
      for (int v = 0; v < kRegisters; v++) b[v] = _mm256_aesenc_epi128(b[v], key);
    }
    for (int v = 0; v < kRegisters; v++) benchmark::DoNotOptimize(b[v]);
  }
  countBlocks(state, 2 * kRegisters);
}
BENCHMARK(BM_AesUnitLimitVaes256)->Name("BM_AesUnitLimit/vaes256");

BENCH_VAES512 void BM_AesUnitLimitVaes512(benchmark::State &state) {
  if (tierMissing(state, dpf::AesTier::vaes512)) return;
  constexpr int kRegisters = 16;
  __m512i b[kRegisters];
  for (int v = 0; v < kRegisters; v++) b[v] = _mm512_set1_epi32(v + 1);
  const __m512i key = _mm512_set1_epi32(0x2b7e1516);
  for (auto _ : state) {
    for (int r = 0; r < kLimitRounds; r++) {
#pragma GCC unroll 16
      for (int v = 0; v < kRegisters; v++) b[v] = _mm512_aesenc_epi128(b[v], key);
    }
    for (int v = 0; v < kRegisters; v++) benchmark::DoNotOptimize(b[v]);
  }
  countBlocks(state, 4 * kRegisters);
}
BENCHMARK(BM_AesUnitLimitVaes512)->Name("BM_AesUnitLimit/vaes512");

#endif

// The AES work of one key's write without the table: 64 rows' keystreams
// (key schedule and 16 blocks each) XORed into 16 KiB that stay in L1, on
// the tier in use.
void BM_RowKeystreamsInL1(benchmark::State &state) {
  const dpf::VectorKernels *wide = dpf::vectorKernels();
  if (!wide) {
    state.SkipWithError("no AES instructions");
    return;
  }
  constexpr int kRows = 64;
  std::vector<uint128_t> seeds(kRows);
  for (int i = 0; i < kRows; i++) seeds[i] = (uint128_t)(i + 1) * 0x9e3779b97f4a7c15u;
  std::vector<uint8_t> bits(kRows, 1), correction(kRowBytes, 0x11), rows = table(kRows);
  for (auto _ : state) {
    wide->xorKeystreams(seeds.data(), bits.data(), kRows, correction.data(), rows.data(), kRowBytes);
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_RowKeystreamsInL1);

}  // namespace
