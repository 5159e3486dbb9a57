// The READ table: table A XORed into table B with the rows in use counted,
// as the leader makes it (items = rows), against BM_TableRmw, one
// read-modify-write pass over one server's table on as many threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "posting/server/table_combiner.h"

using namespace posting;

namespace {

constexpr size_t kRowBytes = 256;

void BM_CombineTable(benchmark::State &state) {
  const size_t rows = (size_t)state.range(0);
  const int threads = (int)state.range(1);
  std::vector<uint8_t> a(rows * kRowBytes), b(rows * kRowBytes);
  for (size_t i = 0; i < a.size(); i += 4096) a[i] = (uint8_t)(i >> 12 | 1);  // every 16th row in use
  for (auto _ : state) {
    server::TableCombiner combiner(b, kRowBytes, threads);
    combiner.xorPart(0, a.data(), a.size());
    benchmark::DoNotOptimize(combiner.rowsInUse());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)rows);
}
BENCHMARK(BM_CombineTable)
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 8})
    ->Args({1 << 22, 1})
    ->Args({1 << 22, 8})
    ->UseRealTime();

}  // namespace
