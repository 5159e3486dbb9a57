/*
 * Runs many fibers on a few epoll threads, and work that would block them on a separate pool. A
 * fiber suspends after arranging what resumes it: a socket, a timer or a wake from another thread.
 * Each loop pass takes in new fibers, resumes woken ones, polls, fires timers and then frees the
 * fibers that ended. Other threads reach a loop only through its mutex-guarded lists and its
 * eventfd. A resume may be spurious, so waiting code checks its condition again.
 */
#include "round_loops.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fiber.h"
#include "posting/common/socket_fd.h"

namespace posting::server {

namespace {

constexpr int kEventsPerWait = 256;
// How soon a fiber whose socket cannot be watched tries again.
constexpr auto kRetryWatch = std::chrono::milliseconds(10);

// The fiber that this thread's loop runs now; none elsewhere.
thread_local LoopTask *running = nullptr;

}  // namespace

using Timers = std::multimap<LoopClock::time_point, LoopTask *>;

// One fiber on its loop; everything but queued is the loop thread's.
struct LoopTask {
  LoopTask(RoundLoop &home, std::function<void()> body) : loop(home), fiber(std::move(body)) {}
  RoundLoop &loop;
  Fiber fiber;
  bool queued = false;  // in the loop's ready list (under its mutex)
  int watched = -1;     // the descriptor it waits for
  std::optional<Timers::iterator> timer;
  std::list<std::unique_ptr<LoopTask>>::iterator self;
};

// One loop thread and the fibers it runs.
class RoundLoop {
 public:
  explicit RoundLoop(RoundLoops &owner)
      : owner_(owner), epoll_(epoll_create1(EPOLL_CLOEXEC)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epoll_.get() < 0 || wakeFd_.get() < 0)
      throw std::runtime_error(std::string("cannot make a round loop: ") + std::strerror(errno));
    epoll_event event{};
    event.events = EPOLLIN;
    // A null pointer marks the eventfd among the events; sockets carry their task.
    event.data.ptr = nullptr;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &event) != 0)
      throw std::runtime_error(std::string("cannot make a round loop: ") + std::strerror(errno));
    thread_ = std::thread(&RoundLoop::run, this);
  }
  ~RoundLoop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The loop sees this at the start of its next pass and stops, without waiting for its fibers
      // to finish.
      ending_ = true;
    }
    signal();
    thread_.join();
  }

  RoundLoops &owner() { return owner_; }

  void add(std::unique_ptr<LoopTask> task) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      arriving_.push_back(std::move(task));
    }
    signal();
  }

  void wake(LoopTask &task) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Wakes before the next runReady collapse into one resume. A task that is still running can
      // be queued too, so a wake that comes just before it suspends is not lost.
      if (task.queued) return;
      task.queued = true;
      ready_.push_back(&task);
    }
    signal();
  }

  // On the loop thread, for the running task: what resumes it.
  void watch(LoopTask &task, int fd, short pollEvents) {
    epoll_event event{};
    // One-shot: the descriptor reports once, then stays quiet until it is armed again.
    event.events = EPOLLONESHOT | (pollEvents & POLLOUT ? EPOLLOUT : 0u) | (pollEvents & POLLIN ? EPOLLIN : 0u);
    event.data.ptr = &task;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0 ||
        (errno == EEXIST && epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0))
      task.watched = fd;
    else
      setTimer(task, LoopClock::now() + kRetryWatch);
  }
  void setTimer(LoopTask &task, LoopClock::time_point when) {
    // The earlier time wins: a 10 ms retry set by watch survives a 5 s deadline that suspendTask
    // sets after it, while a 4 ms deadline replaces it.
    if (task.timer && (*task.timer)->first <= when) return;
    if (task.timer) timers_.erase(*task.timer);
    task.timer = timers_.emplace(when, &task);
  }

 private:
  void signal() {
    const uint64_t one = 1;
    // A failed write can be ignored when the counter is full, since the eventfd is then readable
    // anyway.
    [[maybe_unused]] const ssize_t written = write(wakeFd_.get(), &one, sizeof one);
  }

  void run() {
    epoll_event events[kEventsPerWait];
    while (takeArrivals()) {
      runReady();
      const int ready = epoll_wait(epoll_.get(), events, kEventsPerWait, waitMs());
      for (int i = 0; i < ready; ++i) {
        if (events[i].data.ptr) {
          resume(*static_cast<LoopTask *>(events[i].data.ptr));
        } else {
          uint64_t count;
          [[maybe_unused]] const ssize_t got = read(wakeFd_.get(), &count, sizeof count);
        }
      }
      fireTimers();
      reap();
    }
  }

  // The new fibers join the loop, ready to start; false once it ends.
  bool takeArrivals() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ending_) return false;
    for (std::unique_ptr<LoopTask> &task : arriving_) {
      task->queued = true;
      ready_.push_back(task.get());
      tasks_.push_back(std::move(task));
      // List iterators stay valid as other tasks come and go, so reap can erase this one directly.
      tasks_.back()->self = std::prev(tasks_.end());
    }
    arriving_.clear();
    return true;
  }

  void runReady() {
    std::vector<LoopTask *> ready;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // Swapped out and resumed without the mutex, because a running fiber may call wake, which
      // locks it. Tasks woken meanwhile wait for the next pass, so sockets and timers get their
      // turn.
      ready.swap(ready_);
      for (LoopTask *task : ready) task->queued = false;
    }
    for (LoopTask *task : ready) resume(*task);
  }

  void fireTimers() {
    const LoopClock::time_point now = LoopClock::now();
    std::vector<LoopTask *> due;
    while (!timers_.empty() && timers_.begin()->first <= now) {
      due.push_back(timers_.begin()->second);
      // Cleared before the entry is erased, or resume would erase the same iterator again.
      // Collecting the due tasks first also means that a fiber which sets an already passed
      // deadline waits for the next pass.
      due.back()->timer.reset();
      timers_.erase(timers_.begin());
    }
    for (LoopTask *task : due) resume(*task);
  }

  int waitMs() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!ready_.empty() || !arriving_.empty()) return 0;
    }
    if (timers_.empty()) return -1;
    // Rounded up: with 0.4 ms left, a wait of 0 would spin until the timer is due, so it waits 1
    // ms. An overdue timer gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - LoopClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }

  // Whatever resumes the task, it waits for nothing else from then on.
  void resume(LoopTask &task) {
    // An ended fiber may still be named by this pass's lists. Returning here also keeps it from
    // entering finished_ twice, which would make reap erase it twice.
    if (task.fiber.finished()) return;
    // A timer or wake may have come first; a socket left registered could then resume the fiber in
    // some later, unrelated wait.
    if (task.watched >= 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, task.watched, nullptr);
    task.watched = -1;
    if (task.timer) timers_.erase(*task.timer);
    task.timer.reset();
    running = &task;
    task.fiber.resume();
    running = nullptr;
    if (task.fiber.finished()) finished_.push_back(&task);
  }

  // Frees the fibers that ended, once nothing of this pass refers to them.
  void reap() {
    if (finished_.empty()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // A wake may have queued the task after its last resume; the entry must go before the task
      // is freed. Its timer and watch were already cleared by resume.
      ready_.erase(std::remove_if(ready_.begin(), ready_.end(),
                                  [](const LoopTask *task) { return task->fiber.finished(); }),
                   ready_.end());
    }
    for (LoopTask *task : finished_) tasks_.erase(task->self);
    finished_.clear();
  }

  RoundLoops &owner_;
  common::SocketFd epoll_;
  common::SocketFd wakeFd_;
  std::mutex mutex_;
  std::vector<LoopTask *> ready_;                      // under mutex_
  std::vector<std::unique_ptr<LoopTask>> arriving_;    // under mutex_
  bool ending_ = false;                                // under mutex_
  std::list<std::unique_ptr<LoopTask>> tasks_;
  std::vector<LoopTask *> finished_;
  Timers timers_;
  std::thread thread_;  // last: it uses the others
};

