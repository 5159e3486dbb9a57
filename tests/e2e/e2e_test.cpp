// Sessions of the development deployment with real client programs: posts
// go through the DPF and the sketch proof to both servers and come back in
// the READ tables; faulty writes are rejected and change nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "failing_crypto.h"
#include "fault_options.h"
#include "listening_ports.h"
#include "posting/client/tls_connection.h"
#include "posting/tools/throwaway_pki.h"

using namespace posting;

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kChildSeconds = 300;  // a bound for hung programs, not a timing check
// The leader gets this as --data-len and a client takes it as its default, so the two agree unless
// a plan sets another length on purpose.
constexpr int kDataLen = 256;
// Rows of sessions in which several writes are applied and read back: two
// of them draw the same row with probability 2^-16, not 1/64.
constexpr int kRowsForSeveralWrites = 1 << 16;

// How one client process is to be run. The constructor is not explicit, so a braced string such as
// {"news: hello\n"} becomes a whole plan, with one follower and the deployment's data length.
struct ClientPlan {
  ClientPlan(std::string input, Strings environment = {}, int dataLen = kDataLen)
      : input(std::move(input)), environment(std::move(environment)), dataLen(dataLen) {}
  // What the client reads as its standard input, one post to a line in the form "topic: text". The
  // posts are numbered by line from 1, and an empty string makes a client that has nothing to
  // post.
  std::string input;
  // NAME=value entries that startClient appends after the deployment's own, for example the
  // DPF_CLIENT_FAULT settings.
  Strings environment;
  int dataLen;
  // Kept as text because it goes unchanged into the command line as the first argument. "1"
  // matches the deployment's single follower; other values are for the tests of wrong settings.
  std::string followers = "1";
  bool inputStaysOpen = false;  // a user who never types the next line
};

struct ClientOutcome {
  int status = 0;
  std::string out, err;
};

// What a session leaves behind. The entries of clients follow the order of the plans, but the
// leader numbers clients itself while they connect concurrently, so "client 1" in leaderOut need
// not be clients[0].
struct SessionOutcome {
  int leaderStatus = 0;
  std::string leaderOut, leaderErr;
  std::vector<ClientOutcome> clients;
};

