// Benchmarks of the cryptographic core and the DPF. Every benchmark reports
// items_per_second; BM_AesEcbBulk's time per block is the yardstick the
// DPF's costs are read against.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <random>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "internal/aesni.h"
#include "internal/keystream.h"
#include "internal/prf_batch.h"
#include "internal/prg_cipher.h"

namespace {

// 64 KiB is 4,096 AES blocks of 16 bytes, the item count per iteration of both ECB benchmarks,
// which makes their times per block directly comparable.
constexpr int kBulkBytes = 64 * 1024;

// Encrypts the buffer in place, so each iteration takes the ciphertext of the last as its input.
// That is harmless for the timing, since the work of AES does not depend on the data.
void BM_AesEcbBulk(benchmark::State &state) {
  std::vector<uint8_t> buf(kBulkBytes, 0x3c);
  EVP_CIPHER_CTX *prg = bench::prgContext();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(prg, buf.data(), &len, buf.data(), kBulkBytes);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * (kBulkBytes / 16));
}
BENCHMARK(BM_AesEcbBulk);

// The same bulk ECB on the library's AES-instruction kernel.
void BM_AesniEcbBulk(benchmark::State &state) {
  // This check has to come before the key expansion and the kernel, which use instructions that a
  // processor without them cannot run.
  if (!dpf::aesniAvailable()) {
    state.SkipWithError("no AES instructions");
    return;
  }
  std::vector<uint8_t> buf(kBulkBytes, 0x3c);
  dpf::AesRoundKeys keys;
  // The round keys are expanded once, outside the loop, so the time per block holds encryption
  // only.
  dpf::aesniExpandKey(dpf::prgKey(), &keys);
  for (auto _ : state) {
    dpf::aesniEncryptBlocks(keys, buf.data(), buf.data(), kBulkBytes / 16);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * (kBulkBytes / 16));
}
BENCHMARK(BM_AesniEcbBulk);

// Hashes 1 MiB per iteration, counted as 65,536 items of 16 bytes so that an item is as large as
// an AES block. At this length the cost of setting up and finishing the digest hardly shows.
void BM_Sha256Bulk(benchmark::State &state) {
  const std::vector<uint8_t> message(1 << 20, 0x61);
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)(message.size() / 16));
}
BENCHMARK(BM_Sha256Bulk);

