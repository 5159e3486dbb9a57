// The programs' command lines: --help shows every option with its default
// and ends with status 0; a value that is not a number, out of range, not one
// of those allowed or trailed by other characters ends the program with
// status 2 and one line that names the option and the value, before it
// starts anything.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"

namespace {

using Strings = std::vector<std::string>;

constexpr int kChildSeconds = 60;  // a bound for hung programs, not a timing check

struct Ran {
  int status;
  std::string out, err;
};

Ran run(const Strings &argv, int seconds = kChildSeconds) {
  ChildProcess program(argv);
  const int status = program.wait(seconds);
  return {status, program.out(), program.err()};
}

// The help's line for option, or "" when it has none.
std::string helpLineOf(const std::string &help, const std::string &option) {
  std::istringstream in(help);
  // rfind at position 0 asks whether the line starts with the text. The space after the option
  // keeps "--key" from matching the line of "--key-bits"; the second comparison takes an option
  // that stands alone on its line.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("  " + option + " ", 0) == 0 || line == "  " + option) return line;
  return "";
}

struct ProgramHelp {
  const char *path;
  Strings options;
  std::vector<std::pair<std::string, std::string>> defaults;  // option, its default as shown
  Strings absent = {};  // options it must not have
};

// The servers' options of faults for tests, which only their test build has.
const Strings kLeaderFaults = {"--drop", "--follower-exits-on", "--substitute-follower-key"};
const Strings kFollowerFaults = {"--exit-on"};

TEST(ProgramOptions, HelpListsEveryOptionWithItsDefault) {
  std::vector<ProgramHelp> programs = {
      {LEADER_PATH,
       {"--listen", "--port", "--clients", "--rounds", "--writes", "--rows", "--data-len", "--threads", "--topics",
        "--min-writers", "--client-seconds", "--handshake-seconds", "--write-seconds", "--admission-seconds",
        "--min-clients", "--stop-seconds", "--straggler-seconds", "--handshakes", "--dir", "--state", "--cert",
        "--key", "--follower", "--link-ca", "--link-cert", "--link-key"},
       {{"--listen", "127.0.0.1:4441"},
        {"--port", "4441"},
        {"--clients", "3"},
        {"--rounds", "2"},
        {"--writes", "1"},
        {"--rows", "1000"},
        {"--data-len", "256"},
        {"--threads", "4"},
        {"--topics", "[\"news\",\"sport\",\"weather\"]"},
        {"--min-writers", "2"},
        {"--client-seconds", "60"},
        {"--handshake-seconds", "5"},
        {"--write-seconds", "60"},
        {"--admission-seconds", "60"},
        {"--min-clients", "1"},
        {"--stop-seconds", "10"},
        {"--straggler-seconds", "1"},
        {"--handshakes", "4096"}},
       kLeaderFaults},
      {LEADER_WITH_FAULTS_PATH, kLeaderFaults, {}},
      {FOLLOWER_PATH,
       {"--fingerprint", "--listen", "--state", "--cert", "--key", "--leader-ca", "--handshake-seconds", "--rows",
        "--data-len", "--threads", "--min-writers", "--topics-digest", "--keys-on-stdin", "--throwaway-key"},
       {{"--threads", "1"}, {"--min-writers", "2"}, {"--handshake-seconds", "5"}},
       kFollowerFaults},
      {FOLLOWER_WITH_FAULTS_PATH, kFollowerFaults, {}},
      {DEV_LEADER_PATH,
       {"--cert", "--key", "--port", "--servers", "--key-bits", "--fingerprints-out", "--topics", "--layout",
        "--batch", "--dribble", "--close-after", "--phase", "--rows", "--data-len", "--client-key-out", "--once"},
       {{"--port", "0"},
        {"--servers", "2"},
        {"--key-bits", "2048"},
        {"--topics", "[\"news\",\"sport\"]"},
        {"--layout", "standard"},
        {"--phase", "3"},
        {"--rows", "1000"},
        {"--data-len", "256"}}},
#ifdef BENCH_PATH
      {BENCH_PATH, {"--evp", "--narrow"}, {}},
#endif
#ifdef SHARD_TIMING_PATH
      {SHARD_TIMING_PATH, {"ROWS", "WRITES", "THREADS"}, {{"WRITES", "5"}, {"THREADS", "1"}}},
#endif
  };
  for (const ProgramHelp &program : programs) {
    SCOPED_TRACE(program.path);
    const Ran r = run({program.path, "--help"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
    for (const std::string &option : program.options) EXPECT_NE(helpLineOf(r.out, option), "") << option << r.out;
    for (const std::string &option : program.absent) EXPECT_EQ(helpLineOf(r.out, option), "") << option;
    for (const auto &[option, value] : program.defaults) {
      const std::string line = helpLineOf(r.out, option) + " ";
      EXPECT_NE(line.find("=" + value + " "), std::string::npos) << line;
    }
  }
#ifdef BENCH_PATH
  // Google Benchmark's flags follow the program's own.
  const Ran bench = run({BENCH_PATH, "--help"});
  EXPECT_NE(bench.out.find("--benchmark_filter="), std::string::npos) << bench.out;
#endif
}

// Each refusal comes before the program listens or connects: a leader that
// took its options would wait a minute for its clients.
TEST(ProgramOptions, ARefusedValueEndsWithStatus2AndOneLineNamingTheOptionAndTheValue) {
  constexpr int kRefusalSeconds = 1;
  // Files that exist, for the options that need one.
  const std::string file = DEV_LEADER_PATH;
  const Strings follower = {FOLLOWER_PATH, "--listen", "127.0.0.1:0", "--state", "/nonexistent/state", "--cert",
                            file,          "--key",    file,          "--leader-ca", file,
                            "--rows",      "1000",     "--data-len",  "256"};
  Strings faultyFollower = follower;
  faultyFollower[0] = FOLLOWER_WITH_FAULTS_PATH;
  const Strings toFollower = {LEADER_PATH, "--follower", "127.0.0.2:4442", "--state", "/nonexistent/state",
                              "--link-ca", file, "--link-cert", file, "--link-key", file};
  Strings toFollowerWithFaults = toFollower;
  toFollowerWithFaults[0] = LEADER_WITH_FAULTS_PATH;
  const Strings devLeader = {DEV_LEADER_PATH, "--cert", file, "--key", file};
  const struct {
    Strings program;
    Strings arguments;
    Strings named;  // what the line names
  } cases[] = {
      {{LEADER_PATH}, {"--port", "abc"}, {"--port", "abc"}},
      {{LEADER_PATH}, {"--port", "70000"}, {"--port", "70000"}},
      {{LEADER_PATH}, {"--port", "-1"}, {"--port", "-1"}},
      {{LEADER_PATH}, {"--rows", "12x"}, {"--rows", "12x"}},
      {{LEADER_PATH}, {"--rows", "0x10"}, {"--rows", "0x10"}},
      {{LEADER_PATH}, {"--rows", "0"}, {"--rows", "0"}},
      {{LEADER_PATH}, {"--threads", "0"}, {"--threads", "0"}},
      {{LEADER_PATH}, {"--clients", "0"}, {"--clients", "0"}},
      {{LEADER_PATH}, {"--clients", "99999999999"}, {"--clients", "99999999999"}},
      {{LEADER_PATH}, {"--data-len", "100"}, {"--data-len", "100"}},
      {{LEADER_PATH}, {"--data-len", "-1"}, {"--data-len", "-1"}},
      {{LEADER_PATH}, {"--rows", "100000", "--data-len", "65536"}, {"--rows 100000", "--data-len 65536"}},
      {{LEADER_PATH}, {"--min-writers", "0"}, {"--min-writers", "0"}},
      {{LEADER_PATH}, {"--client-seconds", "-5"}, {"--client-seconds", "-5"}},
      {{LEADER_PATH}, {"--handshake-seconds", "-1"}, {"--handshake-seconds", "-1"}},
      {{LEADER_PATH}, {"--data-len", "160"}, {"--data-len", "160"}},
      {{LEADER_PATH}, {"--write-seconds", "-1"}, {"--write-seconds", "-1"}},
      {{LEADER_PATH}, {"--admission-seconds", "0"}, {"--admission-seconds", "0"}},
      {{LEADER_PATH}, {"--min-clients", "4"}, {"--min-clients 4", "--clients 3"}},
      {{LEADER_PATH}, {"--rounds", "0", "--writes", "0"}, {"--rounds 0", "--writes"}},
      {{LEADER_PATH}, {"--stop-seconds", "-1"}, {"--stop-seconds", "-1"}},
      {{LEADER_PATH}, {"--topics", "[news, sport]"}, {"--topics", "[news, sport]", "not a JSON array of strings"}},
      {{LEADER_PATH}, {"--topics", "{\"news\": 1}"}, {"--topics", "not a JSON array of strings"}},
      {{LEADER_PATH}, {"--topics", "[\"news\", 2]"}, {"--topics", "not a JSON array of strings"}},
      {{LEADER_PATH}, {"--topics", "[\"news\"] [\"sport\"]"}, {"--topics", "bytes after its JSON value"}},
      {{LEADER_PATH}, {"--topics", "[\"a\nb\", 1]"}, {"--topics", "[\"a\\x0ab\""}},
      {{LEADER_PATH}, {"--drop", "1:keys"}, {"--drop"}},
      {{LEADER_WITH_FAULTS_PATH}, {"--drop", "1:nowhere"}, {"--drop", "1:nowhere"}},
      {{LEADER_WITH_FAULTS_PATH}, {"--drop", "0:phase"}, {"--drop", "0:phase"}},
      {{LEADER_WITH_FAULTS_PATH}, {"--follower-exits-on", "lunch"}, {"--follower-exits-on", "lunch"}},
      {{LEADER_PATH}, {"--cert", "/nonexistent/leader.pem", "--key", file}, {"--cert", "/nonexistent/leader.pem"}},
      {{LEADER_PATH}, {"--cert", file}, {"--cert", "--key"}},
      {{LEADER_PATH}, {"--link-ca", file}, {"--link-ca", "--follower"}},
      {{LEADER_PATH}, {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1"}},
      {{LEADER_PATH}, {"--listen", "::1:4441"}, {"--listen", "::1:4441"}},
      {{LEADER_PATH}, {"--listen", "[::1]:65536"}, {"--listen", "[::1]:65536"}},
      {{LEADER_PATH}, {"--listen", "127.0.0.1:0", "--port", "0"}, {"--listen", "--port"}},
      {{LEADER_PATH}, {"--follower", "127.0.0.2:4442"}, {"--follower", "--link-ca"}},
      {{LEADER_PATH}, {"--follower", "127.0.0.2:0"}, {"--follower", "127.0.0.2:0"}},
      {toFollower, {"--state", ""}, {"--follower", "--state"}},
      {toFollowerWithFaults, {"--follower-exits-on", "key"}, {"--follower-exits-on", "--follower"}},
      {{LEADER_PATH}, {"--rounds"}, {"--rounds"}},
      {{LEADER_PATH}, {"--unknown"}, {"--unknown"}},
      {follower, {"--listen", "127.0.0.2"}, {"--listen", "127.0.0.2"}},
      {follower, {"--listen", "[127.0.0.2]:1"}, {"--listen", "[127.0.0.2]:1"}},
      {follower, {"--rows", "5k"}, {"--rows", "5k"}},
      {follower, {"--exit-on", "table"}, {"--exit-on"}},
      {faultyFollower, {"--exit-on", "lunch"}, {"--exit-on", "lunch"}},
      {follower, {"--handshake-seconds", "-1"}, {"--handshake-seconds", "-1"}},
      {follower, {"--topics-digest", "abc"}, {"--topics-digest", "abc"}},
      {follower, {"--topics-digest", std::string(63, 'a') + "g"}, {"--topics-digest"}},
      {follower, {"--state", ""}, {"--state"}},
      {follower, {"--throwaway-key"}, {"--throwaway-key", "--state"}},
      {follower, {"--keys-on-stdin"}, {"--keys-on-stdin", "--cert"}},
      {{FOLLOWER_PATH, "--rows", "1000"}, {}, {"--listen"}},
      {{FOLLOWER_PATH, "--listen", "127.0.0.1:0", "--throwaway-key", "--keys-on-stdin", "--data-len", "256"},
       {},
       {"--rows"}},
      {{FOLLOWER_PATH, "--listen", "127.0.0.1:0", "--throwaway-key", "--rows", "64", "--data-len", "256"},
       {},
       {"--cert", "--key", "--leader-ca"}},
      {{FOLLOWER_PATH, "--fingerprint"}, {}, {"--fingerprint", "--state"}},
      {devLeader, {"--port", "65536"}, {"--port", "65536"}},
      {devLeader, {"--phase", "4294967296"}, {"--phase", "4294967296"}},
      {devLeader, {"--layout", "sideways"}, {"--layout", "sideways"}},
      {devLeader, {"--close-after", "lunch"}, {"--close-after", "lunch"}},
      {{DEV_LEADER_PATH, "--key", file}, {}, {"--cert"}},
#ifdef SHARD_TIMING_PATH
      {{SHARD_TIMING_PATH}, {}, {"ROWS"}},
      {{SHARD_TIMING_PATH}, {"1k"}, {"ROWS", "1k"}},
      {{SHARD_TIMING_PATH}, {"1048576", "0"}, {"WRITES", "0"}},
      {{SHARD_TIMING_PATH}, {"1048576", "5", "x"}, {"THREADS", "x"}},
      {{SHARD_TIMING_PATH}, {"8388608"}, {"ROWS", "8388608 * 256"}},
#endif
  };
  for (const auto &c : cases) {
    Strings argv = c.program;
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string shown;
    for (const std::string &argument : argv) shown += argument + " ";
    SCOPED_TRACE(shown);
    const Ran r = run(argv, kRefusalSeconds);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    for (const std::string &name : c.named) EXPECT_NE(r.err.find(name), std::string::npos) << name << ": " << r.err;
  }
}

}  // namespace
