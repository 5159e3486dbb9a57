#include "report_writer.h"

#include <pthread.h>
#include <sched.h>

#include <cstdio>

namespace posting::client {

ReportWriter::ReportWriter() : thread_([this] { writeQueued(); }) {}

ReportWriter::~ReportWriter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void ReportWriter::add(std::string line, bool shown) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({std::move(line), shown});
  }
  queued_.notify_one();
}

void ReportWriter::writeQueued() {
  // The thread gives way to every other: on a machine with one free core it
  // writes while the rounds wait for the leader rather than in their place.
  // Without the idle policy it only runs sooner.
  const sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return ending_ || !entries_.empty(); });
    if (entries_.empty()) return;
    std::deque<Entry> taken;
    taken.swap(entries_);
    lock.unlock();
    for (const Entry &entry : taken)
      if (entry.shown) std::printf("%s\n", entry.line.c_str());
    std::fflush(stdout);
    lock.lock();
  }
}

}  // namespace posting::client