// Lives on the waiting fiber's stack in offLoop, which does not return before done is set, so the
// references hold while a pool thread uses them.
struct RoundLoops::Job {
  const std::function<void()> &work;
  LoopTask &task;
  std::mutex mutex;
  bool done = false;  // under mutex: the task may resume and end once it is set
  std::exception_ptr error;
};

// At least one of each: start divides by maxLoops_, and a job needs a thread to run it.
RoundLoops::RoundLoops(size_t loops, size_t blockingThreads)
    : maxLoops_(std::max<size_t>(loops, 1)), blockingThreads_(std::max<size_t>(blockingThreads, 1)) {}

RoundLoops::~RoundLoops() {
  {
    const std::lock_guard<std::mutex> lock(jobsMutex_);
    ending_ = true;
  }
  jobsChanged_.notify_all();
  // The pool threads empty the job queue before they return, and the loops must still exist then,
  // as each finished job wakes its task.
  for (std::thread &thread : blocking_) thread.join();
}

void RoundLoops::start(std::function<void()> body) {
  RoundLoop *loop;
  {
    const std::lock_guard<std::mutex> lock(starting_);
    size_t at = next_ % maxLoops_;
    // Loops are made on demand and then reused in turn: with a maximum of 3, the first three
    // starts make loops 0, 1 and 2, and the fourth uses loop 0.
    if (at >= loops_.size()) {
      loops_.push_back(std::make_unique<RoundLoop>(*this));
      at = loops_.size() - 1;
    }
    ++next_;
    loop = loops_[at].get();
  }
  loop->add(std::make_unique<LoopTask>(*loop, std::move(body)));
}

