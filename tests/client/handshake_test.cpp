// The client program against the development leader over loopback TLS, with
// certificates made for each test run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "posting/client/settings.h"
#include "posting/client/tls_connection.h"
#include "posting/common/key_pins.h"
#include "posting/common/rsa_key.h"
#include "posting/records/keystream.h"
#include "posting/tools/throwaway_pki.h"
#include "test_support.h"

using namespace posting;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

constexpr int kChildSeconds = 120;  // a bound for hung programs, not a timing check
const std::string kUsage = "try again with: followerAmount, numThreads, dataLength, numRows\n";

// What one run of the client against the leader gave.
struct Outcome {
  // Statuses as ChildProcess::wait gives them: the exit status, 128 plus a signal's number, or
  // kTimedOut.
  int clientStatus = 0;
  std::string clientOut, clientErr;
  int leaderStatus = 0;
  std::string leaderOut;
  Bytes clientKeyStream;
};

class MemoryReader : public records::ByteReader {
 public:
  explicit MemoryReader(const Bytes &bytes) : bytes_(bytes) {}
  bool readExact(uint8_t *out, size_t n) override {
    if (bytes_.size() - at_ < n) return false;
    std::copy_n(bytes_.begin() + static_cast<long>(at_), n, out);
    at_ += n;
    return true;
  }

 private:
  const Bytes &bytes_;
  size_t at_ = 0;
};

