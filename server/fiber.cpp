#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#ifdef POSTING_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef POSTING_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace posting::server {

namespace {

// Virtual memory only: a round's deepest calls (TLS, reports) touch a few
// pages of it; the sanitizers' frames are larger.
#if defined(POSTING_FIBER_ASAN) || defined(POSTING_FIBER_TSAN)
constexpr size_t kStackBytes = 1024 * 1024;
#else
constexpr size_t kStackBytes = 256 * 1024;
#endif

size_t pageBytes() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Tells the address sanitizer that the thread moves to the stack
// [bottom, bottom + bytes); save null: the stack left ends for good.
void startSwitch([[maybe_unused]] void **save, [[maybe_unused]] const void *bottom, [[maybe_unused]] size_t bytes) {
#ifdef POSTING_FIBER_ASAN
  __sanitizer_start_switch_fiber(save, bottom, bytes);
#endif
}

void finishSwitch([[maybe_unused]] void *save, [[maybe_unused]] const void **bottom, [[maybe_unused]] size_t *bytes) {
#ifdef POSTING_FIBER_ASAN
  __sanitizer_finish_switch_fiber(save, bottom, bytes);
#endif
}

// Saves the running context in from and continues in to; returns when
// from is continued. (swapcontext does the same, but the address
// sanitizer's stand-in for it warns on its first call and clears a whole
// stack's shadow on each.)
void switchContext(ucontext_t &from, const ucontext_t &to) {
  volatile bool continued = false;
  getcontext(&from);
  if (continued) return;
  continued = true;
  setcontext(&to);
}

}  // namespace

Fiber::Fiber(std::function<void()> body) : body_(std::move(body)) {
  const size_t guard = pageBytes();
  void *mapped = mmap(nullptr, guard + kStackBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  mapping_ = static_cast<char *>(mapped);
  if (mprotect(mapping_, guard, PROT_NONE) != 0 || getcontext(&context_) != 0) {
    munmap(mapping_, guard + kStackBytes);
    throw std::bad_alloc();
  }
#ifdef POSTING_FIBER_ASAN
  // A stack mapped where an ended fiber's was may still be marked as its frames left it.
  __asan_unpoison_memory_region(mapping_ + guard, kStackBytes);
#endif
  context_.uc_stack.ss_sp = mapping_ + guard;
  context_.uc_stack.ss_size = kStackBytes;
  context_.uc_link = nullptr;
  const auto self = reinterpret_cast<uintptr_t>(this);
  makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, static_cast<unsigned>(self >> 32),
              static_cast<unsigned>(self & 0xffffffffu));
#ifdef POSTING_FIBER_TSAN
  sanitizerFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef POSTING_FIBER_TSAN
  __tsan_destroy_fiber(sanitizerFiber_);
#endif
  munmap(mapping_, pageBytes() + kStackBytes);
}

void Fiber::entry(unsigned high, unsigned low) {
  reinterpret_cast<Fiber *>((static_cast<uintptr_t>(high) << 32) | low)->run();
}

void Fiber::run() {
  finishSwitch(nullptr, &callerStack_, &callerStackBytes_);
  body_();
  finished_ = true;
  startSwitch(nullptr, callerStack_, callerStackBytes_);
#ifdef POSTING_FIBER_TSAN
  __tsan_switch_to_fiber(sanitizerCaller_, 0);
#endif
  setcontext(&caller_);
}

void Fiber::resume() {
  void *save = nullptr;
  startSwitch(&save, mapping_ + pageBytes(), kStackBytes);
#ifdef POSTING_FIBER_TSAN
  sanitizerCaller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizerFiber_, 0);
#endif
  switchContext(caller_, context_);
  finishSwitch(save, nullptr, nullptr);
}

void Fiber::suspend() {
  void *save = nullptr;
  startSwitch(&save, callerStack_, callerStackBytes_);
#ifdef POSTING_FIBER_TSAN
  __tsan_switch_to_fiber(sanitizerCaller_, 0);
#endif
  switchContext(context_, caller_);
  finishSwitch(save, &callerStack_, &callerStackBytes_);
}

}  // namespace posting::server
