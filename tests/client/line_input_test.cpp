// The client's input never makes it wait: lines are ready once their
// newline (or the end of the input) has been read, at once for what had
// arrived when the input was opened, and by the gathering thread after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "posting/client/line_input.h"

using namespace posting;

namespace {

// The next line once the gathering thread has it; false when none came
// within ten seconds.
bool gathered(client::ReadyFdLines &lines, std::string &line) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!lines.nextLine(line)) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each write below is read whole (a pipe write of up to PIPE_BUF bytes is
// atomic), so once a line of it is gathered, so is the rest of it.
TEST(ReadyFdLines, GivesOnlyLinesThatHaveArrivedAndNeverWaits) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "early\n", 6), 6);
  client::ReadyFdLines lines(fds[0]);
  std::string line;
  ASSERT_TRUE(lines.nextLine(line));  // it had arrived: ready at once
  EXPECT_EQ(line, "early");
  EXPECT_FALSE(lines.nextLine(line));  // nothing more yet: no wait
  EXPECT_FALSE(lines.ended());
  ASSERT_EQ(write(fds[1], "first\nsec", 9), 9);
  ASSERT_TRUE(gathered(lines, line));
  EXPECT_EQ(line, "first");
  EXPECT_FALSE(lines.nextLine(line));  // half a line is not a line
  ASSERT_EQ(write(fds[1], "ond\nthird", 9), 9);
  ASSERT_TRUE(gathered(lines, line));
  EXPECT_EQ(line, "second");
  close(fds[1]);  // the end of the input ends the last line
  ASSERT_TRUE(gathered(lines, line));
  EXPECT_EQ(line, "third");
  EXPECT_TRUE(lines.ended());
  EXPECT_FALSE(lines.nextLine(line));
  close(fds[0]);
}

TEST(ReadyFdLines, TakesAnInputThatHasEndedWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "one\ntwo", 7), 7);
  close(fds[1]);
  client::ReadyFdLines lines(fds[0]);
  std::string line;
  ASSERT_TRUE(lines.nextLine(line));
  EXPECT_EQ(line, "one");
  EXPECT_FALSE(lines.ended());  // until its last line is taken
  ASSERT_TRUE(lines.nextLine(line));
  EXPECT_EQ(line, "two");
  EXPECT_TRUE(lines.ended());
  EXPECT_FALSE(lines.nextLine(line));
  close(fds[0]);
}

TEST(ReadyFdLines, StopsWhileTheInputStaysOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    client::ReadyFdLines lines(fds[0]);
    ASSERT_EQ(write(fds[1], "unfinished", 10), 10);
  }  // the thread ends here, with nothing more to read
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
