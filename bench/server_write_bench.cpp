// One server's whole work for one write at 2^20 rows of 256 bytes on T
// threads (wall-clock time, items = writes), the calls the servers make
// (server/share_rows.cpp): the key's seeds at every row for the sketch
// proof, the sketch and its answer, the row-tag digest, and the write
// applied straight into the table. Both servers do this at the same time,
// so it is the time a write costs the deployment beyond the messages; the
// yardstick is BM_TableRmw (apply_bench.cpp), one read-modify-write pass
// over one server's table.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_support.h"

namespace {

constexpr int kRowBytes = 256;

void BM_ServerWriteThreads(benchmark::State &state) {
  const int rows = (int)state.range(0), threads = (int)state.range(1);
  const bench::KeyPair pair(kRowBytes, 123457);
  std::vector<uint128_t> seeds(rows);
  std::vector<uint8_t> table((size_t)rows * kRowBytes, 0x6b);
  uint8_t seed[DPF_BLOCK_BYTES] = {1}, foldSeed[DPF_BLOCK_BYTES] = {2}, correction[DPF_BLOCK_BYTES] = {3};
  uint8_t proof[DPF_PROOF_SHARE_BYTES] = {4}, answer[DPF_ANSWER_BYTES], digest[DPF_ROW_TAG_DIGEST_BYTES];
  uint8_t m[DPF_BLOCK_BYTES], c[DPF_BLOCK_BYTES];
  EVP_CIPHER_CTX *ctx = bench::prgContext();
  for (auto _ : state) {
    evalDPFRangeThreads(ctx, pair.k0, 0, rows, kRowBytes, seeds.data(), nullptr, threads);
    serverSetupProofThreads(ctx, seed, rows, (const uint8_t *)seeds.data(), m, c, threads);
    serverComputeQuery(ctx, seed, m, c, proof, answer);
    if (serverRowTagDigestThreads(ctx, seed, foldSeed, correction, pair.k0, 0, rows, digest, threads) != 1)
      state.SkipWithError("row-tag digest failed");
    const uint8_t *keys[] = {pair.k0};
    evalDPFRangeXorKeys(ctx, keys, 1, 0, rows, kRowBytes, table.data(), threads);
    benchmark::DoNotOptimize(table.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerWriteThreads)->Args({1048576, 1})->Args({1048576, 8})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
