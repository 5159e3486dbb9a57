// The worker pool's contract: every part of a job runs exactly once, on no
// more threads than the job asks for, however many the pool already has.
#include "internal/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(WorkerPool, RunsEveryPartOnceInBackToBackJobs) {
  for (int round = 0; round < 200; round++) {
    const dpf::RowSplit split = {1 + round % 9, 1 + (round * 7) % 36};
    std::vector<std::atomic<int>> runs((size_t)split.parts);
    dpf::runParts(split, [&](int p) { runs[(size_t)p]++; });
    for (int p = 0; p < split.parts; p++)
      ASSERT_EQ(runs[(size_t)p].load(), 1) << "round " << round << ", part " << p;
  }
}

// Parts that last long enough for every idle pool thread to try to join.
std::set<std::thread::id> threadsOf(dpf::RowSplit split) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  dpf::runParts(split, [&](int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
  });
  return ids;
}

TEST(WorkerPool, UsesNoMoreThreadsThanAsked) {
  threadsOf({12, 24});  // grows the pool to 11 threads
  for (int threads : {1, 2, 3}) {
    const std::set<std::thread::id> ids = threadsOf({threads, 12});
    EXPECT_LE((int)ids.size(), threads);
    if (threads == 1) {
      EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u) << "runs on the caller";
    }
  }
}

TEST(WorkerPool, SplitKeepsThreadsWithinTheirBounds) {
  struct Case {
    int64_t rows;
    int numThreads;
    dpf::RowSplit want;
  };
  const Case cases[] = {
      {0, 8, {1, 1}},
      {100, 8, {1, 1}},                             // too few rows for two parts
      {3 * dpf::kMinPartRows, 8, {3, 3}},           // one part per thread
      {1000000, 1, {1, 1}},                         // one thread, one part
      {1000000, 0, {1, 1}},                         // below 1 counts as 1
      {1000000, 4, {4, 4 * dpf::kPartsPerThread}},  // parts to share out
      {1 << 30, 1000, {dpf::kMaxThreads, dpf::kMaxThreads * dpf::kPartsPerThread}},
  };
  for (const Case &c : cases) {
    const dpf::RowSplit got = dpf::splitRows(c.rows, c.numThreads);
    EXPECT_EQ(got.threads, c.want.threads) << c.rows << " rows, " << c.numThreads << " threads";
    EXPECT_EQ(got.parts, c.want.parts) << c.rows << " rows, " << c.numThreads << " threads";
  }
}

}  // namespace
