// Threads that each serve one connection: each is joined once it has ended,
// when the next one starts, so that a server that runs for long keeps only
// those under way; the rest are joined at the end.
#ifndef SERVER_ENDING_THREADS_H
#define SERVER_ENDING_THREADS_H

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace posting::server {

// Threads: start and joinAll from one thread, the one that owns it.
class EndingThreads {
 public:
  EndingThreads() = default;
  ~EndingThreads() { joinAll(); }
  EndingThreads(const EndingThreads &) = delete;
  EndingThreads &operator=(const EndingThreads &) = delete;

  // Joins the threads that have ended, then runs run on a thread of its own.
  // Throws std::system_error when the thread cannot start.
  void start(std::function<void()> run);
  // Waits for every thread.
  void joinAll();

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::list<Thread> threads_;
};

}  // namespace posting::server

#endif
