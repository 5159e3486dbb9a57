/*
 * Gathers a descriptor's bytes into pending_ and hands them out as lines without waiting for
 * input. The constructor drains what is ready; then a thread in gather() polls the input beside a
 * stop pipe and appends through readSome(). Once that thread runs, mutex_ guards pending_, ended_
 * and failure_, and it is not held during poll or read, so a slow input cannot block nextLine().
 */
#include "line_input.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "posting/common/client_error.h"

namespace posting::client {

namespace {

std::string inputFailure(const char *why) { return std::string("cannot read the input: ") + why; }

}  // namespace

ReadyFdLines::ReadyFdLines(int inputFd) : inputFd_(inputFd) {
  takeReadyBytes();
  // A terminal's end of input is no lasting state: a read after it waits.
  if (ended_) return;
  if (pipe2(stopFds_, O_CLOEXEC) != 0) throw common::ClientError(inputFailure(std::strerror(errno)));
  try {
    thread_ = std::thread([this] { gather(); });
  } catch (const std::system_error &error) {
    close(stopFds_[0]);
    close(stopFds_[1]);
    throw common::ClientError(inputFailure(error.what()));
  }
}

ReadyFdLines::~ReadyFdLines() {
  if (!thread_.joinable()) return;
  const char stop = 0;
  while (write(stopFds_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  // The join comes before the closes because the thread polls the pipe's read end until it
  // returns.
  thread_.join();
  close(stopFds_[0]);
  close(stopFds_[1]);
}

void ReadyFdLines::takeReadyBytes() {
  // Runs only from the constructor, before the thread exists, so ended_ is used here without the
  // lock.
  while (!ended_) {
    pollfd input = {inputFd_, POLLIN, 0};
    const int ready = poll(&input, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw common::ClientError(inputFailure(std::strerror(errno)));
    if (ready == 0) return;
    ended_ = !readSome();
  }
}

bool ReadyFdLines::readSome() {
  char buffer[65536];
  ssize_t got;
  do {
    got = read(inputFd_, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  pending_.append(buffer, static_cast<size_t>(got));
  return true;
}

void ReadyFdLines::gather() {
  std::string failure;
  for (;;) {
    pollfd waits[2] = {{inputFd_, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    const int ready = poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failure = inputFailure(std::strerror(errno));
      break;
    }
    // Stop is checked before the input, so a descriptor that stays readable cannot delay the
    // destructor.
    if (waits[1].revents != 0) return;
    if (!readSome()) break;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  failure_ = failure;
}

bool ReadyFdLines::nextLine(std::string &line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const size_t newline = pending_.find('\n');
  if (newline != std::string::npos) {
    line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    return true;
  }
  // Placed after the newline search, so whole lines gathered before a failure are still handed out
  // first.
  if (!failure_.empty()) throw common::ClientError(failure_);
  // With "a\nb" gathered, "a" goes out at once, but "b" waits until its newline arrives or the
  // input ends.
  if (!ended_ || pending_.empty()) return false;
  line.swap(pending_);
  pending_.clear();
  return true;
}

bool ReadyFdLines::ended() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return ended_ && pending_.empty();
}

}  // namespace posting::client
