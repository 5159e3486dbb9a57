// The rounds' write audit on the server: one key's leaves, tags and fold
// over every row (items = rows), alone and over threads (wall-clock time).
// Read it against BM_AesEcbBulk's time per block: a row costs two tree
// blocks, two tag blocks, one weight block and one product.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_support.h"

namespace {

void roundsAudit(benchmark::State &state, int threads) {
  const int n = (int)state.range(0);
  const bench::KeyPair pair(16, (uint128_t)(n / 3));
  uint8_t seed[16], foldSeed[16], correction[16], digest[16];
  std::memset(seed, 0x5a, sizeof seed);
  std::memset(foldSeed, 0xa5, sizeof foldSeed);
  if (clientRowTagCorrection(bench::prgContext(), seed, n / 3, pair.k0, pair.k1, correction) != 1) {
    state.SkipWithError("no correction was made");
    return;
  }
  for (auto _ : state) {
    if (serverRowTagDigestThreads(bench::prgContext(), seed, foldSeed, correction, pair.k0, 0, n, digest,
                                  threads) != 1)
      state.SkipWithError("the key was refused");
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RoundsAudit(benchmark::State &state) { roundsAudit(state, 1); }
BENCHMARK(BM_RoundsAudit)->Arg(1000000);

void BM_RoundsAuditThreads(benchmark::State &state) { roundsAudit(state, (int)state.range(1)); }
BENCHMARK(BM_RoundsAuditThreads)->Args({1000000, 2})->Args({1000000, 4})->Args({1000000, 8})->UseRealTime();

}  // namespace
