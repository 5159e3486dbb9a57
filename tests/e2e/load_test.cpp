// posting_load against the development deployment: a few clients from one
// process, some asked to stall or drop, and its report lines as the leader's
// rounds made them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kChildSeconds = 300;  // a bound for hung programs, not a timing check
constexpr int kRows = 16384;  // two of a round's writes draw one row once in about 5,000 rounds

// The report line of posting_load that begins with prefix; "" when none.
std::string lineStarting(const std::string &text, const std::string &prefix) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line;
  return "";
}

// The write counts at the start of a round's line.
std::string counts(const std::string &line) { return line.substr(0, line.find("; rows back")); }

struct LoadCase {
  const char *name;
  Strings misbehaviour;  // posting_load's options
  std::string round0, rowsBack0;  // round 0's counts and rows back
  std::string round1;   // round 1's counts; "" where they depend on how late the stalled client is
  std::string clients;  // the start of the clients line
};

void PrintTo(const LoadCase &c, std::ostream *out) { *out << c.name; }

class PostingLoadTest : public ::testing::TestWithParam<LoadCase> {};

// Four clients over two rounds with a 1 s straggler grace: a client stalled
// past it in its write is left out of round 0; one that drops before its
// proofs is not counted, and one that does not take its READ within the
// grace is dropped; every other client ends with DONE, its rows back as
// written.
TEST_P(PostingLoadTest, ReportsEachRoundAsTheLeaderRanIt) {
  const LoadCase &c = GetParam();
  char pattern[] = "/tmp/load-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string folder = std::string(pattern) + "/certificates";
  ChildProcess leader({LEADER_PATH, "--port", "0", "--dir", folder, "--clients", "4", "--rounds", "2", "--writes", "1",
                       "--rows", std::to_string(kRows), "--data-len", "256", "--threads", "2", "--min-writers", "1",
                       "--straggler-seconds", "1"});
  std::string port;
  for (std::string line = leader.readLine(kChildSeconds); !line.empty() && port.empty();)
    if (line.rfind("port ", 0) == 0) port = line.substr(5);
    else line = leader.readLine(kChildSeconds);
  ASSERT_FALSE(port.empty()) << leader.out() << leader.err();

  Strings argv = {LOAD_PATH, "--leader", "127.0.0.1:" + port, "--ca", folder + "/ca.pem", "--follower-keys",
                  folder + "/follower.fingerprint", "--clients", "4", "--rows", std::to_string(kRows)};
  argv.insert(argv.end(), c.misbehaviour.begin(), c.misbehaviour.end());
  ChildProcess load(argv);
  EXPECT_EQ(load.wait(kChildSeconds), 0) << load.out() << load.err();
  EXPECT_EQ(leader.wait(kChildSeconds), 0) << leader.out() << leader.err();
  const std::string out = load.out();
  const std::string round0 = lineStarting(out, "round 0: "), round1 = lineStarting(out, "round 1: ");
  EXPECT_EQ(counts(round0), c.round0) << out;
  if (!c.round1.empty()) {
    EXPECT_EQ(counts(round1), c.round1) << out;
  }
  EXPECT_NE(round0.find("; rows back " + c.rowsBack0 + "; verdict ms p50 "), std::string::npos) << out;
  for (const std::string &line : {round0, round1})
    for (const char *part : {" p90 ", " p99 ", " max ", "; READ after verdict ms p50 ", "; round "})
      EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  EXPECT_EQ(lineStarting(out, "clients 4: ").substr(0, c.clients.size()), c.clients) << out;
  fs::remove_all(pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaviours, PostingLoadTest,
    ::testing::Values(
        LoadCase{"StalledWrite",
                 {"--stall-write", "1:3"},
                 "round 0: accepted 3, rejected 0, left out 1",
                 "3 of 3",
                 "",
                 "clients 4: connected 4, ended with DONE "},
        LoadCase{"DroppedAndNotReading",
                 {"--drop", "2:proofs", "--stall-read", "1:3"},
                 "round 0: accepted 3, rejected 0, left out 0",
                 "2 of 2",
                 "round 1: accepted 2, rejected 0, left out 0",
                 "clients 4: connected 4, ended with DONE 2, ended before DONE 2 (misbehaving 2)"}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.name); });

}  // namespace
