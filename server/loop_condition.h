// A condition variable for code that may run on a loop's fiber
// (round_loops.h) or on a thread of its own: a fiber that waits suspends,
// so its loop goes on with the others; a thread waits as on a
// std::condition_variable. The waits take the caller's lock, as those of
// std::condition_variable do, and return under it.
// Threads: any; notify under the lock of the state waited for, or after
// changing it under that lock.
#ifndef SERVER_LOOP_CONDITION_H
#define SERVER_LOOP_CONDITION_H

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "round_loops.h"

namespace posting::server {

class LoopCondition {
 public:
  void notify_all();
  void wait(std::unique_lock<std::mutex> &lock) { waitOnce(lock, std::nullopt); }
  void wait_until(std::unique_lock<std::mutex> &lock, LoopClock::time_point end) { waitOnce(lock, end); }
  template <class Predicate>
  void wait(std::unique_lock<std::mutex> &lock, Predicate done) {
    while (!done()) waitOnce(lock, std::nullopt);
  }
  // done(), once it holds or the end has passed.
  template <class Predicate>
  bool wait_until(std::unique_lock<std::mutex> &lock, LoopClock::time_point end, Predicate done) {
    while (!done()) {
      if (LoopClock::now() >= end) return done();
      waitOnce(lock, end);
    }
    return true;
  }

 private:
  struct Waiter {
    LoopTask *task;
    bool listed;
  };
  // Waits once for a notification, the end, or a spurious wake.
  void waitOnce(std::unique_lock<std::mutex> &lock, std::optional<LoopClock::time_point> end);

  std::condition_variable threads_;
  std::mutex waitersMutex_;
  std::list<Waiter *> fibers_;  // under waitersMutex_
};

}  // namespace posting::server

#endif
