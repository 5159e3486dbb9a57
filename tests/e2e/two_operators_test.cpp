// The service as two operators run it: the follower started on its own
// (127.0.0.2, its own state folder and certificates), the leader linking to
// it from another address with its own, and clients pinning the
// fingerprint that `posting_follower --fingerprint` printed. The follower
// keeps its key across restarts, refuses state that is not private, holds
// no port for a peer that says nothing or speaks slowly, serves one leader
// at a time and only one whose session is its own, and survives a leader
// that goes away.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <map>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "client_faults.h"
#include "fault_options.h"
#include "posting/client/tls_connection.h"
#include "posting/common/hex_text.h"
#include "posting/common/key_pins.h"
#include "posting/common/protocol.h"
#include "posting/common/socket_fd.h"
#include "posting/common/topic_list.h"
#include "posting/records/keystream.h"
#include "posting/server/leader_service.h"
#include "posting/server/tls_peer.h"
#include "posting/tools/throwaway_pki.h"

using namespace posting;

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

constexpr int kChildSeconds = 120;  // a bound for hung programs, not a timing check
constexpr int kRows = 1 << 16;      // two writes draw the same row with probability 2^-16
constexpr int kDataLen = 256;
constexpr const char *kFollowerAddress = "127.0.0.2";

bool hasLine(const std::string &text, const std::string &line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// A free TCP port of host below the ephemeral range (32768 and up), for a
// server that is killed and restarted on the same port: a port the kernel
// hands out as some connection's own end in between would keep the
// restarted server from listening.
std::string portToRestartOn(const char *host) {
  std::mt19937 random(static_cast<unsigned>(getpid()));
  for (;;) {
    const int port = std::uniform_int_distribution<int>(10000, 32767)(random);
    common::SocketFd probe(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &at.sin_addr);
    if (bind(probe.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0) return std::to_string(port);
  }
}

// What follows prefix in the program's next line that starts with it; ""
// when none comes.
std::string afterPrefix(ChildProcess &program, const std::string &prefix) {
  for (std::string line = program.readLine(kChildSeconds); !line.empty(); line = program.readLine(kChildSeconds))
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  return "";
}

// Whether the program prints line (from the lines not read yet).
bool awaitLine(ChildProcess &program, const std::string &line) {
  for (std::string l = program.readLine(kChildSeconds); !l.empty(); l = program.readLine(kChildSeconds))
    if (l == line) return true;
  return false;
}

mode_t modeOf(const std::string &path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class TwoOperatorsTest : public ::testing::Test {
 protected:
  // Each operator's authority and certificates: the follower's for its
  // link (valid for 127.0.0.2), the leader's for its link and for clients.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/two-operators-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    const tools::ThrowAwayAuthority followers("follower operator's authority");
    followers.writeCertificate(file("follower-ca.pem"));
    followers.issueServer(std::string("IP:") + kFollowerAddress, file("follower.pem"), file("follower.key"));
    const tools::ThrowAwayAuthority leaders("leader operator's authority");
    leaders.writeCertificate(file("leader-ca.pem"));
    leaders.issueClient("posting leader", file("leader-link.pem"), file("leader-link.key"));
    leaders.issueServer("IP:127.0.0.1", file("leader.pem"), file("leader.key"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string file(const std::string &name) { return *dir_ + "/" + name; }
  static std::string newPath(const std::string &name) { return file(name + std::to_string(made_++)); }

  // The follower's operator: its server, listening on 127.0.0.2.
  class Follower {
   public:
    // Listening at listen (by default a free port of kFollowerAddress).
    explicit Follower(const std::string &state, const Strings &more = {}, const std::string &listen = "") {
      Strings argv = {asksForServerFault(more) ? FOLLOWER_WITH_FAULTS_PATH : FOLLOWER_PATH, "--listen", listen.empty() ? std::string(kFollowerAddress) + ":0" : listen,
                      "--state", state,
                      "--cert", file("follower.pem"), "--key", file("follower.key"), "--leader-ca",
                      file("leader-ca.pem"), "--rows", std::to_string(kRows), "--data-len", std::to_string(kDataLen),
                      "--threads", "1", "--min-writers", "1"};
      argv.insert(argv.end(), more.begin(), more.end());
      process_ = std::make_unique<ChildProcess>(argv);
      address_ = afterPrefix(*process_, "listening ");
    }
    const std::string &address() const { return address_; }
    ChildProcess &process() { return *process_; }
    // Ends it as its service manager would, and returns what it printed.
    std::string stop() {
      process_->signal(SIGTERM);
      process_->wait(kChildSeconds);
      return process_->out();
    }
    // Waits until it has printed line.
    bool says(const std::string &line) { return awaitLine(*process_, line); }

   private:
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
  };

  // What `posting_follower --fingerprint` prints for state.
  static std::string printedFingerprint(const std::string &state) {
    ChildProcess fingerprint({FOLLOWER_PATH, "--fingerprint", "--state", state});
    EXPECT_EQ(fingerprint.wait(kChildSeconds), 0) << fingerprint.err();
    return fingerprint.out();
  }

  // The leader's operator: its server, linked to the follower at address,
  // with its state in state (by default a new folder).
  static std::unique_ptr<ChildProcess> startLeader(const std::string &address, int clients, const Strings &more = {},
                                                   const std::string &state = "") {
    Strings argv = {asksForServerFault(more) ? LEADER_WITH_FAULTS_PATH : LEADER_PATH, "--follower", address, "--state", state.empty() ? newPath("leader-state") : state,
                    "--link-ca",
                    file("follower-ca.pem"), "--link-cert", file("leader-link.pem"), "--link-key",
                    file("leader-link.key"), "--listen", "127.0.0.1:0", "--cert", file("leader.pem"), "--key",
                    file("leader.key"), "--clients", std::to_string(clients), "--rows", std::to_string(kRows),
                    "--threads", "1", "--min-writers", "1", "--rounds", "1", "--writes", "1"};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(argv);
  }

  // A client of the leader at port, pinning the fingerprint in pins, with
  // the NAME=value entries of environment (the test build of the client
  // when they ask for one of its faults).
  static std::unique_ptr<ChildProcess> startClient(const std::string &port, const std::string &pins,
                                                   const std::string &input, const Strings &environment = {}) {
    Strings variables = {"LEADER_ENDPOINT=127.0.0.1:" + port, "LEADER_CA_FILE=" + file("leader-ca.pem"),
                         "FOLLOWER_KEYS_FILE=" + pins};
    variables.insert(variables.end(), environment.begin(), environment.end());
    const char *client = setsVariable(environment, faults::kClientFaultVariable) ? CLIENT_WITH_FAULTS_PATH : CLIENT_PATH;
    return std::make_unique<ChildProcess>(
        Strings{client, "1", std::to_string(kDataLen), "2", std::to_string(kRows)}, variables, input);
  }

  // Runs a leader linked to the follower with one client per post; each
  // client must read its post back in round (the follower's rounds go on
  // across its leaders).
  static void expectSessionServed(const std::string &address, const std::string &pins, const Strings &posts,
                                  uint64_t round = 0) {
    const auto leader = startLeader(address, static_cast<int>(posts.size()));
    const std::string port = afterPrefix(*leader, "port ");
    ASSERT_FALSE(port.empty()) << leader->out() << leader->err();
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (const std::string &post : posts) clients.push_back(startClient(port, pins, "news: " + post + "\n"));
    for (size_t c = 0; c < posts.size(); ++c) {
      EXPECT_EQ(clients[c]->wait(kChildSeconds), 0) << clients[c]->err();
      EXPECT_TRUE(hasLine(clients[c]->out(), "read round " + std::to_string(round) + ", news: " + posts[c]))
          << clients[c]->out();
    }
    EXPECT_EQ(leader->wait(kChildSeconds), 0) << leader->out() << leader->err();
  }

  static std::string pinsFor(const std::string &state) {
    const std::string pins = newPath("pins");
    std::ofstream(pins) << printedFingerprint(state);
    return pins;
  }

  static std::string *dir_;
  static int made_;
};

std::string *TwoOperatorsTest::dir_ = nullptr;
int TwoOperatorsTest::made_ = 0;

TEST_F(TwoOperatorsTest, ServeClientsThatPinTheFingerprintTheFollowerPrinted) {
  const std::string state = newPath("follower-state");
  Follower follower(state);
  ASSERT_EQ(follower.address().rfind(std::string(kFollowerAddress) + ":", 0), 0u) << follower.address();
  const std::string pins = pinsFor(state);
  EXPECT_EQ(printedFingerprint(state).size(), 65u);
  expectSessionServed(follower.address(), pins, {"from the first client", "from the second client"});
  // Each server keeps its state in its own folder, for its user alone; the
  // leader, given its certificates, wrote nothing for clients.
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(state + "/follower.key"), 0600u);
  const std::string out = follower.stop();
  EXPECT_TRUE(hasLine(out, "follower: a leader's session opened")) << out;
  EXPECT_TRUE(hasLine(out, "follower: the leader's link ended: the peer closed the connection")) << out;
}

// The body of GET path at url ("http://HOST:PORT/"), "" when it fails.
std::string httpBody(const std::string &url, const std::string &path) {
  httplib::Client client(url.substr(0, url.size() - 1));
  const httplib::Result answer = client.Get(path.c_str());
  return answer && answer->status == 200 ? answer->body : "";
}

// The same, asked again until it is there (a round reaches the board from
// a thread of the board's own), or "" after kChildSeconds.
std::string awaitedBody(const std::string &url, const std::string &path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
  std::string body;
  while ((body = httpBody(url, path)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return body;
}

// Each operator's metrics on a port of its own, and the leader's board,
// which keeps its rounds in the leader's state folder: a leader started
// again on it shows them again.
TEST_F(TwoOperatorsTest, EachOperatorServesItsMetricsAndTheBoardOutlastsTheLeader) {
  const std::string state = newPath("follower-state"), leaderState = newPath("leader-state");
  Follower follower(state, {"--metrics", "127.0.0.1:0"});
  const std::string followerMetrics = afterPrefix(follower.process(), "metrics ");
  ASSERT_EQ(followerMetrics.rfind("http://127.0.0.1:", 0), 0u) << followerMetrics;
  const std::string pins = pinsFor(state);
  const auto leader = startLeader(follower.address(), 1, {"--board", "127.0.0.1:0", "--keep-board"}, leaderState);
  const std::string board = afterPrefix(*leader, "board ");
  const std::string port = afterPrefix(*leader, "port ");
  ASSERT_FALSE(port.empty()) << leader->out() << leader->err();
  const auto client = startClient(port, pins, "news: <b>on the board</b>\n");
  EXPECT_EQ(client->wait(kChildSeconds), 0) << client->err();
  ASSERT_TRUE(awaitLine(*leader, "the board stays up until SIGINT or SIGTERM")) << leader->out();

  const std::string round = awaitedBody(board, "/api/rounds/0");
  EXPECT_NE(round.find("\"text\":\"<b>on the board</b>\""), std::string::npos) << round;
  const std::string leaderMetrics = httpBody(board, "/metrics");
  for (const char *line : {"posting_rounds_published_total 1", "posting_writes_accepted_total 1",
                           "posting_clients_admitted_total 1", "posting_follower_linked 0"})
    EXPECT_TRUE(hasLine(leaderMetrics, line)) << line << "\n" << leaderMetrics;
  const std::string followerCounts = httpBody(followerMetrics, "/metrics");
  for (const char *line : {"posting_follower_writes_applied_total 1", "posting_follower_tables_handed_out_total 1",
                           "posting_follower_sessions_opened_total 1"})
    EXPECT_TRUE(hasLine(followerCounts, line)) << line << "\n" << followerCounts;
  leader->signal(SIGTERM);
  EXPECT_EQ(leader->wait(kChildSeconds), 0) << leader->out() << leader->err();

  const auto again = startLeader(follower.address(), 1, {"--board", "127.0.0.1:0", "--admission-seconds", "1"},
                                 leaderState);
  const std::string boardAgain = afterPrefix(*again, "board ");
  EXPECT_EQ(awaitedBody(boardAgain, "/api/rounds/0"), round);
  again->signal(SIGTERM);
  again->wait(kChildSeconds);
  follower.stop();
}

// The fingerprint that clients pin is the key the follower serves, restart
// after restart: each start reads its key from the state folder.
TEST_F(TwoOperatorsTest, AFollowerRestartedTwentyTimesKeepsOneFingerprint) {
  constexpr int kRestarts = 20;
  const std::string state = newPath("follower-state");
  std::set<std::string> fingerprints = {printedFingerprint(state)};
  server::TlsIdentity leaderLink;
  server::readIdentity(file("leader-link.pem"), file("leader-link.key"), file("follower-ca.pem"), leaderLink);
  const common::SslCtxPtr context = server::linkClientContext(leaderLink);
  const server::LinkSession session{kRows, kDataLen,
                                    common::topicListDigest({"news", "sport", "weather"})};
  for (int start = 0; start < kRestarts; ++start) {
    Follower follower(state);
    const common::Endpoint at = common::endpointFromText(follower.address(), 1);
    server::FollowerLink link(server::TlsPeer::connect(context.get(), at, 10, "the follower"),
                              static_cast<size_t>(kRows) * kDataLen);
    const common::Bytes stream = link.open(session).keyStream;
    records::BufferReader reader(stream);
    records::RsaPublicKey served;
    std::string why;
    ASSERT_EQ(records::readKeyStream(reader, served, why), records::StreamStatus::Ok) << why;
    fingerprints.insert(common::keyFingerprint(served) + "\n");
    link.close();
    follower.stop();
  }
  fingerprints.insert(printedFingerprint(state));
  EXPECT_EQ(fingerprints.size(), 1u) << kRestarts << " restarts";
  std::cout << kRestarts << " restarts of the follower, " << fingerprints.size() << " fingerprint(s) served and printed\n";
  Strings kept;
  for (const fs::directory_entry &entry : fs::directory_iterator(state)) kept.push_back(entry.path().filename());
  std::sort(kept.begin(), kept.end());
  // The key, the write journal and the digests of the secrets taken.
  EXPECT_EQ(kept, (Strings{"follower.key", "journal", "secrets"}));
}

TEST_F(TwoOperatorsTest, RefusesAStateFolderOrKeyFileThatIsNotPrivate) {
  const auto folderWith = [](mode_t folderMode, const std::string &key, mode_t keyMode) {
    const std::string state = newPath("state");
    fs::create_directory(state);
    chmod(state.c_str(), folderMode);
    if (!key.empty()) {
      std::ofstream(state + "/follower.key") << key;
      chmod((state + "/follower.key").c_str(), keyMode);
    }
    return state;
  };
  const std::string good = newPath("follower-state");
  printedFingerprint(good);
  const std::string keyText = [&] {
    std::ifstream in(good + "/follower.key");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string linked = newPath("linked");
  fs::create_directory_symlink(good, linked);
  const std::string keyLinked = folderWith(0700, "", 0);
  fs::create_symlink(good + "/follower.key", keyLinked + "/follower.key");
  const std::string plainFile = newPath("plain");
  std::ofstream(plainFile) << "not a folder\n";
  struct Case {
    std::string what, state, error;
  };
  std::vector<Case> cases = {
      {"a folder open to others", folderWith(0755, "", 0), "is open to the group or others (it must be 0700)"},
      {"a key file open to others", folderWith(0700, keyText, 0644), "is open to the group or others (it must be 0600)"},
      {"a folder that is a symbolic link", linked, "is a symbolic link"},
      {"a key file that is a symbolic link", keyLinked, "follower.key is a symbolic link"},
      {"a file for a folder", plainFile, "Not a directory"},
      {"a key file that holds no key", folderWith(0700, "not a key\n", 0600), "holds no RSA private key"},
  };
  if (geteuid() == 0) {
    const std::string foreign = folderWith(0700, "", 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    cases.push_back({"another user's folder", foreign, "belongs to another user"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess follower({FOLLOWER_PATH, "--fingerprint", "--state", c.state});
    EXPECT_EQ(follower.wait(kChildSeconds), 2);
    EXPECT_EQ(follower.out(), "");
    EXPECT_NE(follower.err().find(c.error), std::string::npos) << follower.err();
  }
  // Nothing was made through the links: the folder they point at holds its
  // one key, as it was.
  Strings kept;
  for (const fs::directory_entry &entry : fs::directory_iterator(good)) kept.push_back(entry.path().filename());
  EXPECT_EQ(kept, Strings{"follower.key"});
  std::ifstream still(good + "/follower.key");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), keyText);
}

// A connection that never says anything.
common::SocketFd connectSilently(const std::string &address) {
  return common::connectTcp(common::endpointFromText(address, 1), 10, "the follower");
}

// The first flight of a TLS client, its ClientHello.
common::Bytes clientHello() {
  const common::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  const common::SslPtr ssl(SSL_new(context.get()));
  BIO *toClient = BIO_new(BIO_s_mem()), *fromClient = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), toClient, fromClient);
  SSL_connect(ssl.get());  // it waits for the server's answer
  char *data = nullptr;
  const long n = BIO_get_mem_data(fromClient, &data);
  return common::Bytes(data, data + n);
}

TEST_F(TwoOperatorsTest, APeerThatSaysNothingOrSpeaksSlowlyOnTheFollowersPortHoldsUpNoLeader) {
  const std::string state = newPath("follower-state");
  Follower follower(state, {"--handshake-seconds", "6"});
  const std::string pins = pinsFor(state);
  // Connected first: one silent, one that sends its ClientHello a byte
  // every 200 ms, one that speaks TLS without a certificate.
  const common::SocketFd silent = connectSilently(follower.address());
  const common::SocketFd slow = connectSilently(follower.address());
  std::atomic<bool> done{false};
  std::thread dribbling([&] {
    const common::Bytes hello = clientHello();
    for (size_t i = 0; i < hello.size() && !done && send(slow.get(), &hello[i], 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  std::thread unauthenticated([&] {
    try {
      client::TlsConnection connection(common::endpointFromText(follower.address(), 1), file("follower-ca.pem"));
      uint8_t byte;
      connection.readSome(&byte, 1);
    } catch (const std::exception &) {
      // refused in its handshake, as it should be
    }
  });
  expectSessionServed(follower.address(), pins, {"while the squatters wait"});
  EXPECT_FALSE(hasLine(follower.process().out(),
                       "follower: a leader was refused: TLS handshake failed: the peer took too long"))
      << "the squatters were dropped before the leader was served";
  // Each is dropped at its deadline, or refused for want of a certificate.
  EXPECT_TRUE(follower.says("follower: a leader was refused: TLS handshake failed: the peer took too long"));
  EXPECT_TRUE(follower.says("follower: a leader was refused: TLS handshake failed: the peer took too long"));
  done = true;
  dribbling.join();
  unauthenticated.join();
  const std::string out = follower.stop();
  EXPECT_NE(out.find("follower: a leader was refused: TLS handshake failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("peer did not return a certificate"), std::string::npos) << out;
}

TEST_F(TwoOperatorsTest, ServesOneLeaderAtATimeAndOnlyOneWhoseSessionIsItsOwn) {
  const std::string state = newPath("follower-state");
  const auto digest = common::topicListDigest({"news", "sport", "weather"});
  Follower follower(state, {"--topics-digest", common::lowerHex(digest.data(), digest.size())});
  const std::string pins = pinsFor(state);
  const std::string refused = "posting_leader: the follower refused the session: ";
  // A second leader while the first waits for its client.
  const auto first = startLeader(follower.address(), 1);
  const std::string port = afterPrefix(*first, "port ");
  ASSERT_FALSE(port.empty()) << first->err();
  const auto second = startLeader(follower.address(), 1);
  EXPECT_EQ(second->wait(kChildSeconds), 2);
  EXPECT_EQ(second->err(), refused + "this follower serves another leader\n");
  const auto client = startClient(port, pins, "news: to the first leader\n");
  EXPECT_EQ(client->wait(kChildSeconds), 0) << client->err();
  EXPECT_TRUE(hasLine(client->out(), "read round 0, news: to the first leader")) << client->out();
  EXPECT_EQ(first->wait(kChildSeconds), 0) << first->err();

  const auto other = common::topicListDigest({"other"});
  const struct {
    Strings options;
    std::string why;
  } cases[] = {
      {{"--rows", "1000"}, "rows 1000 at the leader, 65536 here (--rows)"},
      {{"--data-len", "200"}, "data length 200 at the leader, 256 here (--data-len)"},
      {{"--topics", "[\"other\"]"},
       "topic list digest " + common::lowerHex(other.data(), other.size()) + " at the leader, " +
           common::lowerHex(digest.data(), digest.size()) + " here (--topics-digest)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    const auto leader = startLeader(follower.address(), 1, c.options);
    EXPECT_EQ(leader->wait(kChildSeconds), 2);
    EXPECT_EQ(leader->err(), refused + c.why + "\n");
    EXPECT_TRUE(follower.says("follower: a leader was refused: " + c.why));
  }
  expectSessionServed(follower.address(), pins, {"after the refusals"}, 1);
}

TEST_F(TwoOperatorsTest, ALeaderKilledMidRoundLeavesTheFollowerServingTheNextOneCleanly) {
  const std::string state = newPath("follower-state");
  Follower follower(state);
  const std::string pins = pinsFor(state);
  const auto killed = startLeader(follower.address(), 1, {"--rounds", "5", "--writes", "2"});
  const std::string port = afterPrefix(*killed, "port ");
  ASSERT_FALSE(port.empty()) << killed->err();
  const auto client = startClient(port, pins, "news: one\nnews: two\nnews: three\nnews: four\n");
  // Killed once a write is accepted, with the round's next one under way.
  ASSERT_TRUE(awaitLine(*killed, "round 0 write 1: client 1 accepted")) << killed->out();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait(kChildSeconds), 128 + SIGKILL);
  EXPECT_EQ(client->wait(kChildSeconds), 2);
  EXPECT_FALSE(afterPrefix(follower.process(), "follower: the leader's link ended: ").empty());

  expectSessionServed(follower.address(), pins, {"to the next leader", "and another"});
  const std::string out = follower.stop();
  EXPECT_EQ(out.find("second secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("does not open"), std::string::npos) << out;
}

// What a server restarted on its state folder says when round 0 resumes.
constexpr const char *kRound0Resumes = "round 0 resumes with ";

std::chrono::milliseconds sinceStart(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A round's accepted writes outlast a server killed before the round's
// READ: restarted on its state folder, the round resumes with them, and the
// clients that join it read those posts back with their own. The time from
// the restart to the line that the round resumes is printed.
TEST_F(TwoOperatorsTest, ALeaderKilledMidRoundAndRestartedOnItsStateFolderResumesTheRound) {
  const std::string state = newPath("follower-state"), leaderState = newPath("leader-state");
  Follower follower(state);
  const std::string pins = pinsFor(state);
  const Strings service = {"--rounds", "0", "--writes", "2"};
  const auto killed = startLeader(follower.address(), 1, service, leaderState);
  const std::string port = afterPrefix(*killed, "port ");
  ASSERT_FALSE(port.empty()) << killed->err();
  // The client's second write waits seconds for its proofs, so the kill
  // lands while it is under way however late the test sees the line: a
  // leader not stopped there finishes the round before the kill.
  const auto client =
      startClient(port, pins, "news: one\nnews: two\n", {std::string(faults::kClientFaultVariable) + "=late-second-proofs"});
  // Killed once its first write is accepted on both servers (the leader
  // reports it as the verdict goes out, which the client may not receive).
  ASSERT_TRUE(awaitLine(*killed, "round 0 write 1: client 1 accepted")) << killed->out();
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait(kChildSeconds), 128 + SIGKILL);
  client->wait(kChildSeconds);

  const auto restart = std::chrono::steady_clock::now();
  const auto restarted = startLeader(follower.address(), 1, service, leaderState);
  // Its first line, so that no other is skipped in looking for it.
  EXPECT_EQ(restarted->readLine(kChildSeconds), kRound0Resumes + std::string("1 of the 1 accepted writes held"))
      << restarted->err();
  const auto resumed = sinceStart(restart);
  const std::string newPort = afterPrefix(*restarted, "port ");
  ASSERT_FALSE(newPort.empty()) << restarted->err();
  const auto joined = startClient(newPort, pins, "news: after the restart\n");
  EXPECT_EQ(joined->wait(kChildSeconds), 0) << joined->err();
  EXPECT_TRUE(hasLine(joined->out(), "read round 0, news: one")) << joined->out();
  EXPECT_TRUE(hasLine(joined->out(), "read round 0, news: after the restart")) << joined->out();
  EXPECT_TRUE(awaitLine(*restarted, "client 2 left after round 0")) << restarted->out();
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait(kChildSeconds), 0) << restarted->out() << restarted->err();
  std::cout << "a restarted leader resumed its round " << resumed.count() << " ms after its start\n";
}

TEST_F(TwoOperatorsTest, AFollowerKilledBeforeItsTableAndRestartedOnItsStateFolderResumesTheRound) {
  const std::string state = newPath("follower-state");
  auto follower = std::make_unique<Follower>(state, Strings{"--exit-on", "table"});
  const std::string address = follower->address(), pins = pinsFor(state);
  // The round resumed counts its earlier writers: one client that joins it
  // (after a second of waiting for a second one) makes three.
  const auto leader =
      startLeader(address, 2, {"--rounds", "0", "--min-writers", "2", "--min-clients", "1", "--admission-seconds", "1"});
  const std::string port = afterPrefix(*leader, "port ");
  ASSERT_FALSE(port.empty()) << leader->err();
  std::vector<std::unique_ptr<ChildProcess>> before;
  for (const char *post : {"first", "second"})
    before.push_back(startClient(port, pins, std::string("news: ") + post + "\n"));
  // The follower ends at the table request, once both writes are accepted.
  EXPECT_EQ(follower->process().wait(kChildSeconds), 3) << follower->process().out();
  for (const auto &client : before) {
    client->wait(kChildSeconds);
    EXPECT_TRUE(hasLine(client->out(), "post 1: accepted in round 0")) << client->out();
  }

  const auto restart = std::chrono::steady_clock::now();
  follower = std::make_unique<Follower>(state, Strings{}, address);
  EXPECT_EQ(afterPrefix(*leader, kRound0Resumes), "2 of the 2 accepted writes held") << leader->out();
  const auto resumed = sinceStart(restart);
  const auto joined = startClient(port, pins, "news: third\n");
  EXPECT_EQ(joined->wait(kChildSeconds), 0) << joined->err();
  for (const char *post : {"first", "second", "third"})
    EXPECT_TRUE(hasLine(joined->out(), std::string("read round 0, news: ") + post)) << joined->out();
  leader->signal(SIGTERM);
  EXPECT_EQ(leader->wait(kChildSeconds), 0) << leader->out() << leader->err();
  std::cout << "the leader resumed its round " << resumed.count() << " ms after its follower's restart\n";
}

// The leader ends once round 0's READ table is made, before any client
// has it: restarted on its state folder and port, it gets the same table B
// again, makes the same table, and sends that READ to the round's clients
// that connect again, who read their posts back in it as if nothing had
// happened; one that does not come back holds no one up. Then the round is
// confirmed on both servers and the service goes on.
TEST_F(TwoOperatorsTest, ALeaderEndedDuringAReadSendsThatReadAgainToTheClientsThatComeBack) {
  const std::string state = newPath("follower-state"), leaderState = newPath("leader-state");
  Follower follower(state);
  const std::string pins = pinsFor(state), port = portToRestartOn("127.0.0.1");
  const Strings service = {"--rounds", "0", "--min-writers", "2", "--listen", "127.0.0.1:" + port};
  Strings ending = service, restarting = service;
  ending.push_back("--exit-at-read");
  // The restarted leader's round starts once both clients that come back
  // are there, however long they take to.
  restarting.insert(restarting.end(), {"--admission-seconds", "1", "--min-clients", "2"});
  const auto ended = startLeader(follower.address(), 3, ending, leaderState);
  ASSERT_EQ(afterPrefix(*ended, "port "), port) << ended->err();
  const auto one = startClient(port, pins, "news: one\n"), two = startClient(port, pins, "news: two\n");
  const auto gone = startClient(port, pins, "news: three\n", {"LEADER_RECONNECT_SECONDS=0"});
  EXPECT_EQ(ended->wait(kChildSeconds), 3) << ended->out();
  EXPECT_TRUE(hasLine(ended->out(), "round 0: rows in use 3")) << ended->out();
  EXPECT_NE(gone->wait(kChildSeconds), 0);
  EXPECT_TRUE(hasLine(gone->out(), "post 1: accepted in round 0")) << gone->out();

  const auto restarted = startLeader(follower.address(), 3, restarting, leaderState);
  EXPECT_EQ(afterPrefix(*restarted, "round 0's READ goes out again, with its "),
            "3 accepted writes: no client was known to have it")
      << restarted->err();
  for (const auto &[client, post] : {std::pair{one.get(), "one"}, std::pair{two.get(), "two"}}) {
    EXPECT_EQ(client->wait(kChildSeconds), 0) << client->err();
    EXPECT_TRUE(hasLine(client->out(), std::string("post 1: accepted in round 0"))) << client->out();
    for (const char *read : {"one", "two", "three"})
      EXPECT_TRUE(hasLine(client->out(), std::string("read round 0, news: ") + read)) << client->out();
    EXPECT_EQ(client->out().find("outcome unknown"), std::string::npos) << client->out();
    EXPECT_EQ(client->out().find("posted again"), std::string::npos) << post << "\n" << client->out();
  }
  EXPECT_TRUE(follower.says("follower: round 0: its table goes out again, as it went before"))
      << follower.process().out();
  // Both servers know round 0 was read: a leader restarted now goes on
  // from round 1.
  restarted->signal(SIGKILL);
  restarted->wait(kChildSeconds);
  // Once the follower is done with that leader's link, it takes the next.
  EXPECT_FALSE(afterPrefix(follower.process(), "follower: the leader's link ended: ").empty());
  const auto again = startLeader(follower.address(), 3, restarting, leaderState);
  EXPECT_EQ(afterPrefix(*again, "port "), port) << again->err();  // after what it says of its resumed round
  EXPECT_EQ(again->out().find("READ goes out again"), std::string::npos) << again->out();
  again->signal(SIGKILL);
  again->wait(kChildSeconds);
}

// Either server SIGKILLed at random moments of many writes (seeded, so
// the same moments every run) and restarted on its state folder (the
// leader on its port): its clients connect again, and every post told
// accepted is published exactly once, in its round or, when its client was
// told the round was dropped, in a later one; none is told its outcome is
// unknown, not even when the leader died during its round's READ before
// any client had the table (the restarted leader sends that READ again).
// No post is read in two rounds, and no READ has more than one garbled
// row: two of a round's three writes may draw one row (2^-16 a pair; their
// clients are told and post again), but a write in one server's table and
// not the other's would garble every row. POSTING_FAULT_SEED varies the
// moments.
TEST_F(TwoOperatorsTest, RandomKillsOfEitherServerNeverLoseNorDoubleAnAcceptedPost) {
  constexpr int kKills = 10, kClients = 3, kPostsEach = 7;
  const std::string state = newPath("follower-state"), leaderState = newPath("leader-state");
  const char *seed = std::getenv("POSTING_FAULT_SEED");
  std::mt19937 random(seed ? static_cast<unsigned>(std::stoul(seed)) : 19u);
  auto follower = std::make_unique<Follower>(state, Strings{},
                                             std::string(kFollowerAddress) + ":" + portToRestartOn(kFollowerAddress));
  const std::string address = follower->address(), pins = pinsFor(state), port = portToRestartOn("127.0.0.1");
  const Strings service = {"--rounds", "0", "--clients", std::to_string(kClients), "--min-clients", "1",
                           "--admission-seconds", "1", "--listen", "127.0.0.1:" + port};
  auto leader = startLeader(address, kClients, service, leaderState);
  ASSERT_EQ(afterPrefix(*leader, "port "), port) << leader->err();
  std::string outputs;
  std::set<std::string> accepted, unknown;  // the posts told accepted; the posts told of an unknown outcome
  size_t told = 0, postedAgain = 0, readAgain = 0, sentAgain = 0;
  const auto readsSentAgain = [](const ChildProcess &leader) {
    size_t n = 0;
    for (size_t at = leader.out().find("READ goes out again"); at != std::string::npos;
         at = leader.out().find("READ goes out again", at + 1))
      ++n;
    return n;
  };
  for (int kill = 0; kill < kKills; ++kill) {
    std::vector<std::unique_ptr<ChildProcess>> clients;
    std::vector<Strings> posts(kClients);
    for (int c = 0; c < kClients; ++c) {
      std::string input;
      for (int p = 0; p < kPostsEach; ++p) {
        posts[c].push_back("kill " + std::to_string(kill) + " client " + std::to_string(c) + " post " +
                           std::to_string(p));
        input += "news: " + posts[c].back() + "\n";
      }
      clients.push_back(startClient(port, pins, input));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 3000)(random)));
    const bool leaderKilled = random() % 2 == 0;
    ChildProcess &killed = leaderKilled ? *leader : follower->process();
    killed.signal(SIGKILL);
    killed.wait(kChildSeconds);
    if (leaderKilled) {
      sentAgain += readsSentAgain(*leader);
      leader = startLeader(address, kClients, service, leaderState);
      ASSERT_EQ(afterPrefix(*leader, "port "), port) << leader->err();
    } else {
      follower = std::make_unique<Follower>(state, Strings{}, address);
    }
    for (int c = 0; c < kClients; ++c) {
      // Only a client whose connection was lost before its first round (its
      // handshake cut off, or waiting for the round) ends otherwise: it has
      // taken no post, and does not connect again.
      if (clients[c]->wait(kChildSeconds) != 0) {
        EXPECT_EQ(clients[c]->out().find("post "), std::string::npos) << clients[c]->out() << clients[c]->err();
      }
      outputs += clients[c]->out();
      std::istringstream lines(clients[c]->out());
      for (std::string line; std::getline(lines, line);) {
        postedAgain += line.find(": to be posted again") != std::string::npos;
        readAgain += line.find(" read again, as before the connection was lost") != std::string::npos;
        const size_t unknownAt = line.find(": outcome unknown (");
        if (line.rfind("post ", 0) == 0 && unknownAt != std::string::npos &&
            line.find("(connection lost before the verdict)") == std::string::npos)
          unknown.insert(posts[c].at(std::stoul(line.substr(5, unknownAt - 5)) - 1));
        const size_t at = line.find(": accepted in round ");
        if (line.rfind("post ", 0) != 0 || at == std::string::npos) continue;
        ++told;
        accepted.insert(posts[c].at(std::stoul(line.substr(5, at - 5)) - 1));
      }
    }
  }
  leader->signal(SIGTERM);
  leader->wait(kChildSeconds);
  sentAgain += readsSentAgain(*leader);
  std::map<std::string, std::set<std::string>> roundsOf;
  const std::string read = "read round ";
  size_t halfAppliedReads = 0;
  std::istringstream lines(outputs);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(read, 0) == 0) {
      const size_t comma = line.find(", news: ");
      roundsOf[line.substr(comma + 8)].insert(line.substr(read.size(), comma - read.size()));
    }
    const size_t garbled = line.find(" read: ") == std::string::npos ? std::string::npos : line.rfind("garbled rows ");
    if (garbled != std::string::npos) halfAppliedReads += std::stoul(line.substr(garbled + 13)) > 1;
  }
  for (const auto &[post, rounds] : roundsOf) EXPECT_EQ(rounds.size(), 1u) << post;
  EXPECT_EQ(halfAppliedReads, 0u) << outputs;
  size_t lost = 0;
  for (const std::string &post : accepted) {
    const bool published = roundsOf.count(post) != 0;
    EXPECT_TRUE(published) << post << " was told accepted and never published\n" << outputs;
    lost += !published;
  }
  // The lines of a connection lost before a verdict are followed by what
  // came of the post once the client was back; these are its final word.
  EXPECT_EQ(unknown.size(), 0u) << outputs;
  std::cout << kKills << " SIGKILLs of either server: " << told << " writes told accepted (of " << accepted.size()
            << " posts, " << postedAgain << " posted again), " << roundsOf.size()
            << " posts published, none twice, no half-applied write; " << lost << " accepted posts lost, "
            << unknown.size() << " posts told their outcome is unknown; " << sentAgain
            << " READs sent again by a restarted leader; " << readAgain
            << " times a client took again a READ it had read\n";
}

}  // namespace
