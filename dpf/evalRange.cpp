// The public range evaluation functions over RangeEvaluator, one thread or
// several.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/cipher.h"
#include "internal/range_evaluator.h"

namespace dpf {

bool validKey(const uint8_t *k) {
  if (k[0] <= DPF_MAX_LEVELS) return true;
  std::puts("invalid dpf key");
  return false;
}

namespace {

// One thread's share of a threaded range evaluation.
struct RangePart {
  EVP_CIPHER_CTX *ctx;  // used by this part only
  int lo, hi;
};

struct RangeJob {
  const uint8_t *k;
  int lo, dataSize;
  uint128_t *seedsOut;
  uint8_t *sharesOut;

  void run(const RangePart &part) const {
    evalDPFRange(part.ctx, k, part.lo, part.hi, dataSize, seedsOut + (part.lo - lo),
                 sharesAfter(sharesOut, part.lo - lo, dataShareBytes(dataSize)));
  }
};

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

void evalDPFRange(EVP_CIPHER_CTX *ctx, const uint8_t *k, int lo, int hi, int dataSize,
                  uint128_t *seedsOut, uint8_t *dataSharesOut) {
  if (!validKey(k) || lo < 0 || hi <= lo) return;
  RangeEvaluator(ctx, k, dataSize, hi - lo).run(lo, hi, seedsOut, dataSharesOut, nullptr);
}

void evalDPFRangeThreads(EVP_CIPHER_CTX *ctx, const uint8_t *k, int lo, int hi, int dataSize,
                         uint128_t *seedsOut, uint8_t *dataSharesOut, int numThreads) {
  if (!validKey(k) || lo < 0 || hi <= lo) return;
  const long long rows = hi - lo, chunk = 1LL << kChunkLevels;
  const int numParts = (int)std::max(1LL, std::min<long long>(numThreads, (rows + chunk - 1) / chunk));
  // Part boundaries on whole chunks of rows, so no chunk is expanded twice.
  // Part 0 keeps ctx; every other part gets its own copy, made here before
  // any thread runs.
  std::vector<RangePart> parts((size_t)numParts, RangePart{ctx, lo, hi});
  std::vector<CipherCtxPtr> copies;
  for (int p = 1; p < numParts; p++) {
    copies.emplace_back(EVP_CIPHER_CTX_new());
    if (!copies.back() || !ctx || EVP_CIPHER_CTX_copy(copies.back().get(), ctx) != 1) {
      // Without a context of its own no part may leave the calling thread.
      evalDPFRange(ctx, k, lo, hi, dataSize, seedsOut, dataSharesOut);
      return;
    }
    parts[p].ctx = copies.back().get();
    parts[p].lo = (int)std::max<long long>(lo, (lo + rows * p / numParts) / chunk * chunk);
    parts[p - 1].hi = parts[p].lo;
  }
  // Threads start one after another from here (starting them from other
  // threads, in a tree, measured slower); part 0, and any part whose thread
  // cannot be started, runs on this thread.
  const RangeJob job{k, lo, dataSize, seedsOut, dataSharesOut};
  std::vector<std::thread> threads;
  std::vector<int> onCaller{0};
  threads.reserve((size_t)numParts);  // so that only a thread start can throw below
  onCaller.reserve((size_t)numParts);
  for (int p = 1; p < numParts; p++) {
    try {
      threads.emplace_back([&job, &parts, p] { job.run(parts[p]); });
    } catch (const std::system_error &) {
      onCaller.push_back(p);
    }
  }
  for (int p : onCaller) job.run(parts[p]);
  for (std::thread &t : threads) t.join();
}

}  // extern "C"

namespace dpf {

struct LeafRange::Evaluator : RangeEvaluator {
  using RangeEvaluator::RangeEvaluator;
};

LeafRange::LeafRange(EVP_CIPHER_CTX *ctx, const uint8_t *k, int maxRows)
    : evaluator_(validKey(k) ? new Evaluator(ctx, k, 0, maxRows) : nullptr) {}

LeafRange::~LeafRange() = default;

void LeafRange::leaves(int lo, int hi, uint128_t *seedsOut, uint8_t *bitsOut) {
  if (evaluator_ && lo >= 0 && hi > lo) evaluator_->run(lo, hi, seedsOut, nullptr, bitsOut);
}

}  // namespace dpf
