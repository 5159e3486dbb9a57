// The self-test harness: one full run (including its 1,000,000-row timings),
// every line of its output in order and no failure line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "test_support.h"

namespace {

std::vector<std::string> expectedLines() {
  std::vector<std::string> lines = {
      "",
      "result evaluated at 12: 0{128}",
      "",
      "result evaluated at 300: 0[01]*1[01]*",  // lowest bit clear, not all zero
      "data recovered: this is the data!\\x00",
      "dpf check verification: 1 \\(should be 1\\)",
      "riposte dpf check verification: 1 \\(should be 1\\)",
  };
  const char *sizes[] = {"1000", "10000", "100000", "1000000"};
  for (const char *n : sizes)
    for (const char *step : {"client proof gen", "server prep", "server query", "server verification"})
      lines.push_back(std::string(step) + " time for db size " + n + ": \\d+ microseconds");
  for (const char *n : sizes)
    for (const char *side : {"client", "server", "auditor"})
      lines.push_back(std::string("riposte ") + side + " verification time for db size " + n + ": \\d+ microseconds");
  return lines;
}

TEST(SelfTest, PrintsEveryCheckAndTimingInOrder) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(dpf_tests(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ctx, nullptr) << "the bridge's context was touched";

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(out.back(), '\n');

  const std::vector<std::string> expected = expectedLines();
  ASSERT_EQ(lines.size(), expected.size()) << out;
  for (size_t i = 0; i < expected.size(); i++)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << "line " << i << ": " << lines[i];
  EXPECT_EQ(lines[3].size(), std::string("result evaluated at 300: ").size() + 128);
}

}  // namespace