void RoundLoops::runBlocking(Job &job) {
  {
    const std::lock_guard<std::mutex> lock(jobsMutex_);
    jobs_.push_back(&job);
    if (idle_ == 0 && blocking_.size() < blockingThreads_) {
      try {
        blocking_.emplace_back(&RoundLoops::serveJobs, this);
      } catch (...) {
        // The existing threads look at the queue before they wait again, so one of them will take
        // the job. With no thread at all, the job is withdrawn, because its stack frame goes away
        // with the exception.
        if (!blocking_.empty()) return;
        jobs_.pop_back();
        throw;
      }
    }
  }
  jobsChanged_.notify_one();
}

void RoundLoops::serveJobs() {
  std::unique_lock<std::mutex> lock(jobsMutex_);
  for (;;) {
    ++idle_;
    jobsChanged_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
    --idle_;
    // An empty queue here means that the pool is ending; jobs still queued are run first.
    if (jobs_.empty()) return;
    Job &job = *jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      job.work();
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> done(job.mutex);
      job.error = error;
      job.done = true;
      // Woken while job.mutex is held: the fiber must lock it to see done, so it cannot return and
      // destroy the job and its task before this call is over.
      wakeTask(job.task);
    }
    lock.lock();
  }
}

bool onLoop() { return running != nullptr; }

LoopTask *currentTask() { return running; }

void suspendTask(std::optional<LoopClock::time_point> deadline) {
  // Only for code on a fiber, as running is null elsewhere. Without a deadline, a watched socket
  // or a wake must resume the task.
  LoopTask &task = *running;
  if (deadline) task.loop.setTimer(task, *deadline);
  task.fiber.suspend();
}

void wakeTask(LoopTask &task) { task.loop.wake(task); }

bool awaitSocket(int fd, short pollEvents, std::optional<LoopClock::time_point> deadline) {
  if (running) {
    running->loop.watch(*running, fd, pollEvents);
    suspendTask(deadline);
    // True does not promise readiness: the deadline or another wake may have resumed the fiber, so
    // the caller retries its operation and checks the time itself.
    return true;
  }
  int waitMs = -1;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - LoopClock::now()).count();
    waitMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
  pollfd waiting = {fd, pollEvents, 0};
  return poll(&waiting, 1, waitMs) >= 0 || errno == EINTR;
}

void offLoop(const std::function<void()> &work) {
  if (!running) return work();
  RoundLoops::Job job{work, *running, {}, false, {}};
  running->loop.owner().runBlocking(job);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(job.mutex);
      if (job.done) break;
    }
    // The loop around this is needed because a wake meant for an earlier wait can resume the fiber
    // before the job is done.
    suspendTask(std::nullopt);
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace posting::server
