// The self-test harness: one full run (including its 1,000,000-row timings),
// every line of its output in order and no failure line.
#include <gtest/gtest.h>

#include <sstream>

#include "test_support.h"

namespace {

// An expected line: its fixed text and what must follow it.
struct Line {
  // kNothing wants the whole line to equal text; the other two take text as a prefix and check
  // only the form of what follows.
  enum Tail { kNothing, kMicroseconds, kPointBlock } tail;
  std::string text;
};

bool allOf(const std::string &s, const char *chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string::npos;
}

bool matches(const Line &expected, const std::string &line) {
  if (expected.tail == Line::kNothing) return line == expected.text;
  if (line.compare(0, expected.text.size(), expected.text) != 0) return false;
  const std::string tail = line.substr(expected.text.size());
  if (expected.tail == Line::kMicroseconds) {
    const std::string unit = " microseconds";
    // The strict size comparison leaves at least one character for the number and keeps the offset
    // from wrapping. In "42 microseconds" the unit takes 13 of the 15 characters, and "42" is
    // checked for digits.
    return tail.size() > unit.size() && tail.compare(tail.size() - unit.size(), unit.size(), unit) == 0 &&
           allOf(tail.substr(0, tail.size() - unit.size()), "0123456789");
  }
  // 128 bits, lowest first: the lowest clear, not all zero.
  return tail.size() == 128 && allOf(tail, "01") && tail[0] == '0' && tail.find('1') != std::string::npos;
}

// Gives 35 lines: 7 fixed ones, 4 sizes times 4 steps, then 4 sizes times 3 sides. Their order is
// the order the output must have, with one size finished before the next begins.
std::vector<Line> expectedLines() {
  std::vector<Line> lines = {
      {Line::kNothing, ""},
      {Line::kNothing, "result evaluated at 12: " + std::string(128, '0')},
      {Line::kNothing, ""},
      {Line::kPointBlock, "result evaluated at 300: "},
      {Line::kNothing, std::string("data recovered: this is the data!") + '\0'},
      {Line::kNothing, "dpf check verification: 1 (should be 1)"},
      {Line::kNothing, "riposte dpf check verification: 1 (should be 1)"},
  };
  const char *sizes[] = {"1000", "10000", "100000", "1000000"};
  for (const char *n : sizes)
    for (const char *step : {"client proof gen", "server prep", "server query", "server verification"})
      lines.push_back({Line::kMicroseconds, std::string(step) + " time for db size " + n + ": "});
  for (const char *n : sizes)
    for (const char *side : {"client", "server", "auditor"})
      lines.push_back(
          {Line::kMicroseconds, std::string("riposte ") + side + " verification time for db size " + n + ": "});
  return lines;
}

TEST(SelfTest, PrintsEveryCheckAndTimingInOrder) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(dpf_tests(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ctx, nullptr) << "the bridge's context was touched";

  ASSERT_FALSE(out.empty());
  // Checked separately because getline yields the same lines with or without a final newline.
  EXPECT_EQ(out.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::vector<Line> expected = expectedLines();
  // A differing count has to end the test here, since the loop below uses one index for both
  // lists.
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_TRUE(matches(expected[i], lines[i])) << "line " << i << ": " << lines[i];
}

}  // namespace
