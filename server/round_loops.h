// The event loops that serve the leader's clients' rounds: a few threads,
// each with an epoll instance, on which every client's rounds run as a
// fiber (fiber.h). Code on a fiber waits for its socket, a timer or a
// condition (loop_condition.h) by suspending, so that thousands of clients
// take a fixed number of threads. Calls that block on something else (the
// follower link, the share's work, the state folder) go to a few threads
// of their own (offLoop), and the fiber resumes on its loop once they are
// done. Code that runs on a thread of its own uses the same calls, which
// then wait on that thread.
#ifndef SERVER_ROUND_LOOPS_H
#define SERVER_ROUND_LOOPS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace posting::server {

class RoundLoop;
struct LoopTask;

// Threads: start from any thread.
class RoundLoops {
 public:
  // At most loops loop threads and blockingThreads threads for offLoop,
  // each started when first needed.
  RoundLoops(size_t loops, size_t blockingThreads);
  // Ends the loops; every fiber started must have finished.
  ~RoundLoops();
  RoundLoops(const RoundLoops &) = delete;
  RoundLoops &operator=(const RoundLoops &) = delete;

  // Runs body as a fiber on the next loop in turn. body must not throw.
  // Throws std::bad_alloc, std::system_error when no fiber or thread can
  // be made.
  void start(std::function<void()> body);

 private:
  friend void offLoop(const std::function<void()> &work);
  struct Job;
  void runBlocking(Job &job);
  void serveJobs();

  const size_t maxLoops_;
  std::vector<std::unique_ptr<RoundLoop>> loops_;  // under starting_
  size_t next_ = 0;                                // under starting_
  std::mutex starting_;

  const size_t blockingThreads_;
  std::mutex jobsMutex_;
  std::condition_variable jobsChanged_;
  std::deque<Job *> jobs_;
  size_t idle_ = 0;
  bool ending_ = false;
  std::vector<std::thread> blocking_;  // last: joined first
};

using LoopClock = std::chrono::steady_clock;

// Whether the caller runs on a loop's fiber.
bool onLoop();
// On a loop's fiber: suspends until fd is ready for pollEvents (POLLIN or
// POLLOUT), it hangs up, the deadline passes, or a spurious wake; the
// caller tries again and checks its deadline. Elsewhere: polls fd until
// one of these; false when poll fails.
bool awaitSocket(int fd, short pollEvents, std::optional<LoopClock::time_point> deadline);
// Runs work on one of the loops' blocking threads when called on a loop's
// fiber (which resumes once it is done), else on the caller's thread; an
// exception out of work is thrown here.
void offLoop(const std::function<void()> &work);

// What loop_condition.h needs of the loops: the fiber the caller runs on,
// its suspension until woken (or the deadline passes), and its wake from
// any thread.
LoopTask *currentTask();
void suspendTask(std::optional<LoopClock::time_point> deadline);
void wakeTask(LoopTask &task);

}  // namespace posting::server

#endif
