// The rounds' write audit on the server: one key's leaves, tags and fold
// over every row (items = rows), alone and over threads (wall-clock time),
// and 16 pending writes audited in one pass (items = rows x keys).
// Read it against BM_AesEcbBulk's time per block: a row costs two tree
// blocks, two tag blocks, one weight block and one product.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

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

// Writes at distinct rows, each with its own audit seed, fold seed and
// correction, as the servers hold them for pending writes.
void BM_RoundsAuditKeys(benchmark::State &state) {
  const int n = (int)state.range(0), numKeys = (int)state.range(1);
  std::vector<std::unique_ptr<bench::KeyPair>> pairs;
  std::vector<const uint8_t *> keys;
  std::vector<uint8_t> seeds(16 * (size_t)numKeys, 0x5a), foldSeeds(16 * (size_t)numKeys, 0xa5),
      corrections(16 * (size_t)numKeys), digests(16 * (size_t)numKeys);
  std::vector<int> made((size_t)numKeys);
  for (int i = 0; i < numKeys; i++) {
    const int row = (int)((int64_t)n * (i + 1) / (numKeys + 1));
    pairs.emplace_back(new bench::KeyPair(16, (uint128_t)row));
    keys.push_back(pairs.back()->k0);
    seeds[16 * (size_t)i] = foldSeeds[16 * (size_t)i] = (uint8_t)i;
    if (clientRowTagCorrection(bench::prgContext(), &seeds[16 * (size_t)i], row, pairs.back()->k0, pairs.back()->k1,
                               &corrections[16 * (size_t)i]) != 1) {
      state.SkipWithError("no correction was made");
      return;
    }
  }
  for (auto _ : state) {
    if (serverRowTagDigestKeys(bench::prgContext(), keys.data(), numKeys, seeds.data(), foldSeeds.data(),
                               corrections.data(), 0, n, digests.data(), made.data(), 1) != numKeys)
      state.SkipWithError("a key was refused");
    benchmark::DoNotOptimize(digests.data());
  }
  state.SetItemsProcessed(state.iterations() * n * numKeys);
}
BENCHMARK(BM_RoundsAuditKeys)->Args({1048576, 16});

}  // namespace
