// A function run on a stack of its own that it leaves whenever it waits and
// re-enters where it left off (a fiber): the leader's rounds of one client
// stay straight code and take no thread. The stack is mapped, not
// allocated: only the pages the function touches take memory, and a guard
// page below it stops an overflow. Under the sanitizers every switch is
// announced to them, so that they follow the stacks.
// Threads: resume and suspend on the one thread that runs the fiber.
#ifndef SERVER_FIBER_H
#define SERVER_FIBER_H

#include <ucontext.h>

#include <cstddef>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define POSTING_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define POSTING_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define POSTING_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define POSTING_FIBER_TSAN 1
#endif
#endif

namespace posting::server {

class Fiber {
 public:
  // body must not throw. Throws std::bad_alloc when no stack can be mapped.
  explicit Fiber(std::function<void()> body);
  // Unmaps the stack: the body must have finished, or never started.
  ~Fiber();
  Fiber(const Fiber &) = delete;
  Fiber &operator=(const Fiber &) = delete;

  // Runs the body, from its start or from where it suspended, until it
  // suspends or ends.
  void resume();
  // From inside the body: returns to the caller of resume().
  void suspend();
  bool finished() const { return finished_; }

 private:
  static void entry(unsigned high, unsigned low);
  void run();

  std::function<void()> body_;
  char *mapping_ = nullptr;  // the guard page, then the stack
  ucontext_t context_{};
  ucontext_t caller_{};
  const void *callerStack_ = nullptr;  // the resuming thread's stack, as the sanitizers know it
  size_t callerStackBytes_ = 0;
#ifdef POSTING_FIBER_TSAN
  void *sanitizerFiber_ = nullptr;
  void *sanitizerCaller_ = nullptr;
#endif
  bool finished_ = false;
};

}  // namespace posting::server

#endif
