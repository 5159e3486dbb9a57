/*
 * Passes queued keys to one worker thread in batches, with a single mutex guarding the queue, the
 * flags and the stored failure. One condition variable signals both new work to the worker and
 * finished passes to drain, so every notification wakes all waiters. Destruction joins the worker,
 * which exits only on an empty queue.
 */
#include "write_applier.h"

namespace posting::server {

WriteApplier::WriteApplier(Apply apply, size_t keysPerPass)
    : apply_(std::move(apply)), keysPerPass_(keysPerPass), thread_([this] { run(); }) {}

WriteApplier::~WriteApplier() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void WriteApplier::add(std::vector<SecretBytes> keys) {
  if (keys.empty()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (SecretBytes &key : keys) queued_.push_back(std::move(key));
  }
  changed_.notify_all();
}

void WriteApplier::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return failure_ || (queued_.empty() && !applying_); });
  if (failure_) std::rethrow_exception(failure_);
}

// Takes the writes queued, a pass's worth at a time, and applies them with
// the lock released; the writes queued meanwhile go into the next pass.
void WriteApplier::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (queued_.empty()) return;
    // With 10 writes queued and keysPerPass_ 4, successive passes take 4, 4 and 2.
    const auto end = queued_.begin() + static_cast<long>(std::min(queued_.size(), keysPerPass_));
    std::vector<SecretBytes> pass(std::make_move_iterator(queued_.begin()), std::make_move_iterator(end));
    queued_.erase(queued_.begin(), end);
    // Keeps drain waiting while these writes are out of the queue but not yet applied.
    applying_ = true;
    lock.unlock();
    std::vector<const uint8_t *> keys;
    for (const SecretBytes &key : pass) keys.push_back(key.bytes().data());
    std::exception_ptr failure;
    try {
      apply_(keys);
    } catch (...) {
      failure = std::current_exception();
    }
    pass.clear();
    lock.lock();
    applying_ = false;
    // The first failure is kept for drain to rethrow; later passes still run.
    if (failure && !failure_) failure_ = failure;
    changed_.notify_all();
  }
}

}  // namespace posting::server