// A final newline yields no extra empty line, and empty text yields no lines, so at(0) on the
// result throws when a program printed nothing.
Strings linesOf(const std::string &text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines, so that "round 0: rows in use 1" is not satisfied by "round 0: rows in use
// 12".
bool hasLine(const std::string &text, const std::string &line) {
  const Strings lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of text that start with prefix.
Strings linesStarting(const std::string &text, const std::string &prefix) {
  Strings found;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test
  // that does not scan the rest.
  for (const std::string &line : linesOf(text))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

// The environment that makes a client's RAND_bytes fail for 16 bytes, as its
// random-block source draws its first key (failing_crypto.h): the library
// preloaded, after the sanitizer runtime when this build has one, which
// must load first.
Strings randomKeyFailing() {
  void *sanitizer = dlsym(RTLD_DEFAULT, "__asan_init");
  Dl_info info{};
  const std::string first =
      sanitizer && dladdr(sanitizer, &info) && info.dli_fname ? std::string(info.dli_fname) + ":" : "";
  return {"LD_PRELOAD=" + first + FAILING_CRYPTO_PATH, std::string(kFailingCryptoVariable) + "=" + kFailRandomKey};
}

class EndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The name is copied to dir_ afterwards.
    char pattern[] = "/tmp/e2e-posting-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
  }
  static void TearDownTestSuite() {
    // This also clears what tests put beside the session folders, such as the operator's
    // certificates and the "taken" tree.
    fs::remove_all(*dir_);
    delete dir_;
  }

  // A running leader (and its follower) and the clients started against it.
  class Deployment {
   public:
    Deployment(const Strings &leaderOptions, size_t clients, int rows)
        : certificates_(*dir_ + "/session" + std::to_string(sessions_++)),
          leaderCaFile_(certificates_ + "/ca.pem"),
          rows_(rows) {
      Strings argv = {asksForServerFault(leaderOptions) ? LEADER_WITH_FAULTS_PATH : LEADER_PATH, "--port", "0",
                      "--dir", certificates_, "--clients", std::to_string(clients),
                      "--rows", std::to_string(rows), "--data-len", std::to_string(kDataLen), "--threads", "2",
                      "--min-writers", "1"};
      argv.insert(argv.end(), leaderOptions.begin(), leaderOptions.end());
      leader_ = std::make_unique<ChildProcess>(argv);
      // The leader announces its port once it listens.
      for (std::string line = leader_->readLine(kChildSeconds); !line.empty();
           line = leader_->readLine(kChildSeconds)) {
        if (line.rfind("port ", 0) == 0) {
          port_ = line.substr(5);
          break;
        }
      }
    }
    bool started() const { return !port_.empty(); }
    // Waits for the leader's next line that holds part; "" when none
    // comes.
    std::string awaitLeaderLine(const std::string &part) {
      for (std::string line = leader_->readLine(kChildSeconds); !line.empty(); line = leader_->readLine(kChildSeconds))
        if (line.find(part) != std::string::npos) return line;
      return "";
    }
    void signalLeader(int number) { leader_->signal(number); }
    pid_t leaderPid() const { return leader_->pid(); }
    int port() const { return std::stoi(port_); }
    const std::string &folder() const { return certificates_; }
    // Clients trust caFile for the leader, in place of the folder's ca.pem.
    void trustForLeader(const std::string &caFile) { leaderCaFile_ = caFile; }

    // The client program as installed, or the test build that commits the
    // write faults of DPF_CLIENT_FAULT when the environment names one.
    static std::string clientProgramFor(const Strings &environment) {
      return setsVariable(environment, "DPF_CLIENT_FAULT") ? CLIENT_WITH_FAULTS_PATH : CLIENT_PATH;
    }

    // The client runs with rows rows (default: the deployment's).
    std::unique_ptr<ChildProcess> startClient(const ClientPlan &plan, int rows = 0) const {
      Strings environment = {"LEADER_ENDPOINT=127.0.0.1:" + port_, "LEADER_CA_FILE=" + leaderCaFile_,
                             "FOLLOWER_KEYS_FILE=" + certificates_ + "/follower.fingerprint"};
      environment.insert(environment.end(), plan.environment.begin(), plan.environment.end());
      return std::make_unique<ChildProcess>(
          Strings{clientProgramFor(plan.environment), plan.followers, std::to_string(plan.dataLen), "2", std::to_string(rows ? rows : rows_)},
          environment, plan.input, plan.inputStaysOpen);
    }

    // Waits first and copies the output afterwards, so the result holds what the client printed up
    // to its end. The result is independent of the process, so a temporary from startClient may be
    // passed in directly.
    static ClientOutcome finish(ChildProcess &client, int seconds = kChildSeconds) {
      ClientOutcome result;
      result.status = client.wait(seconds);
      result.out = client.out();
      result.err = client.err();
      return result;
    }

    // Waits for the leader to end and adds what it printed to outcome. The
    // deployment's keys go with it.
    void finishLeader(SessionOutcome &outcome) {
      // Call this once the clients have been dealt with: a leader still waiting for one would use
      // up the time allowed here.
      outcome.leaderStatus = leader_->wait(kChildSeconds);
      outcome.leaderOut = leader_->out();
      outcome.leaderErr = leader_->err();
      // symlink_status does not follow links, so even a dangling link left at the path would count
      // as existing and fail the check.
      EXPECT_FALSE(fs::exists(fs::symlink_status(certificates_))) << certificates_;
    }

   private:
    // Must stay declared before leaderCaFile_: members are initialised in declaration order, and
    // the CA path is built from this one.
    std::string certificates_;
    std::string leaderCaFile_;
    int rows_;
    std::unique_ptr<ChildProcess> leader_;
    std::string port_;
  };

  // Runs a deployment for the clients, all started at once with numThreads
  // 2 and rows rows, and collects what everyone printed.
  static SessionOutcome runSession(const Strings &leaderOptions, const std::vector<ClientPlan> &plans, int rows) {
    // The number of plans becomes --clients, so the leader expects exactly the clients that are
    // started below.
    Deployment deployment(leaderOptions, plans.size(), rows);
    SessionOutcome outcome;
    if (!deployment.started()) {
      // The leader's output is collected here too, so that the failure message can show why it did
      // not start. The outcome then has no clients, which is why callers assert the count before
      // indexing.
      deployment.finishLeader(outcome);
      ADD_FAILURE() << "the leader did not start: " << outcome.leaderOut << outcome.leaderErr;
      return outcome;
    }
    std::vector<std::unique_ptr<ChildProcess>> clients;
    // All clients are started before the first is waited for. The leader expects the full number,
    // so waiting for one client before starting the next would stall admission.
    for (const ClientPlan &plan : plans) clients.push_back(deployment.startClient(plan));
    for (auto &client : clients) outcome.clients.push_back(Deployment::finish(*client));
    deployment.finishLeader(outcome);
    return outcome;
  }

  static std::string *dir_;
  // Also numbers the folders that tests make without a Deployment. It is not reset between tests,
  // so a number is used once in a run.
  static int sessions_;
};

std::string *EndToEndTest::dir_ = nullptr;
int EndToEndTest::sessions_ = 0;

// A post that a client makes, and what the session should make of it.
struct PlannedPost {
  // Counts from 0, as an index into the plans and the clients' outcomes, while the input line
  // below counts from 1 and the round from 0.
  size_t client;
  int number;  // its input line
  int round;
  std::string topic, text;
  // False for a topic outside the ten that clients read. Such a post occupies a row but is counted
  // under "on other topics" instead of being shown.
  bool subscribed;
};

TEST_F(EndToEndTest, ThreeClientsPostOverTwoRoundsAndReadEveryPostBack) {
  // Eleven topics: clients read the first ten.
  const std::string topics =
      "[\"news\",\"sport\",\"weather\",\"music\",\"film\",\"books\",\"games\",\"food\",\"travel\",\"science\","
      "\"local\"]";
  const std::string tooLong = "music: " + std::string(300, 'x');
  const std::vector<ClientPlan> plans = {
      {"news: breaking story\nsport: a goal in the last minute\nplain words go under the first topic\n"},
      {"weather: sunny, then rain\n" + tooLong + "\nlocal: read by no one\nfilm: the credits roll\n"},
      {""},  // cover writes only
  };
  const std::vector<PlannedPost> posts = {
      {0, 1, 0, "news", "breaking story", true},
      {0, 2, 0, "sport", "a goal in the last minute", true},
      {0, 3, 1, "news", "plain words go under the first topic", true},
      {1, 1, 0, "weather", "sunny, then rain", true},
      {1, 3, 0, "local", "read by no one", false},
      {1, 4, 1, "film", "the credits roll", true},
  };
  // Rows enough that no two writes draw one row but with probability 2^-16
  // each (a post lost so in round 0 would be posted again in round 1).
  const SessionOutcome s =
      runSession({"--topics", topics, "--rounds", "2", "--writes", "2"}, plans, kRowsForSeveralWrites);
  ASSERT_EQ(s.clients.size(), 3u);
  EXPECT_EQ(s.leaderStatus, 0) << s.leaderOut << s.leaderErr;
  for (size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE("client " + std::to_string(c + 1));
    EXPECT_EQ(s.clients[c].status, 0) << s.clients[c].err;
    EXPECT_EQ(s.clients[c].err, "");
    EXPECT_EQ(linesOf(s.clients[c].out).at(0), "handshake done: 11 topics, 2 server keys (2 readable), first phase 1");
  }
  EXPECT_TRUE(hasLine(s.clients[1].out, "post 2: not posted (too long: needs 430 bytes, a row holds 256)"))
      << s.clients[1].out;
  EXPECT_EQ(linesStarting(s.leaderOut, "round ").size(), 2 * 2 * 3 + 2u) << s.leaderOut;
  EXPECT_TRUE(linesStarting(s.leaderOut, "client ").size() == 3u) << "nobody dropped: " << s.leaderOut;
  // No post's text reaches the servers' logs, and a client shows it only
  // where it reads posts back.
  for (const PlannedPost &p : posts) {
    EXPECT_EQ(s.leaderOut.find(p.text), std::string::npos) << p.text;
    for (const ClientOutcome &client : s.clients)
      for (const std::string &line : linesOf(client.out + client.err))
        if (line.find(p.text) != std::string::npos) {
          EXPECT_EQ(line.rfind("read round ", 0), 0u) << line;
        }
  }

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string prefix = "round " + std::to_string(round);
    // A post lost to a collision is reported by its author and read by no
    // one; every other post comes back byte for byte to every client.
    std::multiset<std::string> expected;
    size_t elsewhere = 0, lost = 0, accepted = 0;
    for (const PlannedPost &p : posts) {
      if (p.round != round) continue;
      const std::string &out = s.clients[p.client].out;
      const std::string post = "post " + std::to_string(p.number);
      ++accepted;
      EXPECT_TRUE(hasLine(out, post + ": accepted in " + prefix)) << out;
      if (hasLine(out, post + ": lost in " + prefix + " (another write hit its row)")) {
        ++lost;
        continue;
      }
      if (p.subscribed) expected.insert("read " + prefix + ", " + p.topic + ": " + p.text);
      else ++elsewhere;
    }
    const std::string summary = prefix + " read: posts " + std::to_string(expected.size()) + ", on other topics " +
                                std::to_string(elsewhere) + ", garbled rows ";
    for (size_t c = 0; c < 3; ++c) {
      SCOPED_TRACE("client " + std::to_string(c + 1));
      const Strings reads = linesStarting(s.clients[c].out, "read " + prefix + ",");
      EXPECT_EQ(std::multiset<std::string>(reads.begin(), reads.end()), expected);
      const Strings summaries = linesStarting(s.clients[c].out, prefix + " read: ");
      ASSERT_EQ(summaries.size(), 1u) << s.clients[c].out;
      ASSERT_EQ(summaries[0].rfind(summary, 0), 0u) << summaries[0];
      const size_t garbled = std::stoul(summaries[0].substr(summary.size()));
      EXPECT_EQ(garbled == 0, lost == 0) << summaries[0];
      // Every row in use holds a post or a collision: the cover writes (all
      // of client 3's, one each of clients 1 and 2) changed none.
      EXPECT_TRUE(hasLine(s.leaderOut, prefix + ": rows in use " +
                                           std::to_string(expected.size() + elsewhere + garbled)))
          << s.leaderOut;
      if (lost == 0) {
        EXPECT_TRUE(hasLine(s.leaderOut, prefix + ": rows in use " + std::to_string(accepted))) << s.leaderOut;
      }
    }
  }
}

