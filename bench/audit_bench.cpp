// Benchmarks of the audits' per-row loops, for 1,000 to 1,000,000 rows
// (items = rows), and of the threaded server loops on 1,000,000 rows over
// 1 to 15 threads (wall-clock time). Read them against BM_AesEcbBulk's time
// per block and BM_Sha256Bulk's time per 16 bytes from the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"

namespace {

// Every run audits under the same seed. The setup proof and the layered audit take its 16 bytes as
// they lie in memory, the riposte calls take the value itself.
constexpr uint128_t kSeed = ((uint128_t)0x0123456789abcdefULL << 64) | 0xfedcba9876543210ULL;

// The salt alone seeds the generator, so a benchmark gets the same rows on every run. Inputs that
// must be unrelated, such as the two vectors of the client audit, need different salts.
std::vector<uint128_t> randomRows(int64_t n, uint64_t salt) {
  std::mt19937_64 rng(salt);
  std::vector<uint128_t> v((size_t)n);
  for (uint128_t &x : v) x = ((uint128_t)rng() << 64) | rng();
  return v;
}

// The pointer is a view into v: it holds only while v lives and is not resized.
const uint8_t *bytes(const std::vector<uint128_t> &v) { return (const uint8_t *)v.data(); }

// Levels of the layered audit for n rows: 2^(levels - 1) < n <= 2^levels.
int layersFor(int64_t n) {
  // Counts up to the first power of two that is not below n: 1,000 rows stop at 10 (512 < 1000 <=
  // 1024), 1,000,000 at 20, and a single row at 0.
  int levels = 0;
  while (((int64_t)1 << levels) < n) levels++;
  return levels;
}

// One argument per run, which the benchmarks read back as range(0).
void sizes(benchmark::internal::Benchmark *b) {
  for (int n : {1000, 10000, 100000, 1000000}) b->Arg(n);
}

// The row count stays in range(0), as in sizes, and the thread count goes into range(1), so the
// same loop bodies serve both registrations.
void threadCounts(benchmark::internal::Benchmark *b) {
  for (int t : {1, 2, 4, 8, 15}) b->Args({1000000, t});
}

// The rows are made before the loop and only read by it, so each iteration proves the same input
// and no random number drawing is timed.
void setupProof(benchmark::State &state, int threads) {
  const int n = (int)state.range(0);
  const std::vector<uint128_t> v = randomRows(n, 1);
  uint8_t seedIn[16], m[16], c[16];
  std::memcpy(seedIn, &kSeed, 16);
  for (auto _ : state) {
    serverSetupProofThreads(bench::prgContext(), seedIn, n, bytes(v), m, c, threads);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ServerSetupProof(benchmark::State &state) { setupProof(state, 1); }
BENCHMARK(BM_ServerSetupProof)->Apply(sizes);

void BM_ServerSetupProofThreads(benchmark::State &state) { setupProof(state, (int)state.range(1)); }
// By default the rate is taken from the main thread's CPU time, which leaves out what other
// threads do and would make the threaded runs look too fast.
BENCHMARK(BM_ServerSetupProofThreads)->Apply(threadCounts)->UseRealTime();

// The audit folds the vector in place: a fresh copy per iteration, untimed.
void layered(benchmark::State &state, int threads) {
  const int n = (int)state.range(0);
  const int layers = layersFor(n);
  const std::vector<uint128_t> original = randomRows(n, 2);
  std::vector<uint128_t> work(original.size());
  // 32 output bytes per layer: 1,000,000 rows make 20 layers and 640 bytes.
  std::vector<uint8_t> out(32 * (size_t)layers);
  uint8_t seedIn[16];
  std::memcpy(seedIn, &kSeed, 16);
  for (auto _ : state) {
    state.PauseTiming();
    // Without this copy the second iteration would start from rows that the first had already
    // folded. The sizes are equal, so the assignment reuses the buffer of work and allocates
    // nothing.
    work = original;
    state.ResumeTiming();
    serverVerifyThreads(bench::prgContext(), seedIn, layers, n, (uint8_t *)work.data(), out.data(),
                        threads);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_ServerVerify(benchmark::State &state) { layered(state, 1); }
BENCHMARK(BM_ServerVerify)->Apply(sizes);

void BM_ServerVerifyThreads(benchmark::State &state) { layered(state, (int)state.range(1)); }
BENCHMARK(BM_ServerVerifyThreads)->Apply(threadCounts)->UseRealTime();

// The masked rows go to a vector of their own and v stays as it was, so no fresh copy per
// iteration is needed here, unlike in layered.
void maskedServer(benchmark::State &state, int threads) {
  const int n = (int)state.range(0);
  const std::vector<uint128_t> v = randomRows(n, 3);
  std::vector<uint128_t> masked(v.size());
  uint128_t cValue;
  for (auto _ : state) {
    riposteServerVerifyThreads(bench::prgContext(), kSeed, n, v.data(), masked.data(), &cValue,
                               threads);
    benchmark::DoNotOptimize(masked.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RiposteServerVerify(benchmark::State &state) { maskedServer(state, 1); }
BENCHMARK(BM_RiposteServerVerify)->Apply(sizes);

void BM_RiposteServerVerifyThreads(benchmark::State &state) {
  maskedServer(state, (int)state.range(1));
}
BENCHMARK(BM_RiposteServerVerifyThreads)->Apply(threadCounts)->UseRealTime();

// Hashes 2 * 16 bytes per row.
void BM_RiposteClientVerify(benchmark::State &state) {
  const int n = (int)state.range(0);
  const std::vector<uint128_t> va = randomRows(n, 4), vb = randomRows(n, 5);
  for (auto _ : state) {
    // The call allocates both digests and the caller releases them with free, inside the loop, so
    // that allocation is part of the time reported.
    uint8_t *digestA = nullptr, *digestB = nullptr;
    riposteClientVerify(bench::prgContext(), kSeed, n, va.data(), vb.data(), &digestA, &digestB);
    benchmark::DoNotOptimize(digestA);
    std::free(digestA);
    std::free(digestB);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RiposteClientVerify)->Apply(sizes);

// A passing audit: one differing row, matching digests. Hashes 2 * 16
// bytes per row.
void BM_RiposteAuditorVerify(benchmark::State &state) {
  const int n = (int)state.range(0);
  std::vector<uint128_t> va = randomRows(n, 6), vb = va;
  // Flips the lowest bit of the middle row, row 500 of 1,000, so that va and vb differ there and
  // nowhere else.
  vb[(size_t)n / 2] ^= 1;
  std::vector<uint128_t> ma(va.size()), mb(vb.size());
  uint128_t ca, cb;
  // Both servers' values and the client's digests must come from the same seed and the same two
  // vectors to fit together. All of it is made once, before the loop, so only the auditor's own
  // work is timed.
  riposteServerVerify(bench::prgContext(), kSeed, n, va.data(), ma.data(), &ca);
  riposteServerVerify(bench::prgContext(), kSeed, n, vb.data(), mb.data(), &cb);
  uint8_t *digestA = nullptr, *digestB = nullptr;
  riposteClientVerify(bench::prgContext(), kSeed, n, va.data(), vb.data(), &digestA, &digestB);
  for (auto _ : state) {
    const int pass = riposteAuditorVerify(digestA, digestB, ma.data(), mb.data(), ca, cb, n);
    benchmark::DoNotOptimize(pass);
  }
  // The digests are inputs of every iteration, so they can be freed only after the loop.
  std::free(digestA);
  std::free(digestB);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RiposteAuditorVerify)->Apply(sizes);

}  // namespace