// Multiplies 1,024 pairs of random operands that use the full 128 bits and are not reduced
// beforehand.
void BM_MultModP(benchmark::State &state) {
  constexpr int kCount = 1024;
  std::mt19937_64 rng(1);
  std::vector<uint128_t> a(kCount), b(kCount), out(kCount);
  for (int i = 0; i < kCount; i++) {
    a[i] = ((uint128_t)rng() << 64) | rng();
    b[i] = ((uint128_t)rng() << 64) | rng();
  }
  for (auto _ : state) {
    for (int i = 0; i < kCount; i++) out[i] = multModP(a[i], b[i]);
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the products in out as read, so it cannot drop the stores or the
    // multiplications behind them.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_MultModP);

void BM_PRF(benchmark::State &state) {
  EVP_CIPHER_CTX *prg = bench::prgContext();
  int count = 0;
  uint128_t out;
  for (auto _ : state) {
    // The changing last input keeps the calls from being one repeated computation. The mask holds
    // it between 0 and 2^28 - 1.
    PRF(prg, 0x1234567, 3, count++ & 0xfffffff, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PRF);

// Uses the same key and second input as BM_PRF, so the time per value shows what batching gains
// over single calls.
void BM_PRFBatch(benchmark::State &state) {
  constexpr int kValues = 1024;
  EVP_CIPHER_CTX *prg = bench::prgContext();
  std::vector<uint128_t> out(kValues);
  int first = 0;
  for (auto _ : state) {
    dpf::prfBatch(prg, 0x1234567, 3, first, kValues, out.data());
    // Each batch starts where the last ended. As 2^28 is a multiple of 1,024, the start returns to
    // exactly 0 after 262,144 batches and no batch runs past 2^28.
    first = (first + kValues) & 0xfffffff;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_PRFBatch);

// The argument is the number of data bytes: 16 is one whole block, while 100 is six blocks and 4
// bytes over, so it also covers a partial last block.
void BM_GenDPF(benchmark::State &state) {
  const int dataSize = (int)state.range(0);
  const std::vector<uint8_t> data((size_t)dataSize, 0x42);
  EVP_CIPHER_CTX *prg = bench::prgContext();
  for (auto _ : state) {
    uint8_t *k0, *k1;
    genDPF(prg, DPF_MAX_LEVELS, 300, dataSize, data.data(), &k0, &k1);
    benchmark::DoNotOptimize(k0);
    // genDPF hands over two allocated keys per call. They are freed inside the loop, or memory
    // would grow with the iteration count, so allocation is part of the measured cost.
    free(k0);
    free(k1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenDPF)->Arg(16)->Arg(100);

// Evaluates one key at x = 0, 1, 2 and so on, each as a separate call. The size passed to evalDPF
// matches the 16 data bytes the key was made with and the length of share.
void BM_EvalDPF(benchmark::State &state) {
  const bench::KeyPair keys(16, 300);
  EVP_CIPHER_CTX *prg = bench::prgContext();
  uint8_t share[16];
  uint128_t x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(evalDPF(prg, keys.k0, x++, 16, share));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalDPF);

// Rows [0, N) of a 128-level key; dataSize 0 evaluates seeds only.
void evalRange(benchmark::State &state, int dataSize, int threads) {
  // A thread count of 0 selects evalDPFRange, and a count of 1 or more selects the threaded call,
  // so one thread there can be compared with the plain call.
  const int rows = (int)state.range(0);
  const bench::KeyPair keys(16, 12345);
  std::vector<uint128_t> seeds((size_t)rows);
  // Key and buffer are both laid out for 16 data bytes per row, so dataSize may only be 0 or 16
  // here.
  std::vector<uint8_t> shares(dataSize ? (size_t)rows * 16 : 0);
  EVP_CIPHER_CTX *prg = bench::prgContext();
  for (auto _ : state) {
    // A null pointer is passed for seeds only, because data() of an empty vector need not be null.
    uint8_t *sharesOut = dataSize ? shares.data() : nullptr;
    if (threads == 0)
      evalDPFRange(prg, keys.k0, 0, rows, dataSize, seeds.data(), sharesOut);
    else
      evalDPFRangeThreads(prg, keys.k0, 0, rows, dataSize, seeds.data(), sharesOut, threads);
    benchmark::DoNotOptimize(seeds.data());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_EvalRange(benchmark::State &state) { evalRange(state, 0, 0); }
BENCHMARK(BM_EvalRange)->Arg(1024)->Arg(65536)->Arg(1048576);

void BM_EvalRangeData(benchmark::State &state) { evalRange(state, 16, 0); }
BENCHMARK(BM_EvalRangeData)->Arg(1024)->Arg(65536)->Arg(1048576);

// Seeds and 16-byte data shares of N rows on T threads (wall-clock time).
void BM_EvalRangeThreads(benchmark::State &state) { evalRange(state, 16, (int)state.range(1)); }

// Powers of two below the core count, then the core count itself: 6 cores give 1, 2, 4 and 6, and
// 8 cores give 1, 2, 4 and 8. The strict comparison avoids running the last count twice. If the
// core count is unknown, reported as 0, a single run with one thread remains.
void threadCounts(benchmark::internal::Benchmark *b) {
  const int cores = (int)std::thread::hardware_concurrency();
  for (int t : {1, 2, 4, 8, 16})
    if (t < cores) b->Args({1048576, t});
  b->Args({1048576, cores > 0 ? cores : 1});
}
BENCHMARK(BM_EvalRangeThreads)->Apply(threadCounts)->UseRealTime();

}  // namespace

namespace {

// One tree level of 256 parents in L1 (items = child blocks), on the back end
// in use: the inner kernel of range evaluation.
void BM_ExpandNodes(benchmark::State &state) {
  // The 256 parents take 4 KiB and their 512 children 8 KiB. The children go to a separate vector,
  // so every iteration expands the same parents.
  constexpr int kParents = 256;
  const dpf::PrgCipher cipher(bench::prgContext());
  std::vector<uint128_t> parents(kParents), children(2 * kParents);
  for (int i = 0; i < kParents; i++) parents[i] = (uint128_t)i * 0x9e3779b97f4a7c15u;
  for (auto _ : state) {
    cipher.expandNodes(parents.data(), kParents, 6, 7, children.data());
    benchmark::DoNotOptimize(children.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * kParents);
}
BENCHMARK(BM_ExpandNodes);

}  // namespace

namespace {

// Keystreams of 512 leaf seeds, 16 bytes each (items = seeds), on the back end
// in use: the per-row cost of data shares beyond the tree.
void BM_LeafKeystreams(benchmark::State &state) {
  // Seeds and output take 8 KiB each. The 16 in the size of out is the byte count per seed passed
  // to write, so the two must change together.
  constexpr int kSeeds = 512;
  std::vector<uint128_t> seeds(kSeeds);
  std::vector<uint8_t> out(16 * kSeeds);
  for (int i = 0; i < kSeeds; i++) seeds[i] = (uint128_t)i * 0x9e3779b97f4a7c15u;
  // One writer serves all iterations, which keeps its construction out of the time per seed.
  dpf::KeystreamWriter writer("errors occured in init of dpf eval");
  for (auto _ : state) {
    writer.write(seeds.data(), kSeeds, out.data(), 16);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSeeds);
}
BENCHMARK(BM_LeafKeystreams);

}  // namespace
