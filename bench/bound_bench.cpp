// The loops that bound the range, key generation and audit benchmarks, each
// doing only one kind of their work at their size: the output written and
// nothing else and the input read and nothing else (items = rows), the
// products of the audits alone (items = rows), the chain of dependent AES
// rounds of a 128-level walk (items = walks), and the AES blocks of a row
// with nothing else (items = rows). Read them against BM_AesUnitLimit (A).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "internal/aesni.h"
#include "internal/row_sums.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define BOUND_VAES __attribute__((target("aes,vaes,avx512f")))
#define BOUND_AESNI __attribute__((target("aes,sse2")))

namespace {

// Writes `bytes` bytes per row over `rows` rows, 64 bytes per store, with
// plain stores (arg 2 = 0) or stores that bypass the caches (1): the memory
// traffic of range evaluation's output (16 bytes per row for seeds, 32 with
// 16-byte shares).
BOUND_VAES void BM_OutputWrite(benchmark::State &state) {
  const int rows = (int)state.range(0), bytes = (int)state.range(1);
  const bool bypass = state.range(2) != 0;
  const size_t lines = (size_t)rows * (size_t)bytes / 64;
  std::vector<uint8_t> buffer(64 * (lines + 1), 1);
  uint8_t *out = buffer.data() + (64 - (uintptr_t)buffer.data() % 64) % 64;
  __m512i value = _mm512_set1_epi32(7);
  const __m512i step = _mm512_set1_epi32(1);
  for (auto _ : state) {
    for (size_t line = 0; line < lines; line++) {
      if (bypass)
        _mm512_stream_si512((__m512i *)(out + 64 * line), value);
      else
        _mm512_store_si512(out + 64 * line, value);
      value = _mm512_add_epi32(value, step);
    }
    _mm_sfence();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_OutputWrite)
    ->Args({1048576, 16, 0})
    ->Args({1048576, 16, 1})
    ->Args({1048576, 32, 0})
    ->Args({1048576, 32, 1});

// Reads `bytes` bytes per row over `rows` rows, 64 bytes per load: the
// memory traffic of the audits' input vectors (16 bytes per row; 32 for the
// masked server's two).
BOUND_VAES void BM_InputRead(benchmark::State &state) {
  const int rows = (int)state.range(0), bytes = (int)state.range(1);
  const size_t lines = (size_t)rows * (size_t)bytes / 64;
  std::vector<uint8_t> buffer(64 * (lines + 1), 1);
  const uint8_t *in = buffer.data() + (64 - (uintptr_t)buffer.data() % 64) % 64;
  for (auto _ : state) {
    __m512i sum = _mm512_setzero_si512();
    for (size_t line = 0; line < lines; line++) sum = _mm512_xor_si512(sum, _mm512_load_si512(in + 64 * line));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_InputRead)->Args({1000000, 16})->Args({1000000, 32});

// The audits' products alone: 1024 rows times their weights summed exactly
// (ProductSum, on IFMA where available), all in L1 (items = rows).
void BM_ProductSumInL1(benchmark::State &state) {
  constexpr int kRows = 1024;
  std::vector<uint128_t> rows(kRows), weights(kRows);
  for (int i = 0; i < kRows; i++) {
    rows[i] = (uint128_t)(i + 1) * 0x9e3779b97f4a7c15u;
    weights[i] = ~rows[i] >> 1;
  }
  for (auto _ : state) {
    dpf::ProductSum sum;
    sum.add((const uint8_t *)rows.data(), weights.data(), kRows);
    benchmark::DoNotOptimize(sum.residue());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ProductSumInL1);

// 128 levels of 10 dependent AES rounds each, nothing between them: the
// latency floor of one walk down a 128-level tree (genDPF, evalDPF).
BOUND_AESNI void BM_AesLatencyChain(benchmark::State &state) {
  __m128i b = _mm_set1_epi32(3);
  const __m128i key = _mm_set1_epi32(0x2b7e1516);
  for (auto _ : state) {
    for (int level = 0; level < 128; level++) {
#pragma GCC unroll 10
      for (int r = 0; r < 10; r++) b = _mm_aesenc_si128(b, key);
    }
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AesLatencyChain);

// arg blocks of AES per row for 2^20 rows (or 10^6), in registers, 32 blocks
// in flight: what a loop of that many blocks per row costs with nothing
// else (1: a weight; 2: the tree, or the layered audit's weights; 4: the
// tree and a leaf's key schedule and block; 5: the rounds' audit).
BOUND_VAES void BM_AesBlocksPerRow(benchmark::State &state) {
  const int rows = (int)state.range(0), blocks = (int)state.range(1);
  if (!dpf::aesTierAvailable(dpf::AesTier::vaes512)) {
    state.SkipWithError("no vector AES instructions");
    return;
  }
  constexpr int kVectors = 8;
  __m512i b[kVectors];
  for (int v = 0; v < kVectors; v++) b[v] = _mm512_set1_epi32(v + 1);
  const __m512i key = _mm512_set1_epi32(0x2b7e1516);
  const long long groups = (long long)rows * blocks / (4 * kVectors);
  for (auto _ : state) {
    for (long long g = 0; g < groups; g++) {
#pragma GCC unroll 10
      for (int r = 0; r < 10; r++) {
#pragma GCC unroll 8
        for (int v = 0; v < kVectors; v++) b[v] = _mm512_aesenc_epi128(b[v], key);
      }
    }
    for (int v = 0; v < kVectors; v++) benchmark::DoNotOptimize(b[v]);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_AesBlocksPerRow)
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Args({1048576, 2})
    ->Args({1048576, 4})
    ->Args({1000000, 5});

}  // namespace

#endif