TEST_F(EndToEndTest, EachWriteIsAcceptedOnlyWhenItIsWhatItClaims) {
  // With no write accepted there is no READ: the follower hands out no
  // table that fewer clients than --min-writers wrote into.
  const std::string kNoRead = "round 0: writes from 0 clients, at least 1 needed: the session ends without its READ";
  const struct {
    const char *what;
    ClientPlan plan;
    Strings leaderOptions;
    int clientStatus;
    Strings clientLines, leaderLines;
    const char *clientError;
  } cases[] = {
      {"a post", {"news: hello\n"}, {}, 0,
       {"post 1: accepted in round 0", "read round 0, news: hello",
        "round 0 read: posts 1, on other topics 0, garbled rows 0"},
       {"round 0 write 1: client 1 accepted", "round 0: rows in use 1"}, ""},
      {"a round with one writer, where two are needed", {"news: alone\n"}, {"--min-writers", "2"}, 0,
       {"post 1: accepted in round 0"},
       {"round 0 write 1: client 1 accepted",
        "round 0: writes from 1 clients, at least 2 needed: the session ends without its READ"},
       ""},
      {"a cover write", {""}, {}, 0, {"round 0 read: posts 0, on other topics 0, garbled rows 0"},
       {"round 0 write 1: client 1 accepted", "round 0: rows in use 0"}, ""},
      {"a proof for another row", {"news: forged\n", {"DPF_CLIENT_FAULT=wrong-row-proof"}}, {}, 0,
       {"post 1: not posted (rejected by the servers)"},
       {"round 0 write 1: client 1 rejected", kNoRead}, ""},
      {"a pair that writes into every row", {"news: everywhere\n", {"DPF_CLIENT_FAULT=flood"}}, {}, 0,
       {"post 1: not posted (rejected by the servers)"},
       {"round 0, client 1: the row tags differ", "round 0 write 1: client 1 rejected", kNoRead}, ""},
      {"a tampered sealed key", {"news: tampered\n", {"DPF_CLIENT_FAULT=tamper-sealed"}}, {}, 0,
       {"post 1: not posted (rejected by the servers)"},
       {"follower: round 0, client 1: key B does not open", "round 0 write 1: client 1 rejected",
        kNoRead},
       ""},
      {"a random source that fails as the keys are made", {"news: never made\n", randomKeyFailing()}, {}, 2,
       {"failed to seed randomness", "post 1: not posted (the write broke off)"}, {kNoRead},
       "cannot make the keys of a write"},
      {"an audit seed for server B other than the leader's", {"news: my seed\n", {"DPF_CLIENT_FAULT=other-audit-seed-b"}},
       {}, 0, {"post 1: not posted (rejected by the servers)"},
       {"follower: round 0, client 1: the sealed audit seed differs from the leader's",
        "round 0 write 1: client 1 rejected", kNoRead},
       ""},
      {"a leader that drops the connection mid-write", {"news: cut off\n"}, {"--drop", "1:keys"}, 2,
       {"post 1: not posted (connection lost)"}, {"client 1 dropped: dropped, as asked", kNoRead},
       "cannot read the audit seed: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Strings options = {"--rounds", "1", "--writes", "1"};
    options.insert(options.end(), c.leaderOptions.begin(), c.leaderOptions.end());
    const SessionOutcome s = runSession(options, {c.plan}, 64);
    ASSERT_EQ(s.clients.size(), 1u);
    const ClientOutcome &client = s.clients[0];
    EXPECT_EQ(client.status, c.clientStatus) << client.err;
    EXPECT_EQ(client.err.rfind(c.clientError, 0), 0u) << client.err;
    for (const std::string &line : c.clientLines) EXPECT_TRUE(hasLine(client.out, line)) << line << "\n" << client.out;
    EXPECT_EQ(s.leaderStatus, 0) << s.leaderErr;
    for (const std::string &line : c.leaderLines)
      EXPECT_TRUE(hasLine(s.leaderOut, line)) << line << "\n" << s.leaderOut;
  }
}

}  // namespace

namespace {

bool claimsAcceptance(const ClientOutcome &client) { return hasLine(client.out, "post 1: accepted in round 0"); }

// The client that ended with status 2, and the one that did not.
std::pair<const ClientOutcome *, const ClientOutcome *> failedAndServed(const SessionOutcome &s) {
  // The pointers refer into s, which must outlive them. A session without exactly two clients
  // gives null pointers, which the caller asserts against.
  if (s.clients.size() != 2) return {nullptr, nullptr};
  // If neither client failed, the second is returned as the failed one, and the caller's check for
  // status 2 then reports it.
  const bool firstFailed = s.clients[0].status == 2;
  return {&s.clients[firstFailed ? 0 : 1], &s.clients[firstFailed ? 1 : 0]};
}

// For a client whose first input line is a post under "news": it must be accepted in round 0 and
// read back by its own author.
void expectServed(const ClientOutcome &client, const std::string &text) {
  EXPECT_EQ(client.status, 0) << client.err;
  EXPECT_TRUE(claimsAcceptance(client)) << client.out;
  EXPECT_TRUE(hasLine(client.out, "read round 0, news: " + text)) << client.out;
}

}  // namespace

