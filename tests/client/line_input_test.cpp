// The client's input never makes it wait: lines are ready once their
// newline (or the end of the input) has arrived, and not before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "line_input.h"

namespace {

TEST(ReadyFdLines, GivesOnlyLinesThatHaveArrivedAndNeverWaits) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  client::ReadyFdLines lines(fds[0]);
  std::string line;
  EXPECT_FALSE(lines.nextLine(line));  // nothing yet: no wait
  EXPECT_FALSE(lines.ended());
  ASSERT_EQ(write(fds[1], "first\nsec", 9), 9);
  ASSERT_TRUE(lines.nextLine(line));
  EXPECT_EQ(line, "first");
  EXPECT_FALSE(lines.nextLine(line));  // half a line is not a line
  ASSERT_EQ(write(fds[1], "ond\nthird", 9), 9);
  ASSERT_TRUE(lines.nextLine(line));
  EXPECT_EQ(line, "second");
  close(fds[1]);  // the end of the input ends the last line
  EXPECT_FALSE(lines.ended());  // until the last line is taken
  ASSERT_TRUE(lines.nextLine(line));
  EXPECT_EQ(line, "third");
  EXPECT_TRUE(lines.ended());
  EXPECT_FALSE(lines.nextLine(line));
  close(fds[0]);
}

}  // namespace
