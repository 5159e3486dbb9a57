#include "loop_condition.h"

namespace posting::server {

void LoopCondition::notify_all() {
  threads_.notify_all();
  // A waiter woken here is still listed until it resumes, so its fiber
  // cannot have ended: it unlists itself under waitersMutex_ first.
  const std::lock_guard<std::mutex> lock(waitersMutex_);
  for (Waiter *waiter : fibers_) {
    waiter->listed = false;
    wakeTask(*waiter->task);
  }
  fibers_.clear();
}

void LoopCondition::waitOnce(std::unique_lock<std::mutex> &lock, std::optional<LoopClock::time_point> end) {
  LoopTask *task = currentTask();
  if (!task) {
    if (end) threads_.wait_until(lock, *end);
    else threads_.wait(lock);
    return;
  }
  Waiter waiter{task, true};
  std::list<Waiter *>::iterator listed;
  {
    const std::lock_guard<std::mutex> waiters(waitersMutex_);
    listed = fibers_.insert(fibers_.end(), &waiter);
  }
  lock.unlock();
  suspendTask(end);
  {
    const std::lock_guard<std::mutex> waiters(waitersMutex_);
    if (waiter.listed) fibers_.erase(listed);
  }
  lock.lock();
}

}  // namespace posting::server