// Both clients start at once, so either may become the leader's client 1, the one it drops. The
// test therefore finds the dropped client by its exit status and works out from its position which
// text the other one posted.
TEST_F(EndToEndTest, AClientTheLeaderLeavesAtAnyStepEndsWithStatus2AndClaimsOnlyWhatWasAccepted) {
  const std::string notPosted = "post 1: not posted (connection lost)";
  const std::string unknown = "post 1: outcome unknown (connection lost before the verdict)";
  // The connection closes at the step; the leader notices at its next read
  // or write.
  const struct {
    // The steps are listed in the order a write passes through them. What the client may claim
    // changes along the way, from nothing taken, through "not posted" and "outcome unknown", to
    // accepted.
    const char *step;
    bool accepted;        // the verdict had reached the client
    Strings postLines;    // what it may say of its post when it was not accepted; none: it never took it
    const char *noticed;  // how the leader's line names the drop
  } cases[] = {{"phase", false, {}, ""},
               {"secret", false, {notPosted}, "it did not send its keys: "},
               {"keys", false, {notPosted}, ""},
               // Its proofs may reach the socket before the close does.
               {"seed", false, {notPosted, unknown}, "it did not send its proof shares: "},
               {"proofs", false, {unknown}, ""},
               {"verdict", true, {}, ""},
               {"read", true, {}, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    // The large table keeps the two posts apart. With 64 rows they would share a row about once in
    // 64 sessions, and the served client could not read its post back.
    const SessionOutcome s = runSession({"--rounds", "1", "--writes", "1", "--drop", std::string("1:") + c.step},
                                        {{"news: first\n"}, {"news: second\n"}}, kRowsForSeveralWrites);
    EXPECT_EQ(s.leaderStatus, 0) << s.leaderErr;
    // For the step "secret" this gives "client 1 dropped: it did not send its keys: dropped, as
    // asked"; with an empty noticed the reason follows directly.
    EXPECT_TRUE(hasLine(s.leaderOut, std::string("client 1 dropped: ") + c.noticed + "dropped, as asked"))
        << s.leaderOut;
    const auto [left, served] = failedAndServed(s);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->status, 2);
    EXPECT_EQ(left->err.rfind("cannot ", 0), 0u) << left->err;
    EXPECT_EQ(claimsAcceptance(*left), c.accepted) << left->out;
    const Strings postLines = linesStarting(left->out, "post 1: ");
    if (!c.accepted) {
      // Exactly one statement about the post is allowed, so a client cannot say both "not posted"
      // and "outcome unknown". At "phase" it has not taken the line at all and must count it as
      // left unposted.
      ASSERT_EQ(postLines.size(), c.postLines.empty() ? 0u : 1u) << left->out;
      if (!c.postLines.empty()) {
        EXPECT_NE(std::find(c.postLines.begin(), c.postLines.end(), postLines[0]), c.postLines.end()) << left->out;
      } else {
        EXPECT_TRUE(hasLine(left->out, "session over: input lines left unposted 1")) << left->out;
      }
    }
    // Holds for the steps after the verdict too: a client cut off at "read" shows no partial
    // table.
    EXPECT_TRUE(linesStarting(left->out, "read round").empty()) << left->out;
    // The other client is served as usual: it reads back its own post.
    const bool servedIsFirst = left == &s.clients[1];
    expectServed(*served, servedIsFirst ? "first" : "second");
  }
}

// Unlike a lost client, a lost follower ends the whole session, and the leader itself exits with
// status 2. The requests are in session order: only at "table" has the verdict already reached the
// client.
TEST_F(EndToEndTest, AFollowerThatEndsAtAnyRequestEndsTheSessionWithNoWriteClaimedThatWasNotApplied) {
  const struct {
    const char *request;
    bool accepted;
  } cases[] = {{"secret", false}, {"key", false}, {"proof", false}, {"verdict", false}, {"table", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.request);
    const SessionOutcome s =
        runSession({"--rounds", "1", "--writes", "1", "--follower-exits-on", c.request}, {{"news: hello\n"}}, 64);
    EXPECT_EQ(s.leaderStatus, 2) << s.leaderOut;
    EXPECT_EQ(s.leaderErr.rfind("posting_leader: ", 0), 0u) << s.leaderErr;
    // The follower's output arrives through the leader's, marked with "follower: ".
    EXPECT_FALSE(linesStarting(s.leaderOut, "follower: ending at a request").empty()) << s.leaderOut;
    ASSERT_EQ(s.clients.size(), 1u);
    const ClientOutcome &client = s.clients[0];
    EXPECT_EQ(client.status, 2);
    EXPECT_EQ(client.err.rfind("cannot ", 0), 0u) << client.err;
    EXPECT_EQ(claimsAcceptance(client), c.accepted) << client.out;
  }
}

