// The worker pool. One job at a time, through one atomic word holding the
// job's generation, the workers seated at it (at most threads - 1, however
// many the pool has), its number of parts and the next part: a thread that
// comes late for a finished job can never take a seat or a part of the next
// one by mistake. Starting a thread and waking a
// sleeping one are slow (hundreds and tens of microseconds on virtual
// machines), so workers are kept and spin for a while between jobs.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/worker_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dpf {
namespace {

// How long a worker or a waiting caller spins before it sleeps.
constexpr std::chrono::microseconds kSpinTime{500};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Generation in bits 40..63 (wrapping), seated workers in 32..39, number of
// parts in 16..31, next part in 0..15.
constexpr int kGenerationShift = 40, kSeatShift = 32, kPartsShift = 16;
inline uint64_t packState(uint64_t generation, int parts) {
  return generation << kGenerationShift | (uint64_t)parts << kPartsShift;
}
inline uint64_t generationOf(uint64_t state) { return state >> kGenerationShift; }
inline int seatsOf(uint64_t state) { return (int)(state >> kSeatShift & 0xff); }
inline int partsOf(uint64_t state) { return (int)(state >> kPartsShift & 0xffff); }
inline int nextPartOf(uint64_t state) { return (int)(state & 0xffff); }
static_assert(kMaxThreads <= 0xff, "a job's seats fit their 8 bits");
static_assert(kMaxThreads * kPartsPerThread <= 0xffff, "a job's parts fit their 16 bits");

// Spins until done() or kSpinTime has passed; returns done().
template <class Done>
bool spinUntil(Done done) {
  const auto stop = std::chrono::steady_clock::now() + kSpinTime;
  for (int i = 0;; i++) {
    if (done()) return true;
    relax();
    if ((i & 255) == 255 && std::chrono::steady_clock::now() > stop) return done();
  }
}

class WorkerPool {
 public:
  ~WorkerPool() {
    stopping_.store(true, std::memory_order_release);
    for (auto &worker : workers_) wake(*worker);
    for (auto &worker : workers_) worker->thread.join();
  }

  // Returns false, running nothing, when another job holds the pool.
  bool tryRun(RowSplit split, const std::function<void(int)> &work) {
    std::unique_lock<std::mutex> job(jobMutex_, std::try_to_lock);
    if (!job) return false;
    const int parts = split.parts;
    startThreads(split.threads - 1);
    work_.store(&work, std::memory_order_relaxed);
    pending_.store(parts, std::memory_order_relaxed);
    seats_.store(split.threads - 1, std::memory_order_relaxed);
    const uint64_t generation =
        (generationOf(state_.load(std::memory_order_relaxed)) + 1) & ((1u << 24) - 1);
    state_.store(packState(generation, parts), std::memory_order_release);
    // Only the workers the job can seat; those still spinning need no call.
    for (int i = 0; i < split.threads - 1 && i < (int)workers_.size(); i++) wake(*workers_[i]);
    runClaimedParts(generation);
    waitForParts();
    return true;
  }

 private:
  // Each worker sleeps on its own condition, so that a job wakes no more
  // threads than it can seat (waking one costs tens of microseconds here).
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
  };

  // The lock orders the wake after the worker's last look at the state.
  static void wake(Worker &worker) {
    { std::lock_guard<std::mutex> lock(worker.mutex); }
    worker.wake.notify_one();
  }

  void startThreads(int wanted) {
    wanted = std::min(wanted, kMaxThreads - 1);
    while ((int)workers_.size() < wanted) {
      auto worker = std::make_unique<Worker>();
      try {
        worker->thread = std::thread([this, self = worker.get()] { workerLoop(*self); });
      } catch (const std::system_error &) {
        return;  // the parts left over run on the threads there are
      }
      workers_.push_back(std::move(worker));
    }
  }

  // Seats the calling worker at the job of the given generation, if it
  // still runs and has a free seat.
  bool takeSeat(uint64_t generation) {
    uint64_t state = state_.load(std::memory_order_acquire);
    do {
      if (generationOf(state) != generation ||
          seatsOf(state) >= seats_.load(std::memory_order_relaxed))
        return false;
    } while (!state_.compare_exchange_weak(state, state + ((uint64_t)1 << kSeatShift),
                                           std::memory_order_acq_rel));
    return true;
  }

  // Claims and runs parts of the given generation until none is left.
  void runClaimedParts(uint64_t generation) {
    for (;;) {
      uint64_t state = state_.load(std::memory_order_acquire);
      int part;
      do {
        part = nextPartOf(state);
        if (generationOf(state) != generation || part >= partsOf(state)) return;
      } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel));
      (*work_.load(std::memory_order_relaxed))(part);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(doneMutex_);
        done_.notify_all();
      }
    }
  }

  void waitForParts() {
    auto finished = [this] { return pending_.load(std::memory_order_acquire) == 0; };
    if (spinUntil(finished)) return;
    std::unique_lock<std::mutex> lock(doneMutex_);
    done_.wait(lock, finished);
  }

  // Only a thread that took part in the last job spins for the next: the
  // others are not needed at the parallelism the callers ask for now.
  void workerLoop(Worker &self) {
    uint64_t seen = generationOf(state_.load(std::memory_order_acquire));
    bool seated = true;  // a new thread is started for a job
    for (;;) {
      auto newJob = [&] { return generationOf(state_.load(std::memory_order_acquire)) != seen; };
      if (!(seated && spinUntil(newJob))) {
        std::unique_lock<std::mutex> lock(self.mutex);
        self.wake.wait(lock, [&] { return stopping_.load(std::memory_order_acquire) || newJob(); });
        if (stopping_.load(std::memory_order_acquire)) return;
      }
      seen = generationOf(state_.load(std::memory_order_acquire));
      seated = takeSeat(seen);
      if (seated) runClaimedParts(seen);
    }
  }

  std::mutex jobMutex_;  // held by the caller whose job runs
  std::atomic<uint64_t> state_{0};
  std::atomic<const std::function<void(int)> *> work_{nullptr};
  std::atomic<int> pending_{0};
  std::atomic<int> seats_{0};  // workers a job may seat
  std::mutex doneMutex_;
  std::condition_variable done_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Worker>> workers_;
};

WorkerPool &pool() {
  static WorkerPool instance;
  return instance;
}

}  // namespace

RowSplit splitRows(int64_t rows, int numThreads) {
  const int64_t byRows = std::max<int64_t>(1, rows / kMinPartRows);
  const int threads =
      (int)std::clamp<int64_t>(std::min<int64_t>(numThreads, byRows), 1, kMaxThreads);
  if (threads == 1) return {1, 1};
  return {threads, (int)std::min<int64_t>(byRows, (int64_t)threads * kPartsPerThread)};
}

void runPartsOnPool(RowSplit split, const std::function<void(int)> &work) {
  if (!pool().tryRun(split, work))
    for (int p = 0; p < split.parts; p++) work(p);
}

PartContexts::PartContexts(EVP_CIPHER_CTX *ctx, int parts) : ctx_(ctx) {
  for (int p = 1; p < parts; p++) {
    CipherCtxPtr copy(EVP_CIPHER_CTX_new());
    if (!copy || !ctx || EVP_CIPHER_CTX_copy(copy.get(), ctx) != 1) {
      copies_.clear();
      return;
    }
    copies_.push_back(std::move(copy));
  }
}

}  // namespace dpf