// The certificates are made once for the whole suite, in a temporary folder that the tests share.
// Each test starts its own leader and client on them through run(), then compares the Outcome with
// expectCompleted or expectAborted.
class HandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp puts the folder's real name in place of the X characters.
    char pattern[] = "/tmp/client-handshake-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
    // The trusted authority signs one certificate that fits the dialled address and others that
    // differ from it in the name alone; the stranger signs one with the right address. So each
    // refusal has a single cause.
    tools::ThrowAwayAuthority trusted("test authority"), stranger("unknown authority");
    trusted.writeCertificate(path("ca.pem"));
    trusted.issueServer("IP:127.0.0.1", path("leader.pem"), path("leader.key"));
    trusted.issueServer("DNS:localhost", path("localhost.pem"), path("localhost.key"));
    trusted.issueServer("IP:127.0.0.2", path("other-ip.pem"), path("other-ip.key"));
    trusted.issueServer("DNS:leader.test", path("other-name.pem"), path("other-name.key"));
    stranger.issueServer("IP:127.0.0.1", path("stranger.pem"), path("stranger.key"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // Usable once SetUpTestSuite has set dir_. Its use as a default argument of run() is fine, since
  // that is evaluated at each call.
  static std::string path(const std::string &name) { return *dir_ + "/" + name; }

  // Runs the leader with options (plus --cert/--key from certName), then the
  // client with arguments and the NAME=value entries of environment against
  // it, and collects what both did.
  static Outcome run(Strings leaderOptions, const Strings &arguments, const std::string &certName = "leader",
                 const std::string &host = "127.0.0.1", const std::string &caFile = path("ca.pem"),
                 const Strings &environment = {}) {
    Strings leaderArgv = {DEV_LEADER_PATH, "--once", "--cert", path(certName + ".pem"), "--key",
                          path(certName + ".key"), "--client-key-out", path("client-key.bin")};
    leaderArgv.insert(leaderArgv.end(), leaderOptions.begin(), leaderOptions.end());
    // Removes what an earlier run wrote, so a leader that receives no client key leaves an empty
    // clientKeyStream and not an old one.
    fs::remove(path("client-key.bin"));
    ChildProcess leader(leaderArgv);
    // Waiting for this line also orders the two programs: the client starts after the leader has
    // told its port.
    const std::string portLine = leader.readLine(kChildSeconds);
    EXPECT_EQ(portLine.rfind("port ", 0), 0u) << portLine << leader.err();

    Strings clientArgv = {CLIENT_PATH};
    clientArgv.insert(clientArgv.end(), arguments.begin(), arguments.end());
    // Cuts off "port ", five characters: "port 40123" gives "40123".
    Strings clientEnvironment = {"LEADER_ENDPOINT=" + host + ":" + portLine.substr(5)};
    // An empty caFile leaves LEADER_CA_FILE unset even if the test's own environment has it,
    // because ChildProcess drops the LEADER_ variables it inherits.
    if (!caFile.empty()) clientEnvironment.push_back("LEADER_CA_FILE=" + caFile);
    clientEnvironment.insert(clientEnvironment.end(), environment.begin(), environment.end());
    // No input is given, so the client's standard input is at its end from the start and there is
    // no line to post.
    ChildProcess client(clientArgv, clientEnvironment);

    Outcome result;
    result.clientStatus = client.wait(kChildSeconds);
    result.clientOut = client.out();
    result.clientErr = client.err();
    result.leaderStatus = leader.wait(kChildSeconds);
    result.leaderOut = leader.out();
    // A file that is not there reads as no bytes, so no separate check is needed.
    std::ifstream keyFile(path("client-key.bin"), std::ios::binary);
    result.clientKeyStream.assign(std::istreambuf_iterator<char>(keyFile), {});
    return result;
  }

  // What the client prints once the handshake is done: its summary, the
  // topics by name, and at the end the input lines it never took (none).
  static std::string handshakeLine(size_t topics, size_t keys, size_t readable, unsigned phase = 3,
                                   const std::string &names = "news, sport") {
    // The result is the client's complete standard output, three lines, because the callers
    // compare it whole. The number of server keys includes the leader's, so one follower makes 2.
    return "handshake done: " + std::to_string(topics) + " topics, " + std::to_string(keys) + " server keys (" +
           std::to_string(readable) + " readable), first phase " + std::to_string(phase) + "\ntopics: " + names +
           "\nsession over: input lines left unposted 0\n";
  }

  // A clean end on both sides: exact output, nothing on standard error, and a leader that received
  // nothing after the handshake.
  static void expectCompleted(const Outcome &r, const std::string &clientLine) {
    EXPECT_EQ(r.clientStatus, 0) << r.clientErr;
    EXPECT_EQ(r.clientOut, clientLine);
    EXPECT_EQ(r.clientErr, "");
    EXPECT_EQ(r.leaderStatus, 0) << r.leaderOut;
    EXPECT_NE(r.leaderOut.find("client sent 0 more bytes"), std::string::npos) << r.leaderOut;
  }

  // The reason may stand anywhere in standard error, but standard output must match exactly: empty
  // when the client stopped before its summary, or the handshake lines when it stopped after. The
  // leader's status is not checked.
  static void expectAborted(const Outcome &r, const std::string &reason, const std::string &clientOut = "") {
    EXPECT_EQ(r.clientStatus, 2) << r.clientOut;
    EXPECT_EQ(r.clientOut, clientOut);
    EXPECT_NE(r.clientErr.find(reason), std::string::npos) << r.clientErr;
  }

  static std::string *dir_;
};

std::string *HandshakeTest::dir_ = nullptr;

// A client given N followers reads N + 1 key streams, the leader's and one per follower. The "+3"
// shows that a number typed with a sign is accepted.
TEST_F(HandshakeTest, CompletesForEachFollowerCount) {
  const struct {
    const char *followers;
    int keys;
  } cases[] = {{"1", 2}, {"2", 3}, {"+3", 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.followers);
    const Outcome r = run({"--servers", std::to_string(c.keys)}, {c.followers, "256", "4", "1000"});
    expectCompleted(r, handshakeLine(2, c.keys, c.keys));
  }
}

TEST_F(HandshakeTest, ReadsThePhaseNumberMostSignificantByteFirst) {
  // 16909060 is 0x01020304, four different bytes, so a wrong order shows: read from the other end
  // it would be 67305985. An unknown phase stops the client after its summary, which is why the
  // number appears in both outputs.
  const Outcome r = run({"--servers", "2", "--phase", "16909060"}, {"1", "256", "4", "1000"});
  expectAborted(r, "the leader sent the unknown phase number 16909060\n", handshakeLine(2, 2, 2, 16909060));
}

// Settings that differ from the session's parameters, or a follower key
// that cannot be sealed for, end the client at the first WRITE, before it
// sends anything more. The leader's parameters here are the client's own
// numbers unless a case names others.
TEST_F(HandshakeTest, RefusesRoundsItCannotRun) {
  const struct {
    Strings arguments;
    std::string servers;
    std::string layout;
    size_t readable;
    std::string reason;
    Strings session = {};  // --rows and --data-len of the leader, when not the client's
  } cases[] = {
      {{"2", "256", "1", "100"}, "3", "shared", 1, "cannot seal for server 1: its key stream could not be read"},
      {{"1", "200", "1", "999"}, "2", "standard", 2,
       "these settings differ from the leader's session: dataLength 200 here (the second argument), 256 at the "
       "leader; numRows 999 here (the fourth argument), 1000 at the leader",
       {"--rows", "1000", "--data-len", "256"}},
      {{"1", "+256", "1", "1000"}, "2", "standard", 2,
       "these settings differ from the leader's session: dataLength 256 here (the second argument, typed "
       "\"+256\"), 1000 at the leader",
       {"--rows", "1000", "--data-len", "1000"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    Strings options = {"--phase", "1", "--servers", c.servers, "--layout", c.layout};
    // The arguments are followerAmount, dataLength, numThreads, numRows, so rows come from index 3
    // and the data length from index 1.
    const Strings ownNumbers = {"--rows", c.arguments[3], "--data-len", c.arguments[1]};
    // The first case leaves session empty, so the leader agrees with the client and the unreadable
    // key is the one thing wrong. The second case has two differences, and one message must name
    // both.
    const Strings &session = c.session.empty() ? ownNumbers : c.session;
    options.insert(options.end(), session.begin(), session.end());
    const Outcome r = run(options, c.arguments);
    // Phase 1 is the WRITE. The handshake itself succeeds, so the summary is expected even though
    // the client then refuses.
    expectAborted(r, c.reason + "\n", handshakeLine(2, std::stoul(c.servers), c.readable, 1));
    EXPECT_NE(r.leaderOut.find("client sent 0 more bytes"), std::string::npos) << r.leaderOut;
  }
}

// The client seals for a follower only under a key that its own pins file
// names: a key the leader substituted, a short key or no pins file end it at
// the first WRITE, before it sends a wrapped secret.
TEST_F(HandshakeTest, WrapsASecretOnlyForAPinnedStrongFollowerKey) {
  // The real follower's pin, which a key of the leader's cannot match.
  const std::string realPins = path("real-follower.pins");
  // The fingerprint of a key pair made here and then thrown away, so it is a well-formed pin that
  // matches no key the leader sends.
  std::ofstream(realPins) << common::keyFingerprint(common::publicKeyOf(common::generateRsaKeyPair().get())) << "\n";
  const std::string published = path("published.pins");  // the pins of the keys the leader sends
  const std::string missing = path("missing.pins");
  // The 1024-bit case is pinned on purpose: the size must be refused even when the pins file
  // agrees.
  const struct {
    const char *what;
    Strings leaderOptions;
    std::string pinsFile;  // empty: FOLLOWER_KEYS_FILE unset
    std::string reason;    // empty: the secret goes out
  } cases[] = {
      {"the follower's key, pinned", {}, published, ""},
      {"a key the leader substituted", {}, realPins, ") is not pinned in FOLLOWER_KEYS_FILE " + realPins + "\n"},
      {"a 1024-bit key, pinned", {"--key-bits", "1024"}, published,
       "the key of server 1 has 1024 bits, fewer than 2048: refused whatever FOLLOWER_KEYS_FILE pins\n"},
      {"no pins file", {}, "", "FOLLOWER_KEYS_FILE is not set"},
      {"a pins file that is not there", {}, missing, "cannot read FOLLOWER_KEYS_FILE " + missing + ": "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The leader writes this file anew in each run; without the removal, pins of an earlier case
    // could stand in for ones it failed to write.
    fs::remove(published);
    // The leader closes once the secrets have arrived, so the accepted case also ends without a
    // full round.
    Strings options = {"--phase", "1",       "--servers",     "2",      "--fingerprints-out", published,
                       "--rows",  "100",     "--data-len",    "256",    "--close-after",      "secrets"};
    options.insert(options.end(), c.leaderOptions.begin(), c.leaderOptions.end());
    Strings environment;
    // Left out, the variable is truly unset in the client, because ChildProcess removes an
    // inherited FOLLOWER_KEYS_FILE.
    if (!c.pinsFile.empty()) environment.push_back("FOLLOWER_KEYS_FILE=" + c.pinsFile);
    const Outcome r = run(options, {"1", "256", "1", "100"}, "leader", "127.0.0.1", path("ca.pem"), environment);
    if (c.reason.empty()) {
      // The accepted case is judged by what reached the leader, not by the client's status, since
      // the leader cuts the session off afterwards. 256 bytes is the length of one RSA ciphertext
      // under a 2048-bit key.
      EXPECT_NE(r.leaderOut.find("client sent wrapped secrets of 256 bytes"), std::string::npos) << r.leaderOut;
      EXPECT_EQ(r.clientErr.find("FOLLOWER_KEYS_FILE"), std::string::npos) << r.clientErr;
    } else {
      // Two readable keys even for the weak one: reading a key and agreeing to seal for it are
      // separate steps.
      expectAborted(r, c.reason, handshakeLine(2, 2, 2, 1));
      EXPECT_NE(r.leaderOut.find("no wrapped secret for server 1"), std::string::npos) << r.leaderOut;
    }
  }
}

TEST_F(HandshakeTest, GoesOnWhateverTheTopicList) {
  std::string many = "[";
  // 5000 topics make a list of about 64,000 bytes, several times the 16 KiB that one TLS record
  // can carry, so the client has to put it together from many records.
  for (int i = 0; i < 5000; ++i) many += (i ? ",\"topic " : "\"topic ") + std::to_string(i) + "\"";
  many += "]";
  std::string manyNames;
  for (int i = 0; i < 5000; ++i) manyNames += (i ? ", topic " : "topic ") + std::to_string(i);
  // A list that is no JSON array of strings counts as no topics at all: in ["a", 2] the valid
  // first entry is not kept either. A newline inside a name is printed as \x0a, so the names stay
  // on one line.
  const struct {
    std::string topics;
    size_t count;
    std::string names;
  } cases[] = {
      {"[]", 0, "none"},
      {"[\"a\", \"b\\n\", \"c\"]", 3, "a, b\\x0a, c"},
      {"not json at all", 0, "none"},
      {"{\"a\": 1}", 0, "none"},
      {"[\"a\", 2]", 0, "none"},
      {many, 5000, manyNames},
  };
  for (const auto &c : cases) {
    // Cut to 40 characters, as the long list would flood a failure message.
    SCOPED_TRACE(c.topics.substr(0, 40));
    expectCompleted(run({"--topics", c.topics}, {"1", "256", "1", "1000"}),
                    handshakeLine(c.count, 2, 2, 3, c.names));
  }
}

TEST_F(HandshakeTest, FollowsAnyRecordBoundaries) {
  // The client may not assume that one read brings one message, so its output must be the same for
  // either delivery.
  for (const char *delivery : {"--batch", "--dribble"}) {
    SCOPED_TRACE(delivery);
    const Outcome r = run({delivery, "--servers", "3"}, {"2", "256", "4", "1000"});
    expectCompleted(r, handshakeLine(2, 3, 3));
    // The leader must also have received the client's own key stream whole.
    EXPECT_EQ(r.clientKeyStream.size(), 320u);
  }
}

TEST_F(HandshakeTest, ChecksTheNameItDialled) {
  // The certificate holds the DNS name localhost and no address, so this passes only if the client
  // checks the name it was given and not the address it resolved to.
  const Outcome r = run({}, {"1", "256", "1", "1000"}, "localhost", "localhost");
  expectCompleted(r, handshakeLine(2, 2, 2));
  // The leader reports the name it was sent in the TLS handshake, which shows that the client
  // sends it.
  EXPECT_NE(r.leaderOut.find("server name localhost"), std::string::npos) << r.leaderOut;
}

TEST_F(HandshakeTest, RefusesALeaderWhoseCertificateDoesNotVerify) {
  // Apart from the last case the client trusts the test authority, so what fails is the signer or
  // the name. In the last one the certificate is right, but the authority is unknown without the
  // extra file.
  const struct {
    const char *what;
    const char *cert;
    const char *host;
    bool withCa;
  } cases[] = {
      {"signed by an unknown authority", "stranger", "127.0.0.1", true},
      {"for another address", "other-ip", "127.0.0.1", true},
      {"for a name, dialled by address", "other-name", "127.0.0.1", true},
      {"for an address, dialled by name", "leader", "localhost", true},
      {"trusted only through the extra file, which is not given", "leader", "127.0.0.1", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run({}, {"1", "256", "1", "1000"}, c.cert, c.host, c.withCa ? path("ca.pem") : "");
    expectAborted(r, "the leader's certificate does not verify");
    // The connection must end in the TLS handshake, before the leader has sent any application
    // data.
    EXPECT_EQ(r.leaderOut.find("sent topic list"), std::string::npos) << r.leaderOut;
  }
}

TEST_F(HandshakeTest, AbortsWhenTheLeaderClosesEarly) {
  // The steps follow the order of the handshake, and each reason names the message that the client
  // was waiting for when the connection closed.
  const struct {
    const char *step;
    const char *reason;
  } cases[] = {
      {"connect", "cannot read the topic list: the leader closed the connection"},
      {"topics", "cannot read the key stream of server 0"},
      {"half-key", "cannot read the key stream of server 0"},
      // The client's key stream reaches a closed socket, so the read that
      // follows sees either the close or the peer's reset.
      {"keys", "cannot read the first phase number"},
      {"client-key", "cannot read the first phase number: the leader closed the connection"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    const Outcome r = run({"--close-after", c.step}, {"1", "256", "1", "1000"});
    expectAborted(r, c.reason);
    // Makes sure that the leader really stopped at this step and the client did not fail for
    // another reason.
    EXPECT_NE(r.leaderOut.find(c.step), std::string::npos) << r.leaderOut;
    // The follower counts agree in these runs, so the hint about a different count would mislead
    // here.
    EXPECT_EQ(r.clientErr.find("follower count"), std::string::npos) << r.clientErr;
  }
}

// A client run with another follower count than the leader's reads another
// number of key streams; it says which stream it waited for, or how many
// the leader sent beyond those it read.
TEST_F(HandshakeTest, NamesTheFollowerCountWhenTheKeyStreamsDoNotMatchIt) {
  {
    SCOPED_TRACE("more followers than the leader has");
    // followerAmount 2 means three streams, numbered from 0. The leader sends two and closes, so
    // the client is left waiting for server 2, the third of 3.
    const Outcome r = run({"--servers", "2", "--close-after", "keys"}, {"2", "256", "1", "100"});
    expectAborted(r,
                  "cannot read the key stream of server 2: the stream ended before a message (the leader closed the "
                  "connection); it waited for the 3rd of 3 key streams (followerAmount 2 and the leader's): the "
                  "follower count may differ from the deployment's\n");
  }
  for (const char *delivery : {"--dribble", "--batch"}) {
    SCOPED_TRACE(std::string("fewer followers than the leader has, ") + delivery);
    // The leader sends 4 streams, so it has 3 followers, while the client reads 2 and then expects
    // a phase number where the third stream begins. No summary is printed, and the message must be
    // the same for either delivery.
    const Outcome r =
        run({"--servers", "4", "--phase", "1", "--rows", "100", "--data-len", "256", delivery}, {"1", "256", "1", "100"});
    expectAborted(r,
                  "these settings differ from the leader's session: followerAmount 1 here (the first argument), 3 at "
                  "the leader (it sent 4 key streams, the client read 2 before its first phase number)\n");
  }
}

// A listening socket that no one accepts from: a client that connects shows
// as a pending connection.
class Listener {
 public:
  // The address is zeroed, so bind gets port 0 and the system picks a free one; getsockname has to
  // come after bind to learn it. The kernel completes connections up to the backlog by itself, so
  // a client could connect although nothing accepts.
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), length), 0);
    EXPECT_EQ(listen(fd_.get(), 4), 0);
    getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&address), &length);
    endpoint_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  const std::string &endpoint() const { return endpoint_; }
  bool connectionPending() const {
    pollfd p = {fd_.get(), POLLIN, 0};
    // With a timeout of 0 poll returns at once: a listening socket is readable exactly when a
    // connection waits to be accepted.
    return poll(&p, 1, 0) > 0;
  }

 private:
  common::SocketFd fd_;
  std::string endpoint_;
};

// What the client can check of its own settings it checks before it
// connects: each such case ends at once, with status 2 and one line naming
// the argument, and the leader never sees a connection.
TEST_F(HandshakeTest, StopsBeforeConnecting) {
  constexpr int kEarlySeconds = 1;  // a client that waited on the leader would take its 30 s deadline
  const std::string missingCa = path("missing.pem");
  const std::string tooShort =
      "dataLength must be from 161 (room for a post under a topic of up to 32 bytes in any round) to 65536, not ";
  const std::string usageErr = std::string(client::kArgumentOrderLine) + "\n";
  const std::string noFollower = "the rounds need a follower: followerAmount must be at least 1, not ";
  const Strings good = {"1", "256", "1", "1000"};
  // A wrong number of arguments prints the usage and ends with status 0; a bad value ends with 2.
  // Text that is not wholly a number reads as 0, and the message then quotes what was typed, as
  // for "1k". The product case is one row over: 16384 * 65536 is exactly 1073741824, and 16385
  // rows exceed it.
  const struct {
    Strings arguments;
    int status;
    std::string out, err;
    Strings environment = {};
  } cases[] = {
      {{}, 0, kUsage, usageErr},
      {{"1", "2", "3"}, 0, kUsage, usageErr},
      {{"1", "2", "3", "4", "5"}, 0, kUsage, usageErr},
      {{"-2", "256", "1", "1000"}, 2, "",
       "followerAmount must be between -1 and 9223372036854775806, not -2 (the first argument)\n"},
      {{"0", "256", "1", "1000"}, 2, "", noFollower + "0 (the first argument)\n"},
      {{"-1", "256", "1", "1000"}, 2, "", noFollower + "-1 (the first argument)\n"},
      {{"abc", "256", "1", "1000"}, 2, "", noFollower + "0 (the first argument, typed \"abc\")\n"},
      {{"1", "256", "1", "0"}, 2, "", "numRows must be from 1 to 2147483647, not 0 (the fourth argument)\n"},
      {{"1", "256", "1", "abc"}, 2, "",
       "numRows must be from 1 to 2147483647, not 0 (the fourth argument, typed \"abc\")\n"},
      {{"1", "256", "1", "99999999999"}, 2, "",
       "numRows must be from 1 to 2147483647, not 99999999999 (the fourth argument)\n"},
      {{"1", "160", "1", "1000"}, 2, "", tooShort + "160 (the second argument)\n"},
      {{"1", "65537", "1", "1000"}, 2, "", tooShort + "65537 (the second argument)\n"},
      {{"1", "1k", "1", "1000"}, 2, "", tooShort + "0 (the second argument, typed \"1k\")\n"},
      {{"1", "65536", "1", "16385"}, 2, "",
       "numRows * dataLength must be at most 1073741824, not 16385 * 65536 (the fourth and second arguments)\n"},
      {good, 2, "", "LEADER_RECONNECT_SECONDS must be a number of seconds from 0 to 3600, not \"soon\"\n",
       {"LEADER_RECONNECT_SECONDS=soon"}},
      {good, 2, "", "cannot load the certificates in " + missingCa, {"LEADER_CA_FILE=" + missingCa}},
      {good, 2, "invalid DPF_PRG_KEY setting (want 32 hex digits); no PRG context made\n",
       "cannot make the PRG context: no write could be made\n", {"DPF_PRG_KEY=xyz"}},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const std::string &argument : c.arguments) shown += argument + " ";
    SCOPED_TRACE(shown + c.err);
    // A new listener for each case, so a connection made in one case cannot be taken for one in
    // the next.
    Listener leader;
    Strings argv = {CLIENT_PATH};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Strings environment = {"LEADER_ENDPOINT=" + leader.endpoint()};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    ChildProcess client(argv, environment);
    EXPECT_EQ(client.wait(kEarlySeconds), c.status);
    EXPECT_EQ(client.out(), c.out);
    // A prefix is compared because the certificate case goes on with a cause that is not spelled
    // out here.
    EXPECT_EQ(client.err().substr(0, c.err.size()), c.err);
    // The first newline must be the last character, which makes the whole message a single line.
    EXPECT_EQ(client.err().find('\n'), client.err().size() - 1) << "one line: " << client.err();
    // Asked after the client has ended, when it can no longer connect.
    EXPECT_FALSE(leader.connectionPending());
  }
}

}  // namespace