namespace {

// A connection to port on 127.0.0.1 that never says anything.
common::SocketFd connectSilently(int port) {
  common::SocketFd silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(silent.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << port;
  return silent;
}

// Connects to port on 127.0.0.1 and resets the connection at once.
void connectAndReset(int port) {
  const common::SocketFd resetting = connectSilently(port);
  const linger reset{1, 0};
  setsockopt(resetting.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Bounds the address space of process pid to what it maps now and extra
// bytes more.
void boundAddressSpace(pid_t pid, rlim_t extra) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  rlim_t mapped = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
  ASSERT_GT(mapped, 0u);
  const rlimit bound{mapped + extra, mapped + extra};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &bound, nullptr), 0) << std::strerror(errno);
}

// Connects silently to every port that the process or one of its
// descendants listens on, as soon as it appears, until stopped.
class Squatter {
 public:
  explicit Squatter(pid_t root)
      : thread_([this, root] {
          while (!stop_) {
            for (int port : listeningPortsOf(root))
              if (squatted_.insert(port).second) connections_.push_back(connectSilently(port));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~Squatter() { stop(); }
  // The ports it squatted.
  std::set<int> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return squatted_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::set<int> squatted_;
  std::vector<common::SocketFd> connections_;
  std::thread thread_;
};

}  // namespace

// Every port of the deployment, the link's included, can be found by any
// local user; a connection that says nothing on any of them, there before
// the servers' own, keeps neither the deployment from starting nor a client
// from being served.
TEST_F(EndToEndTest, ASilentConnectionOnEveryPortOfTheDeploymentKeepsNothingFromStarting) {
  constexpr int kStartSeconds = 30;  // a bound on the wait, not a timing check
  const std::string folder = *dir_ + "/squatted" + std::to_string(sessions_++);
  ChildProcess leader({LEADER_PATH, "--port", "0", "--dir", folder, "--clients", "1", "--rows", "64", "--threads",
                       "1", "--min-writers", "1", "--rounds", "1", "--writes", "1", "--handshake-seconds", "60"});
  Squatter squatter(leader.pid());
  std::string port;
  for (std::string line = leader.readLine(kStartSeconds); !line.empty() && port.empty();
       line = leader.readLine(kStartSeconds))
    if (line.rfind("port ", 0) == 0) port = line.substr(5);
  ASSERT_FALSE(port.empty()) << "the deployment did not start: " << leader.out() << leader.err();
  for (int tries = 0; tries < 1000 && listeningPortsOf(leader.pid()).size() < 2; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ChildProcess client({CLIENT_PATH, "1", std::to_string(kDataLen), "2", "64"},
                      {"LEADER_ENDPOINT=127.0.0.1:" + port, "LEADER_CA_FILE=" + folder + "/ca.pem",
                       "FOLLOWER_KEYS_FILE=" + folder + "/follower.fingerprint"},
                      "news: past the squatter\n");
  expectServed(EndToEndTest::Deployment::finish(client), "past the squatter");
  EXPECT_GE(squatter.stop().size(), 2u) << "the clients' port and the link's";
  EXPECT_EQ(leader.wait(kChildSeconds), 0) << leader.out() << leader.err();
}

// Connections that stay silent or reset, hundreds at once, cost the leader
// no thread each: with its address space bounded to 512 MiB more than it
// maps once it listens (a thread's stack takes 8 MiB), it stays up and
// serves the honest client that comes after them. Not under
// AddressSanitizer, whose shadow memory takes more than such a bound.
TEST_F(EndToEndTest, AFloodOfSilentAndResettingConnectionsEndsNothingAndTheHonestClientIsServed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer maps more than the bound";
#endif
  // Few enough that the leader's line for each fits the pipe of its output,
  // which the test reads at the end.
  constexpr int kSilent = 150, kResetting = 250;
  Deployment deployment({"--handshake-seconds", "5", "--rounds", "1", "--writes", "1"}, 1, 64);
  ASSERT_TRUE(deployment.started());
  boundAddressSpace(deployment.leaderPid(), rlim_t{512} << 20);
  std::vector<common::SocketFd> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(connectSilently(deployment.port()));
  for (int i = 0; i < kResetting; ++i) connectAndReset(deployment.port());
  expectServed(Deployment::finish(*deployment.startClient({"news: through the flood\n"})), "through the flood");
  SessionOutcome s;
  deployment.finishLeader(s);
  EXPECT_EQ(s.leaderStatus, 0) << s.leaderErr;
  EXPECT_TRUE(hasLine(s.leaderOut, "done")) << s.leaderErr;
}

TEST_F(EndToEndTest, ClientsThatKeepTheLeaderWaitingAreDroppedAndTheOthersServed) {
  const Strings options = {"--client-seconds", "4", "--rounds", "1", "--writes", "1"};
  {
    SCOPED_TRACE("a connection that never starts TLS");
    // It holds up no one: the honest client is admitted and served while
    // it is still connected, however long its deadline.
    Deployment deployment({"--handshake-seconds", "60", "--rounds", "1", "--writes", "1"}, 1, 64);
    ASSERT_TRUE(deployment.started());
    const common::SocketFd silent = connectSilently(deployment.port());
    const auto honest = deployment.startClient({"news: after the silent one\n"});
    expectServed(Deployment::finish(*honest), "after the silent one");
    SessionOutcome s;
    deployment.finishLeader(s);
    EXPECT_EQ(s.leaderStatus, 0);
    const Strings lines = linesOf(s.leaderOut);
    const auto refused =
        std::find(lines.begin(), lines.end(), "a client was refused: TLS handshake failed: the server closed the connection");
    EXPECT_NE(refused, lines.end()) << s.leaderOut;
    EXPECT_LT(std::find(lines.begin(), lines.end(), "client 1 connected"), refused) << s.leaderOut;
  }
  {
    SCOPED_TRACE("a client whose input never comes");
    // It never waits for a line: a WRITE without a line ready is a cover
    // write, sent as fast as a post.
    ClientPlan stuck("");
    stuck.inputStaysOpen = true;
    const SessionOutcome s = runSession(options, {stuck, {"news: not stuck\n"}}, 64);
    ASSERT_EQ(s.clients.size(), 2u);
    EXPECT_EQ(s.clients[0].status, 0) << s.clients[0].err;
    EXPECT_TRUE(linesStarting(s.clients[0].out, "post ").empty()) << s.clients[0].out;
    expectServed(s.clients[1], "not stuck");
    EXPECT_TRUE(hasLine(s.leaderOut, "round 0 write 1: client 1 accepted")) << s.leaderOut;
  }
  {
    SCOPED_TRACE("a client run with one follower too many");
    Deployment deployment(options, 1, 64);
    ASSERT_TRUE(deployment.started());
    ClientPlan miscounted("news: never sent\n");
    miscounted.followers = "2";
    const ClientOutcome wrong = Deployment::finish(*deployment.startClient(miscounted));
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err.rfind("cannot read the key stream of server 2: ", 0), 0u) << wrong.err;
    expectServed(Deployment::finish(*deployment.startClient({"news: counted right\n"})), "counted right");
    SessionOutcome s;
    deployment.finishLeader(s);
    EXPECT_TRUE(hasLine(s.leaderOut, "client 1 dropped: its key stream is unreadable: the stream ended before a "
                                     "message (the peer took too long)"))
        << s.leaderOut;
  }
}

// A client whose second proofs of round 0 go out seconds late is left out
// of the round after the straggler grace: the others read round 0 before
// its proofs come, it is told, and reads round 0 as they do, its first post
// (accepted) in it, published once; the late post goes out again in a later
// round and comes back. (The grace is longer than the usual one so that
// the late proofs come within one grace of the others' READ.)
TEST_F(EndToEndTest, AStragglerIsLeftOutOfItsRoundReadsItAndPostsAgainInALaterOne) {
  const SessionOutcome s = runSession({"--rounds", "3", "--writes", "2", "--straggler-seconds", "4"},
                                      {{"news: first\nnews: late\n", {"DPF_CLIENT_FAULT=late-second-proofs"}},
                                       {"news: one\n"},
                                       {"news: two\n"}},
                                      kRowsForSeveralWrites);
  ASSERT_EQ(s.clients.size(), 3u);
  EXPECT_EQ(s.leaderStatus, 0) << s.leaderErr;
  const Strings leader = linesOf(s.leaderOut);
  const auto leftOut = std::find_if(leader.begin(), leader.end(), [](const std::string &line) {
    return line.rfind("round 0 write 2: client ", 0) == 0 && line.size() > 9 &&
           line.compare(line.size() - 9, 9, " left out") == 0;
  });
  const auto read = std::find(leader.begin(), leader.end(), "round 0: rows in use 3");
  EXPECT_NE(leftOut, leader.end()) << s.leaderOut;
  EXPECT_LT(read, leftOut) << s.leaderOut;
  EXPECT_TRUE(hasLine(s.leaderOut, "round 0: 1 clients left out after the 4 s straggler grace")) << s.leaderOut;
  const ClientOutcome &late = s.clients[0];
  EXPECT_EQ(late.status, 0) << late.err;
  for (const char *line : {"post 1: accepted in round 0", "read round 0, news: first",
                           "post 2: not posted (left out of round 0: the others were done before it)",
                           "post 2: to be posted again in a later round"})
    EXPECT_TRUE(hasLine(late.out, line)) << late.out;
  EXPECT_TRUE(linesStarting(late.out, "post 1: not published").empty()) << late.out;
  const Strings accepted = linesStarting(late.out, "post 2: accepted in round ");
  ASSERT_EQ(accepted.size(), 1u) << late.out;
  EXPECT_TRUE(hasLine(late.out, "read round " + accepted[0].substr(26) + ", news: late")) << late.out;
  const auto readsOfFirst = [](const std::string &out) {
    const Strings reads = linesStarting(out, "read round ");
    return std::count_if(reads.begin(), reads.end(), [](const std::string &line) {
      return line.find(", news: first") != std::string::npos;
    });
  };
  for (const ClientOutcome &client : s.clients) {
    EXPECT_EQ(readsOfFirst(client.out), 1) << client.out;
    EXPECT_TRUE(hasLine(client.out, "read round 0, news: first")) << client.out;
  }
  expectServed(s.clients[1], "one");
  expectServed(s.clients[2], "two");
}

// A client whose second proofs of round 0 come after the READ's grace too
// (a grace of 1 s, its proofs 5 s late) is left out of round 0, let go of
// its READ and dropped once its proofs come; the next round, which starts
// meanwhile, waits for it no grace: it is no writer of that round.
TEST_F(EndToEndTest, AStragglerPastItsReadsGraceHoldsUpNoLaterRound) {
  const SessionOutcome s = runSession({"--rounds", "3", "--writes", "2", "--straggler-seconds", "1"},
                                      {{"news: first\nnews: late\n", {"DPF_CLIENT_FAULT=late-second-proofs"}},
                                       {"news: one\n"},
                                       {"news: two\n"}},
                                      kRowsForSeveralWrites);
  ASSERT_EQ(s.clients.size(), 3u);
  EXPECT_EQ(s.leaderStatus, 0) << s.leaderErr;
  EXPECT_TRUE(hasLine(s.leaderOut, "round 0: 1 clients had not taken the READ after the 1 s straggler grace, cut off"))
      << s.leaderOut;
  EXPECT_FALSE(hasLine(s.leaderOut, "round 1: 1 clients left out after the 1 s straggler grace")) << s.leaderOut;
  EXPECT_EQ(linesStarting(s.leaderOut, "round 2: rows in use ").size(), 1u) << s.leaderOut;
  const Strings lines = linesOf(s.leaderOut);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) { return line.find(" dropped: ") != std::string::npos; }),
            1)
      << s.leaderOut;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) {
                            return line.find(" dropped: it was left out of round 0 and not back for its READ within "
                                             "the grace") != std::string::npos;
                          }),
            1)
      << s.leaderOut;
  expectServed(s.clients[1], "one");
  expectServed(s.clients[2], "two");
}

