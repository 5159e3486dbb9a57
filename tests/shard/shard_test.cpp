// Sessions of the development deployment whose servers run as MPI jobs of
// 2 and 4 ranks, with real client programs on loopback: the posts come back
// as from the single-process servers, and a rank that dies ends the session
// with nothing reported accepted that was not applied.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kChildSeconds = 120;  // a bound for hung programs, not a timing check
// Enough rows that the session's writes draw the same row with probability
// about 2^-15, so both deployments read back the same posts.
constexpr int kRows = 1 << 16;
const Strings kInputs = {"news: first of one\nsport: second of one\n", "weather: first of two\n", ""};

Strings linesStarting(const std::string &text, const std::string &prefix) {
  Strings found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

Strings mpirun(int ranks) {
  Strings argv = {MPIRUN_PATH, "-n", std::to_string(ranks), "--oversubscribe", "--bind-to", "none"};
  if (geteuid() == 0) argv.push_back("--allow-run-as-root");
  return argv;
}

struct Session {
  int leaderStatus = 0;
  std::string leaderOut;
  std::vector<int> clientStatus;
  std::vector<std::string> clientOut;
};

class ShardedServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // OpenMPI keeps what MPI_Init allocates (partly in components it has
    // unloaded) until the process ends, which LeakSanitizer reports in every
    // rank; in the sanitizer build leaks are checked by the single-process
    // tests, and this suite's processes check everything else.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    char pattern[] = "/tmp/shard-posting-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    Strings probe = mpirun(2);
    probe.push_back("true");
    try {
      ChildProcess job(probe);
      const int status = job.wait(60);
      if (status != 0) mpirunProblem_ = new std::string("status " + std::to_string(status) + ": " + job.err());
    } catch (const std::exception &error) {
      mpirunProblem_ = new std::string(error.what());
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete mpirunProblem_;
    mpirunProblem_ = nullptr;
  }
  void SetUp() override {
    if (mpirunProblem_) GTEST_SKIP() << "mpirun cannot start a job here, so no sharded server runs: " << *mpirunProblem_;
  }

  // Runs the deployment (launcher, then the leader's options) with one
  // client per input.
  static Session run(Strings launcher, const Strings &options, const Strings &environment = {}) {
    const std::string certificates = *dir_ + "/session" + std::to_string(sessions_++);
    Strings argv = std::move(launcher);
    // The servers that commit DPF_SHARD_FAULT are a test build of their own.
    const bool faulty = setsVariable(environment, "DPF_SHARD_FAULT");
    argv.insert(argv.end(), {faulty ? LEADER_WITH_FAULTS_PATH : LEADER_PATH, "--port", "0", "--dir", certificates, "--clients",
                             std::to_string(kInputs.size()), "--rounds", "1", "--writes", "2", "--rows",
                             std::to_string(kRows), "--threads", "1", "--min-writers", "1"});
    argv.insert(argv.end(), options.begin(), options.end());
    ChildProcess leader(argv, environment);
    std::string port;
    for (std::string line = leader.readLine(kChildSeconds); !line.empty(); line = leader.readLine(kChildSeconds))
      if (line.rfind("port ", 0) == 0) {
        port = line.substr(5);
        break;
      }
    Session s;
    std::vector<std::unique_ptr<ChildProcess>> clients;
    if (!port.empty())
      for (const std::string &input : kInputs)
        clients.push_back(std::make_unique<ChildProcess>(
            Strings{CLIENT_PATH, "1", "256", "1", std::to_string(kRows)},
            Strings{"LEADER_ENDPOINT=127.0.0.1:" + port, "LEADER_CA_FILE=" + certificates + "/ca.pem",
                    "FOLLOWER_KEYS_FILE=" + certificates + "/follower.fingerprint"},
            input));
    for (auto &client : clients) {
      s.clientStatus.push_back(client->wait(kChildSeconds));
      s.clientOut.push_back(client->out() + client->err());
    }
    s.leaderStatus = leader.wait(kChildSeconds);
    s.leaderOut = leader.out() + leader.err();
    EXPECT_FALSE(port.empty()) << "the leader did not start: " << s.leaderOut;
    EXPECT_FALSE(fs::exists(fs::symlink_status(certificates))) << certificates;
    return s;
  }

  static std::string *dir_;
  static std::string *mpirunProblem_;
  static int sessions_;
};

std::string *ShardedServersTest::dir_ = nullptr;
std::string *ShardedServersTest::mpirunProblem_ = nullptr;
int ShardedServersTest::sessions_ = 0;

// What each client was told, the posts read back sorted (their order is
// that of the random rows).
Strings toldAndRead(const Session &s) {
  Strings lines;
  for (const std::string &out : s.clientOut) {
    const Strings verdicts = linesStarting(out, "post ");
    Strings read = linesStarting(out, "read round ");
    std::sort(read.begin(), read.end());
    lines.insert(lines.end(), verdicts.begin(), verdicts.end());
    lines.insert(lines.end(), read.begin(), read.end());
    lines.push_back("--");
  }
  return lines;
}

TEST_F(ShardedServersTest, BothServersOnTwoAndFourRanksReadBackThePostsOfSingleProcessServers) {
  const Session single = run({}, {});
  ASSERT_EQ(single.leaderStatus, 0) << single.leaderOut;
  const Strings expected = toldAndRead(single);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), "--"), 3);
  EXPECT_NE(std::find(expected.begin(), expected.end(), "read round 0, weather: first of two"), expected.end());
  for (int ranks : {2, 4}) {
    SCOPED_TRACE(std::to_string(ranks) + " ranks");
    const Session sharded = run(mpirun(ranks), {"--sharded", "--follower-ranks", std::to_string(ranks)});
    EXPECT_EQ(sharded.leaderStatus, 0) << sharded.leaderOut;
    for (size_t c = 0; c < sharded.clientStatus.size(); ++c) EXPECT_EQ(sharded.clientStatus[c], 0) << sharded.clientOut[c];
    EXPECT_EQ(toldAndRead(sharded), expected);
    EXPECT_EQ(linesStarting(sharded.leaderOut, "round 0: rows in use"), linesStarting(single.leaderOut, "round 0: rows in use"));
  }
}

TEST_F(ShardedServersTest, ARankThatDiesEndsTheSessionWithNoWriteReportedAccepted) {
  const struct {
    const char *which;
    Strings launcher, options;
  } cases[] = {
      {"a rank of the leader", mpirun(2), {"--sharded"}},
      {"a rank of the follower", {}, {"--follower-ranks", "2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.which);
    const Session s = run(c.launcher, c.options, {"DPF_SHARD_FAULT=exit-on-accept"});
    EXPECT_NE(s.leaderStatus, 0) << s.leaderOut;
    EXPECT_NE(s.leaderOut.find("rank 1 of 2: ending before it applies a write, as asked"), std::string::npos)
        << s.leaderOut;
    for (size_t i = 0; i < s.clientOut.size(); ++i) {
      EXPECT_EQ(s.clientStatus[i], 2) << s.clientOut[i];
      EXPECT_EQ(s.clientOut[i].find("accepted"), std::string::npos) << s.clientOut[i];
    }
  }
}

}  // namespace
