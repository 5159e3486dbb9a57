// The worker pool. Every job under way is on one list; a worker that is
// free, or has just finished a part, takes the next part of the job that
// has the fewest threads on it (the one it was on when that ties) and
// room for one more, so that concurrent jobs share the threads evenly and
// each job's parts move to whichever threads are free. Parts are claimed
// under one mutex: a part is thousands of rows, a claim tens of
// nanoseconds. Starting a thread and waking a sleeping one are slow
// (hundreds and tens of microseconds on virtual machines), so workers are
// kept and spin for a while between jobs.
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

// How long a worker or a waiting caller spins before it sleeps: long
// enough for the next of a run of calls, short enough that the cores a
// spinning worker holds go to other work (the two servers of a
// deployment on one machine each keep a pool; with 500 us, their CPU time
// per write at 2^20 rows was 10 to 18 % higher).
constexpr std::chrono::microseconds kSpinTime{50};

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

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

// One caller's job, on the caller's stack while it runs.
struct Job {
  const std::function<void(int)> *work;
  int parts;
  int seats;        // most workers on it at once (the caller comes on top)
  int nextPart = 0;  // the next part to claim
  int running = 0;  // threads running one of its parts, the caller's included
  int workers = 0;  // workers among them
  std::atomic<int> pending;  // parts not yet done
  std::condition_variable done;
  Job *prev = nullptr, *next = nullptr;  // the pool's list of jobs under way

  Job(const std::function<void(int)> &w, RowSplit split)
      : work(&w), parts(split.parts), seats(split.threads - 1), pending(split.parts) {}
  bool hasSeat() const { return nextPart < parts && workers < seats; }
};

class WorkerPool {
 public:
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto &worker : workers_) worker.join();
  }

  void run(RowSplit split, const std::function<void(int)> &work) {
    Job job(work, split);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      demand_ += split.threads - 1;
      startThreads();
      list(job);
      submitted_.fetch_add(1, std::memory_order_release);
    }
    for (int i = 0; i < split.threads - 1; i++) wake_.notify_one();
    runOwnParts(job);
    awaitParts(job);
    std::lock_guard<std::mutex> lock(mutex_);
    demand_ -= split.threads - 1;
    unlist(job);
  }

 private:
  // The list of jobs, linked through the jobs themselves: listing one
  // allocates nothing.
  void list(Job &job) {
    job.next = jobs_;
    if (jobs_) jobs_->prev = &job;
    jobs_ = &job;
  }
  void unlist(Job &job) {
    (job.prev ? job.prev->next : jobs_) = job.next;
    if (job.next) job.next->prev = job.prev;
  }

  void startThreads() {
    const int wanted = std::min(demand_, kMaxThreads - 1);
    while ((int)workers_.size() < wanted) {
      try {
        workers_.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error &) {
        return;  // the parts left over run on the threads there are
      }
    }
  }

  // The job a free thread should take a part of next, or null.
  Job *pick(const Job *last) const {
    Job *best = nullptr;
    for (Job *job = jobs_; job; job = job->next) {
      if (!job->hasSeat()) continue;
      if (!best || job->running < best->running || (job->running == best->running && job == last)) best = job;
    }
    return best;
  }

  // Claims the job's next part and runs it with the lock released; the
  // lock is held again on return, and the job may be gone once its last
  // part is done.
  static void runPart(std::unique_lock<std::mutex> &lock, Job &job, bool worker) {
    const int part = job.nextPart++;
    job.running++;
    job.workers += worker;
    lock.unlock();
    (*job.work)(part);
    lock.lock();
    job.running--;
    job.workers -= worker;
    if (job.pending.fetch_sub(1, std::memory_order_acq_rel) == 1) job.done.notify_all();
  }

  // The caller takes its own job's parts while any is left.
  void runOwnParts(Job &job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (job.nextPart < job.parts) runPart(lock, job, false);
  }

  void awaitParts(Job &job) {
    auto finished = [&job] { return job.pending.load(std::memory_order_acquire) == 0; };
    if (spinUntil(finished)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    job.done.wait(lock, finished);
  }

  void workerLoop() {
    const Job *last = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (Job *job = pick(last)) {
        runPart(lock, *job, true);
        last = job;  // compared, never followed: the job may be gone
        continue;
      }
      last = nullptr;
      const uint64_t seen = submitted_.load(std::memory_order_acquire);
      lock.unlock();
      spinUntil([&] { return submitted_.load(std::memory_order_acquire) != seen; });
      lock.lock();
      wake_.wait(lock, [&] { return stopping_ || pick(nullptr); });
    }
  }

  std::mutex mutex_;  // guards everything below but submitted_, and every job's claims
  std::condition_variable wake_;
  Job *jobs_ = nullptr;  // the jobs under way, the latest first
  int demand_ = 0;         // the workers the jobs under way may use together
  std::atomic<uint64_t> submitted_{0};  // jobs ever listed, for spinning workers
  bool stopping_ = false;
  std::vector<std::thread> workers_;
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

void runPartsOnPool(RowSplit split, const std::function<void(int)> &work) { pool().run(split, work); }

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
