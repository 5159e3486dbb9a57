#include "driver.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "dpf/dpf.h"
#include "line_input.h"
#include "posting/common/client_error.h"
#include "posting/common/key_pins.h"
#include "posting/common/rsa_key.h"
#include "posting/common/topic_list.h"
#include "posting/records/keystream.h"
#include "posting/records/wire.h"
#include "posts.h"
#include "rounds.h"
#include "settings.h"
#include "tls_connection.h"

namespace posting::client {

namespace {

std::string environmentOr(const char *name, const std::string &fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Passes reads through and counts the bytes they took.
class CountingReader : public records::ByteReader {
 public:
  explicit CountingReader(records::ByteReader &in) : in_(in) {}
  bool readExact(uint8_t *out, size_t n) override {
    if (!in_.readExact(out, n)) return false;
    count_ += n;
    return true;
  }
  size_t count() const { return count_; }

 private:
  records::ByteReader &in_;
  size_t count_ = 0;
};

// The bytes already taken as a phase number, then the rest of the stream.
class PrefixedReader : public records::ByteReader {
 public:
  PrefixedReader(const uint8_t (&prefix)[common::kPhaseBytes], records::ByteReader &rest)
      : prefix_(prefix), rest_(rest) {}
  bool readExact(uint8_t *out, size_t n) override {
    const size_t fromPrefix = std::min(n, sizeof prefix_ - used_);
    std::copy_n(prefix_ + used_, fromPrefix, out);
    used_ += fromPrefix;
    return fromPrefix == n || rest_.readExact(out + fromPrefix, n - fromPrefix);
  }

 private:
  const uint8_t (&prefix_)[common::kPhaseBytes];
  records::ByteReader &rest_;
  size_t used_ = 0;
};

bool isPhase(uint32_t number) { return number >= common::kWritePhase && number <= common::kDonePhase; }

// Whether four bytes can begin a key stream: a short message length, then
// the negative type number that introduces a definition.
bool beginsKeyStream(const uint8_t (&bytes)[common::kPhaseBytes]) {
  if (bytes[0] < 3 || bytes[0] >= 0x80) return false;
  records::Reader body(bytes + 1, sizeof bytes - 1);
  int64_t type = 0;
  return body.readSigned(type) && type < 0;
}

std::string ordinal(int64_t n) {
  const char *suffix = n % 100 >= 11 && n % 100 <= 13 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

std::vector<records::RsaPublicKey> receiveServerKeys(records::ByteReader &in, const common::ByteSource &leaderConn,
                                                     int64_t serverAmount) {
  std::vector<records::RsaPublicKey> serverPublicKeys;
  for (int64_t server = 0; server < serverAmount; ++server) {
    records::RsaPublicKey key;
    std::string why;
    CountingReader counted(in);
    // An unreadable key stays empty; only a stream that cannot be followed
    // ends the handshake.
    if (records::readKeyStream(counted, key, why) == records::StreamStatus::Broken) {
      const std::string cause = leaderConn.failure().empty() ? "" : " (" + leaderConn.failure() + ")";
      // A follower's stream that never began: the leader may have sent all
      // it has.
      const std::string hint =
          server == 0 || counted.count() != 0
              ? ""
              : "; it waited for the " + ordinal(server + 1) + " of " + std::to_string(serverAmount) +
                    " key streams (followerAmount " + std::to_string(serverAmount - 1) +
                    " and the leader's): the follower count may differ from the deployment's";
      throw common::ClientError("cannot read the key stream of server " + std::to_string(server) + ": " + why + cause +
                                hint);
    }
    serverPublicKeys.push_back(std::move(key));
  }
  return serverPublicKeys;
}

// What follows a first phase number that is none but begins a key stream:
// when the leader sent more key streams than the client read, it names the
// follower count they make. Reads only key streams that are whole and
// readable, at most kMaxExtraKeyStreams of them.
void reportExtraKeyStreams(const uint8_t (&phaseBytes)[common::kPhaseBytes], records::ByteReader &in,
                           const Settings &settings) {
  constexpr int kMaxExtraKeyStreams = 64;
  uint8_t next[common::kPhaseBytes];
  std::copy_n(phaseBytes, sizeof next, next);
  int extra = 0;
  bool phaseFollowed = false;
  while (extra < kMaxExtraKeyStreams) {
    PrefixedReader prefixed(next, in);
    records::RsaPublicKey key;
    std::string why;
    if (records::readKeyStream(prefixed, key, why) != records::StreamStatus::Ok) break;
    ++extra;
    if (!in.readExact(next, sizeof next)) break;
    phaseFollowed = isPhase(byteToInt(next));
    if (phaseFollowed) break;
  }
  if (extra == 0) return;
  const int64_t followers = settings.serverAmount - 1;
  throw common::ClientError(
      "these settings differ from the leader's session: followerAmount " + std::to_string(followers) + " here " +
      argumentOrigin(settings, kFollowersArgument) + ", " + (phaseFollowed ? "" : "at least ") +
      std::to_string(followers + extra) + " at the leader (it sent " + std::to_string(settings.serverAmount + extra) +
      " key streams, the client read " + std::to_string(settings.serverAmount) + " before its first phase number)");
}

uint32_t receiveFirstPhase(records::ByteReader &in, const common::ByteSource &leaderConn, const Settings &settings) {
  uint8_t phaseBytes[common::kPhaseBytes];
  if (!in.readExact(phaseBytes, sizeof phaseBytes))
    throw ConnectionLost("cannot read the first phase number: " + leaderConn.failure());
  const uint32_t phase = byteToInt(phaseBytes);
  if (!isPhase(phase) && beginsKeyStream(phaseBytes)) reportExtraKeyStreams(phaseBytes, in, settings);
  return phase;
}

// The topics by name, one line; the client reads the first
// neededSubscriptions of them.
std::string topicsLine(const std::vector<std::string> &topics) {
  std::string line = "topics:";
  for (size_t i = 0; i < topics.size(); ++i) line += (i == 0 ? " " : ", ") + common::printable(topics[i]);
  return topics.empty() ? line + " none" : line;
}

size_t countReadable(const std::vector<records::RsaPublicKey> &keys) {
  size_t readable = 0;
  for (const records::RsaPublicKey &key : keys) readable += key.modulus.empty() ? 0 : 1;
  return readable;
}

// Connects to the leader that the environment names, in a context of its
// own.
Connection connect(const Settings &settings) {
  return connectToLeader(settings, common::parseEndpoint(environmentOr(kEndpointVariable, common::kDefaultLeaderEndpoint)),
                         verifyingContext(environmentOr(kExtraCaVariable, "")).get());
}

// The seconds within which a client whose connection was lost starts its
// tries to connect again (kReconnectVariable; 0: it does not).
int reconnectSeconds() {
  const std::string text = environmentOr(kReconnectVariable, std::to_string(kDefaultReconnectSeconds));
  const int64_t seconds = settingFromText(text.c_str());
  if (seconds < 0 || seconds > kMostReconnectSeconds || std::to_string(seconds) != text)
    throw common::ClientError(std::string(kReconnectVariable) + " must be a number of seconds from 0 to " +
                              std::to_string(kMostReconnectSeconds) + ", not \"" + text + "\"");
  return static_cast<int>(seconds);
}

// Connects again, trying until the deadline with a pause of kFirstPause
// doubling to kLongestPause between tries; the last try's failure when
// none succeeds.
Connection reconnect(const Settings &settings, int seconds) {
  constexpr auto kFirstPause = std::chrono::milliseconds(200);
  constexpr auto kLongestPause = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (auto pause = kFirstPause;; pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause)) {
    std::this_thread::sleep_for(pause);
    try {
      return connect(settings);
    } catch (const common::ClientError &) {
      if (std::chrono::steady_clock::now() + pause >= deadline) throw;
    }
  }
}

int startUp(const char *const arguments[kSettingCount], const MakeWriteFaults &makeFaults) {
  ClientState state;
  state.settings = settingsFromArguments(arguments);
  checkRoundSettings(state.settings);
  const std::unique_ptr<WriteFaults> faults = makeFaults ? makeFaults() : std::make_unique<WriteFaults>();
  const int rejoinSeconds = reconnectSeconds();
  initializeCipher();
  // The library has said why (a malformed DPF_PRG_KEY, most likely).
  if (!ctx) throw common::ClientError("cannot make the PRG context: no write could be made");

  // A leader that goes away must end the program through a failed write,
  // not through the signal.
  std::signal(SIGPIPE, SIG_IGN);
  // What has arrived is read before the leader is there to time it.
  ReadyFdLines input(STDIN_FILENO);
  Connection leader = connect(state.settings);
  state.topicList = leader.topicList;
  state.serverPublicKeys = leader.serverPublicKeys;
  state.followerKeysFile = environmentOr(common::kFollowerKeysVariable, "");

  std::printf("handshake done: %zu topics, %zu server keys (%zu readable), first phase %u\n",
              state.topicList.size(), state.serverPublicKeys.size(), countReadable(state.serverPublicKeys),
              static_cast<unsigned>(leader.firstPhase));
  std::printf("%s\n", topicsLine(state.topicList).c_str());
  std::fflush(stdout);
  if (isatty(STDIN_FILENO))
    std::fprintf(stderr,
                 "posts are read from standard input, one a line (\"topic: text\"); each WRITE takes a line that "
                 "is complete by then, or makes a cover write\n");
  const Rejoin rejoin = [&]() -> Rejoined {
    leader = reconnect(state.settings, rejoinSeconds);
    if (leader.topicList != state.topicList)
      throw common::ClientError("the leader's topic list changed while the client was away");
    state.serverPublicKeys = leader.serverPublicKeys;
    return {leader.link(), leader.firstPhase};
  };
  runRounds(state, leader.firstPhase, leader.link(), input, *faults, rejoinSeconds > 0 ? rejoin : Rejoin{});
  return 0;
}

}  // namespace

Connection connectToLeader(const Settings &settings, const common::Endpoint &leader, SSL_CTX *context) {
  Connection c = handshakeWithLeader(settings, leader, context);
  awaitFirstPhase(c, settings);
  return c;
}

Connection handshakeWithLeader(const Settings &settings, const common::Endpoint &leader, SSL_CTX *context) {
  Connection c;
  common::PkeyPtr clientPrivateKey = common::generateRsaKeyPair();
  c.tls = std::make_unique<TlsConnection>(leader, context);
  c.topicList = common::receiveTopicList(*c.tls);
  c.in = std::make_unique<common::BufferedByteReader>(*c.tls);
  c.serverPublicKeys = receiveServerKeys(*c.in, *c.tls, settings.serverAmount);
  const std::vector<uint8_t> clientKeyStream = records::encodeKeyStream(common::publicKeyOf(clientPrivateKey.get()));
  c.tls->writeAll(clientKeyStream.data(), clientKeyStream.size());
  clientPrivateKey.reset();
  return c;
}

void awaitFirstPhase(Connection &c, const Settings &settings) { c.firstPhase = receiveFirstPhase(*c.in, *c.tls, settings); }

uint32_t byteToInt(const uint8_t myBytes[4]) {
  return uint32_t{myBytes[0]} << 24 | uint32_t{myBytes[1]} << 16 | uint32_t{myBytes[2]} << 8 | myBytes[3];
}

std::vector<SharedSecret> createSharedSecret(int64_t serverCount) {
  std::vector<SharedSecret> secrets(static_cast<size_t>(std::max<int64_t>(serverCount, 0)));
  for (SharedSecret &secret : secrets) {
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
      wipeSecrets(secrets);
      throw common::ClientError("cannot draw a shared secret: " + common::takeOpenSslErrors("random source failed"));
    }
  }
  return secrets;
}

void wipeSecrets(std::vector<SharedSecret> &secrets) {
  for (SharedSecret &secret : secrets) OPENSSL_cleanse(secret.data(), secret.size());
}

int runClient(int argc, const char *const argv[], const MakeWriteFaults &makeFaults) {
  if (argc != kSettingCount + 1) {
    std::puts(kUsageLine);
    std::fprintf(stderr, "%s\n", kArgumentOrderLine);
    return 0;
  }
  try {
    return startUp(argv + 1, makeFaults);
  } catch (const std::exception &error) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}

}  // namespace posting::client
