// The worker pool's contract: every part of a job runs exactly once, on no
// more threads than the job asks for, however many the pool already has,
// and jobs of several callers at once each get several threads.
#include "internal/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

// The threads a job's parts ran on, shared with the thread that records.
struct ThreadsSeen {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> ids;
  void add() {
    std::lock_guard<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
    changed.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids.size();
  }
};

// A second job starts while the first runs, whose parts wait for it to
// begin: a pool that ran one job at a time left the second on its caller's
// thread alone. Each job has parts enough for the threads to move between.
TEST(WorkerPool, ConcurrentJobsEachRunOnSeveralThreads) {
  const dpf::RowSplit split = {8, 8 * dpf::kPartsPerThread};
  ThreadsSeen first, second;
  const auto part = [](ThreadsSeen &seen) {
    seen.add();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread secondCaller;
  dpf::runParts(split, [&](int p) {
    if (p == 0) {
      secondCaller = std::thread([&] { dpf::runParts(split, [&](int) { part(second); }); });
      std::unique_lock<std::mutex> lock(second.mutex);
      second.changed.wait(lock, [&] { return !second.ids.empty(); });
    }
    part(first);
  });
  secondCaller.join();
  EXPECT_GE(first.count(), 2u);
  EXPECT_GE(second.count(), 2u) << "the second job ran on its caller's thread alone";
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