// A client run with another data length, row count or follower count than
// the deployment's ends with status 2 within 10 seconds and one line that
// names the setting and both values, before it sends any secret. (One run
// with no follower ends before it connects: the client tests.)
TEST_F(EndToEndTest, AClientWithOtherSettingsThanTheDeploymentsSaysWhichWithinSeconds) {
  constexpr int kReportSeconds = 10;  // a bound on the wait, not a timing check
  const std::string differ = "these settings differ from the leader's session: ";
  const struct {
    const char *what;
    std::string followers;
    int dataLen, rows;
    std::string error;
    bool handshakeFails;  // the leader drops it in the handshake and waits for another client
  } cases[] = {
      {"data length", "1", 200, 64,
       differ + "dataLength 200 here (the second argument), 256 at the leader\n", false},
      {"rows", "1", kDataLen, 63, differ + "numRows 63 here (the fourth argument), 64 at the leader\n", false},
      {"two followers", "2", kDataLen, 64,
       "; it waited for the 3rd of 3 key streams (followerAmount 2 and the leader's): the follower count may differ "
       "from the deployment's\n",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Deployment deployment({"--rounds", "1", "--writes", "1"}, 1, 64);
    ASSERT_TRUE(deployment.started());
    ClientPlan plan("news: not for this deployment\n", {}, c.dataLen);
    plan.followers = c.followers;
    const ClientOutcome wrong = Deployment::finish(*deployment.startClient(plan, c.rows), kReportSeconds);
    EXPECT_EQ(wrong.status, 2) << "not ended within " << kReportSeconds << " s: " << wrong.out << wrong.err;
    if (c.handshakeFails) {
      EXPECT_EQ(wrong.err.rfind("cannot read the key stream of server 2: ", 0), 0u) << wrong.err;
      EXPECT_NE(wrong.err.find(c.error), std::string::npos) << wrong.err;
      expectServed(Deployment::finish(*deployment.startClient({"news: counted right\n"})), "counted right");
    } else {
      EXPECT_EQ(wrong.err, c.error);
      EXPECT_TRUE(linesStarting(wrong.out, "post ").empty()) << wrong.out;
    }
    SessionOutcome s;
    deployment.finishLeader(s);
    EXPECT_EQ(s.leaderStatus, 0) << s.leaderErr;
    if (!c.handshakeFails) {
      EXPECT_EQ(linesStarting(s.leaderOut, "client 1 dropped: it did not send its wrapped secret").size(), 1u)
          << s.leaderOut;
    }
  }
}

TEST_F(EndToEndTest, AClientRefusesAFollowerKeyTheLeaderSubstitutedAndSendsItNoSecret) {
  // The follower ends, and so the session, if a wrapped secret reaches it.
  const SessionOutcome s =
      runSession({"--rounds", "1", "--writes", "1", "--substitute-follower-key", "--follower-exits-on", "secret"},
                 {{"news: for the follower's eyes\n"}}, 64);
  ASSERT_EQ(s.clients.size(), 1u);
  const ClientOutcome &client = s.clients[0];
  EXPECT_EQ(client.status, 2);
  EXPECT_EQ(client.err.rfind("the key of server 1 (SHA-256 ", 0), 0u) << client.err;
  EXPECT_NE(client.err.find(") is not pinned in FOLLOWER_KEYS_FILE "), std::string::npos) << client.err;
  EXPECT_EQ(linesOf(client.out), (Strings{"handshake done: 3 topics, 2 server keys (2 readable), first phase 1",
                                          "topics: news, sport, weather", "session over: input lines left unposted 1"}))
      << client.out;
  EXPECT_EQ(s.leaderStatus, 0) << s.leaderOut << s.leaderErr;
  EXPECT_TRUE(linesStarting(s.leaderOut, "follower: client").empty()) << s.leaderOut;
  EXPECT_TRUE(linesStarting(s.leaderOut, "follower: ending").empty()) << s.leaderOut;
  EXPECT_EQ(linesStarting(s.leaderOut, "client 1 dropped: it did not send its wrapped secret: ").size(), 1u)
      << s.leaderOut;
}

namespace {

// Starts a leader that waits for a client and reads its lines up to "port
// N"; the folder it names in "certificates in DIR", if any.
std::string startLeader(ChildProcess &leader) {
  std::string folder;
  for (std::string line = leader.readLine(kChildSeconds); !line.empty(); line = leader.readLine(kChildSeconds)) {
    // "certificates in " has 16 characters, so the rest of the line is the path. It has to be
    // printed before the port line, because reading stops there.
    if (line.rfind("certificates in ", 0) == 0) folder = line.substr(16);
    if (line.rfind("port ", 0) == 0) return folder;
  }
  ADD_FAILURE() << "the leader did not start: " << leader.out() << leader.err();
  return folder;
}

// Without --dir in more, the leader makes a temporary folder of its own. It expects one client, so
// with none started it stays in admission.
Strings leaderArguments(const Strings &more) {
  Strings argv = {LEADER_PATH, "--port", "0", "--clients", "1", "--rows", "64", "--threads", "1"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Gives 0 when the path cannot be examined or belongs to another user, which no expected mode
// equals. lstat looks at a link itself, so a link to a proper file or directory sets neither flag.
mode_t modeOf(const std::string &path, bool &isDirectory, bool &isFile) {
  struct stat info {};
  isDirectory = isFile = false;
  if (lstat(path.c_str(), &info) != 0 || info.st_uid != getuid()) return 0;
  isDirectory = S_ISDIR(info.st_mode);
  isFile = S_ISREG(info.st_mode);
  // The mask keeps the set-ID and sticky bits along with the permissions, so a comparison with
  // 0700 or 0600 also rules those out.
  return info.st_mode & 07777;
}

}  // namespace

// The development leader writes only what clients need, never a private
// key, even in its temporary folder: killed with SIGKILL, which it cannot
// clean up after, it leaves no key on disk, and its follower ends too.
TEST_F(EndToEndTest, KeepsOnlyWhatClientsNeedInANewFolderForItsOwnerOnlyAndRemovesItOnSigintAndSigterm) {
  const Strings files = {"ca.pem", "follower.fingerprint"};
  const struct {
    const char *what;
    bool ownFolder;  // --dir, or the leader's temporary folder
    int signal;
    bool removed;
  } cases[] = {{"--dir, SIGTERM", true, SIGTERM, true},
               {"--dir, SIGINT", true, SIGINT, true},
               {"temporary, SIGTERM", false, SIGTERM, true},
               {"temporary, SIGKILL", false, SIGKILL, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string wanted = *dir_ + "/keys" + std::to_string(sessions_++);
    ChildProcess leader(leaderArguments(c.ownFolder ? Strings{"--dir", wanted} : Strings{}));
    const std::string named = startLeader(leader);
    const std::string folder = c.ownFolder ? wanted : named;
    ASSERT_FALSE(folder.empty()) << leader.out();
    bool isDirectory = false, isFile = false;
    EXPECT_EQ(modeOf(folder, isDirectory, isFile), 0700u);
    EXPECT_TRUE(isDirectory);
    const auto contents = [&] {
      Strings found;
      for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        found.push_back(entry.path().filename().string());
        EXPECT_EQ(modeOf(entry.path().string(), isDirectory, isFile), 0600u) << entry.path();
        EXPECT_TRUE(isFile) << entry.path();
      }
      std::sort(found.begin(), found.end());
      return found;
    };
    EXPECT_EQ(contents(), files);
    const std::set<pid_t> follower = descendantsOf(leader.pid());
    EXPECT_EQ(follower.size(), 1u);

    leader.signal(c.signal);
    EXPECT_EQ(leader.wait(kChildSeconds), 128 + c.signal) << leader.out() << leader.err();
    for (pid_t pid : follower) EXPECT_TRUE(endsWithin(pid, kChildSeconds)) << "the follower " << pid;
    EXPECT_EQ(fs::exists(fs::symlink_status(folder)), !c.removed) << folder;
    if (!c.removed) {
      EXPECT_EQ(contents(), files);
      fs::remove_all(folder);
    }
  }
}

TEST_F(EndToEndTest, RefusesAKeyFolderPathThatExistsEvenAsASymbolicLink) {
  const std::string base = *dir_ + "/taken" + std::to_string(sessions_++);
  fs::create_directory(base);
  const std::string folder = base + "/folder", placed = folder + "/placed", target = base + "/target";
  fs::create_directory(folder);
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // leader runs.
  std::ofstream(placed) << "someone else's\n";
  fs::create_directory(target);
  fs::create_directory_symlink(target, base + "/link");
  // The target does not exist, so a check that follows links would find the path free. A folder
  // made through this link would appear as "nowhere" in the listing below.
  fs::create_directory_symlink(base + "/nowhere", base + "/dangling");
  const struct {
    std::string path;
  } cases[] = {{folder}, {base + "/link"}, {base + "/dangling"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    ChildProcess leader(leaderArguments({"--dir", c.path}));
    EXPECT_EQ(leader.wait(kChildSeconds), 2);
    // Compared in full, so the refusal must come from the attempt to create the folder and name
    // the path as it was given.
    EXPECT_EQ(leader.err(), "posting_leader: cannot make the new folder " + c.path + ": File exists\n");
  }
  // Nothing was written through any of them, and nothing removed.
  Strings left;
  // The iterator does not descend into links to directories, so "link" is listed once. A file
  // written through it would show up under "target".
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(base))
    left.push_back(entry.path().lexically_relative(base).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Strings{"dangling", "folder", "folder/placed", "link", "target"}));
  std::ifstream kept(placed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's\n");
}

TEST_F(EndToEndTest, AdmissionEndsAtItsDeadlineAndTheSessionRunsWithTheClientsThatCameOrNotAtAll) {
  const Strings quick = {"--rounds", "1", "--writes", "1"};
  // clients is the number the leader is told to expect. One client is started in each case, so
  // with 2 expected, admission has to run into its deadline.
  const struct {
    const char *what;
    size_t clients;
    Strings options;
    bool dropsOutOfTheHandshake;  // the one client has one follower too many
    int clientStatus, leaderStatus;
    std::string leaderLine;
  } cases[] = {
      {"one of two came", 2, {"--admission-seconds", "2"}, false, 0, 0,
       "admission ended after 2 s with 1 of 2 clients"},
      {"one of two came, two needed", 2, {"--admission-seconds", "2", "--min-clients", "2"}, false, 2, 2,
       "fewer clients than --min-clients 2: the session does not run"},
      {"the only client dropped out of the handshake", 1, {"--admission-seconds", "2", "--client-seconds", "1"},
       true, 2, 2, "admission ended after 2 s with 0 of 1 clients"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Strings options = quick;
    options.insert(options.end(), c.options.begin(), c.options.end());
    Deployment deployment(options, c.clients, kRowsForSeveralWrites);
    ASSERT_TRUE(deployment.started());
    ClientPlan plan("news: came in time\n");
    // The client waits for a key stream that does not come and is dropped after 1 second. The 2
    // seconds of admission then pass with no one admitted, and the leader ends with status 2.
    if (c.dropsOutOfTheHandshake) plan.followers = "2";
    const ClientOutcome client = Deployment::finish(*deployment.startClient(plan));
    SessionOutcome s;
    deployment.finishLeader(s);
    EXPECT_EQ(s.leaderStatus, c.leaderStatus) << s.leaderOut << s.leaderErr;
    EXPECT_TRUE(hasLine(s.leaderOut, c.leaderLine)) << s.leaderOut;
    EXPECT_EQ(client.status, c.clientStatus) << client.out << client.err;
    if (c.clientStatus == 0) expectServed(client, "came in time");
  }
}

TEST_F(EndToEndTest, ServesClientsWithTheOperatorsCertificateAndMakesNoThrowAwayOneForThem) {
  const std::string issued = *dir_ + "/operator" + std::to_string(sessions_++);
  fs::create_directory(issued);
  const auto file = [&](const std::string &name) { return issued + "/" + name; };
  const tools::ThrowAwayAuthority clientsAuthority("operator's authority for clients");
  clientsAuthority.writeCertificate(file("clients-ca.pem"));
  clientsAuthority.issueServer("IP:127.0.0.1", file("leader.pem"), file("leader.key"));

  Deployment deployment({"--rounds", "1", "--writes", "1", "--cert", file("leader.pem"), "--key", file("leader.key")},
                        1, 64);
  ASSERT_TRUE(deployment.started());
  Strings made;
  for (const fs::directory_entry &entry : fs::directory_iterator(deployment.folder()))
    made.push_back(entry.path().filename().string());
  EXPECT_EQ(made, Strings{"follower.fingerprint"});
  deployment.trustForLeader(file("clients-ca.pem"));
  expectServed(Deployment::finish(*deployment.startClient({"news: under the operator's certificate\n"})),
               "under the operator's certificate");
  SessionOutcome s;
  deployment.finishLeader(s);
  EXPECT_EQ(s.leaderStatus, 0) << s.leaderOut << s.leaderErr;

  // A key that is not the certificate's ends the leader before it listens.
  ChildProcess mismatched(leaderArguments({"--cert", file("leader.pem"), "--key", file("clients-ca.pem")}));
  EXPECT_EQ(mismatched.wait(kChildSeconds), 2);
  EXPECT_EQ(mismatched.err().rfind("posting_leader: cannot load the certificate " + file("leader.pem") + ": ", 0), 0u)
      << mismatched.err();
  EXPECT_EQ(mismatched.out().find("port "), std::string::npos) << mismatched.out();
}

namespace {

// The number after part in line.
uint64_t numberAfter(const std::string &line, const std::string &part) {
  const size_t at = line.find(part);
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + part.size()));
}

}  // namespace

// A service that goes on (--rounds 0), two clients a round: one client
// stays throughout; another posts two lines, reads them back and leaves,
// and the rounds wait for a third, which joins at a later round, posts,
// reads its post back and leaves; SIGTERM then ends the service, and the
// client that stayed gets DONE.
TEST_F(EndToEndTest, AServiceThatGoesOnServesClientsThatJoinAndLeaveUntilSigterm) {
  Deployment deployment({"--rounds", "0", "--writes", "1", "--min-clients", "2", "--min-writers", "2",
                         "--admission-seconds", "1"},
                        2, kRowsForSeveralWrites);
  ASSERT_TRUE(deployment.started());
  ClientPlan staying("news: from the start\n");
  staying.inputStaysOpen = true;
  const auto stays = deployment.startClient(staying);
  const auto early = deployment.startClient({"news: early one\nsport: early two\n"});
  const ClientOutcome earlyOutcome = Deployment::finish(*early);
  // The clients are numbered in the order their handshakes completed.
  const std::string left = deployment.awaitLeaderLine(" left after round ");
  ASSERT_NE(left, "");
  const uint64_t earlyLastRound = numberAfter(left, " left after round ");
  const ClientOutcome late = Deployment::finish(*deployment.startClient({"weather: joined later\n"}));
  ASSERT_NE(deployment.awaitLeaderLine("client 3 left after round "), "");
  deployment.signalLeader(SIGTERM);
  const ClientOutcome stayed = Deployment::finish(*stays);
  SessionOutcome s;
  deployment.finishLeader(s);

  EXPECT_EQ(s.leaderStatus, 0) << s.leaderOut << s.leaderErr;
  EXPECT_TRUE(hasLine(s.leaderOut, "stopping: no round starts after the one under way")) << s.leaderOut;
  EXPECT_TRUE(hasLine(s.leaderOut, "done")) << s.leaderOut;
  for (const ClientOutcome *client : {&earlyOutcome, &late, &stayed}) {
    EXPECT_EQ(client->status, 0) << client->out << client->err;
    EXPECT_TRUE(hasLine(client->out, "session over: input lines left unposted 0")) << client->out;
  }
  // The late client's rounds are the service's: it joined after the early
  // one left, and read its own post back.
  const Strings accepted = linesStarting(late.out, "post 1: accepted in round ");
  ASSERT_EQ(accepted.size(), 1u) << late.out;
  const uint64_t joined = numberAfter(accepted[0], "post 1: accepted in round ");
  EXPECT_GT(joined, earlyLastRound) << late.out;
  EXPECT_TRUE(hasLine(late.out, "read round " + std::to_string(joined) + ", weather: joined later")) << late.out;
  EXPECT_TRUE(hasLine(stayed.out, "read round " + std::to_string(joined) + ", weather: joined later")) << stayed.out;
  for (const char *text : {"news: early one", "sport: early two"}) {
    const Strings read = linesStarting(stayed.out, "read round ");
    EXPECT_EQ(std::count_if(read.begin(), read.end(),
                            [&](const std::string &line) { return line.find(text) != std::string::npos; }),
              1)
        << text << "\n" << stayed.out;
  }
  EXPECT_TRUE(hasLine(stayed.out, "post 1: accepted in round 0")) << stayed.out;
}

// In a service that goes on, the leader drops a client's connection once
// its proofs have arrived, before the verdict: the write is applied on
// both servers, and the client never hears so. It connects again and learns
// what became of the post: round 0, with one writer of the two needed, ended
// without its READ, so it posts it again and reads it back once a second
// client is there, exactly once.
TEST_F(EndToEndTest, AClientWhoseVerdictIsLostConnectsAgainAndPostsWhatItsRoundDidNotPublish) {
  Deployment deployment({"--rounds", "0", "--writes", "1", "--min-writers", "2", "--drop", "1:proofs", "--state",
                         *dir_ + "/verdict-lost-state" + std::to_string(sessions_)},
                        1, kRowsForSeveralWrites);
  ASSERT_TRUE(deployment.started());
  const auto dropped = deployment.startClient({"news: its verdict lost\n"});
  ASSERT_NE(deployment.awaitLeaderLine("round 0 write 1: client 1 accepted"), "");
  ASSERT_NE(deployment.awaitLeaderLine("client 1 dropped: dropped, as asked"), "");
  // The second client comes once the first is back: alone, it would run
  // more rounds meanwhile than the leader keeps closings of.
  ASSERT_NE(deployment.awaitLeaderLine("client 2 connected"), "");
  const auto joining = deployment.startClient({"news: from the second\n"});
  const ClientOutcome first = Deployment::finish(*dropped);
  deployment.signalLeader(SIGTERM);
  const ClientOutcome second = Deployment::finish(*joining);
  SessionOutcome s;
  deployment.finishLeader(s);

  EXPECT_EQ(s.leaderStatus, 0) << s.leaderOut << s.leaderErr;
  for (const ClientOutcome *client : {&first, &second}) {
    EXPECT_EQ(client->status, 0) << client->out << client->err;
    EXPECT_TRUE(hasLine(client->out, "session over: input lines left unposted 0")) << client->out;
  }
  for (const char *line : {"post 1: outcome unknown (connection lost before the verdict)",
                           "post 1: not published in round 0 (the round ended without its READ, while the client "
                           "was away)"})
    EXPECT_TRUE(hasLine(first.out, line)) << first.out;
  const auto readOnce = [](const std::string &out, const std::string &post) {
    const Strings read = linesStarting(out, "read round ");
    return std::count_if(read.begin(), read.end(),
                         [&](const std::string &l) { return l.find(", " + post) != std::string::npos; }) == 1;
  };
  for (const ClientOutcome *client : {&first, &second})
    for (const char *post : {"news: its verdict lost", "news: from the second"})
      EXPECT_TRUE(readOnce(client->out, post)) << post << "\n" << client->out;
}
