// The leader's round loops: fibers that wait for a condition, a deadline, a
// socket or work off the loop suspend, and their loop goes on with the
// others; a wake from another thread resumes them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "posting/server/loop_condition.h"
#include "posting/server/round_loops.h"

namespace {

using posting::server::LoopClock;
using posting::server::LoopCondition;
using posting::server::RoundLoops;

// A bound for waiting on a fiber in a test that fails, not a timing check.
constexpr auto kPatience = std::chrono::seconds(20);

// Fiber 1 waits on a condition that only the test's thread sets; fiber 2,
// on the same single loop, waits on it until its end passes and is done
// while fiber 1 still waits: a loop blocked by a waiting fiber would run
// neither.
TEST(RoundLoopsTest, AFiberWaitingOnAConditionHoldsUpNoOtherOnItsLoopAndAnotherThreadWakesIt) {
  RoundLoops loops(1, 1);
  std::mutex mutex;
  LoopCondition changed;
  bool set = false;
  std::promise<bool> firstSaw, secondTimedOut;
  loops.start([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return set; });
    firstSaw.set_value(set);
  });
  loops.start([&] {
    std::unique_lock<std::mutex> lock(mutex);
    const bool done = changed.wait_until(lock, LoopClock::now() + std::chrono::milliseconds(50), [&] { return set; });
    secondTimedOut.set_value(!done);
  });
  std::future<bool> second = secondTimedOut.get_future(), first = firstSaw.get_future();
  ASSERT_EQ(second.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    set = true;
  }
  changed.notify_all();
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(first.get());
}

TEST(RoundLoopsTest, WorkOffTheLoopRunsOnAnotherThreadAndItsErrorIsThrownOnTheFiber) {
  RoundLoops loops(1, 2);
  std::promise<std::string> outcome;
  loops.start([&] {
    const std::thread::id fiberThread = std::this_thread::get_id();
    std::thread::id workThread;
    posting::server::offLoop([&] { workThread = std::this_thread::get_id(); });
    try {
      posting::server::offLoop([] { throw std::runtime_error("the link failed"); });
      outcome.set_value(workThread != fiberThread ? "no error" : "on the loop");
    } catch (const std::runtime_error &error) {
      outcome.set_value(workThread != fiberThread ? error.what() : "on the loop");
    }
  });
  std::future<std::string> result = outcome.get_future();
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), "the link failed");
}

// A fiber waiting for its socket resumes when a byte arrives, and once its
// deadline has passed when none does.
TEST(RoundLoopsTest, AFiberWaitingForItsSocketResumesWhenBytesArriveAndAtItsDeadline) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
  RoundLoops loops(1, 1);
  std::promise<char> arrived;
  std::promise<bool> nothingAtTheDeadline;
  loops.start([&] {
    char byte = 0;
    while (recv(ends[0], &byte, 1, 0) != 1)
      posting::server::awaitSocket(ends[0], POLLIN, LoopClock::now() + kPatience);
    arrived.set_value(byte);
    const auto deadline = LoopClock::now() + std::chrono::milliseconds(50);
    while (LoopClock::now() < deadline && recv(ends[0], &byte, 1, 0) != 1)
      posting::server::awaitSocket(ends[0], POLLIN, deadline);
    nothingAtTheDeadline.set_value(LoopClock::now() >= deadline);
  });
  std::future<char> byte = arrived.get_future();
  EXPECT_EQ(byte.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_EQ(send(ends[1], "x", 1, 0), 1);
  ASSERT_EQ(byte.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(byte.get(), 'x');
  std::future<bool> timedOut = nothingAtTheDeadline.get_future();
  ASSERT_EQ(timedOut.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(timedOut.get());
  close(ends[0]);
  close(ends[1]);
}

}  // namespace
