/*
 * Each thread sets a flag as its last step, and start() joins and removes those whose flag is set.
 */
#include "ending_threads.h"

#include <utility>

namespace posting::server {

void EndingThreads::start(std::function<void()> run) {
  for (auto thread = threads_.begin(); thread != threads_.end();) {
    if (!*thread->ended) {
      ++thread;
      continue;
    }
    thread->thread.join();
    thread = threads_.erase(thread);
  }
  // On the heap because the thread and its list entry share it, and the thread may run before the
  // entry exists.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([ended, run = std::move(run)] {
                        run();
                        *ended = true;
                      }),
                      ended});
}

void EndingThreads::joinAll() {
  for (Thread &thread : threads_) thread.thread.join();
  threads_.clear();
}

}  // namespace posting::server
