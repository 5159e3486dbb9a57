// The development deployment in one command: the leader (server A and the
// verifier) and, started by it, one follower (server B, posting_follower),
// both on loopback. At start-up it makes a throw-away certificate authority
// and the certificates of both servers, starts the follower, which connects
// back over mutual TLS, and listens for clients. It waits for --clients
// clients to complete the handshake, runs --rounds rounds of --writes WRITE
// phases each (one write per client per phase, one write at a time) and a
// READ, then sends DONE and ends. PROTOCOL.md describes every message.
//
//   posting_leader [options]
//     --port N            the clients' port on 127.0.0.1 (default 4441; 0: a
//                         free one); printed as "port N" once it listens
//     --clients N         clients per session (default 3)
//     --rounds N          rounds (default 2)
//     --writes N          WRITE phases per round (default 1)
//     --rows N            rows of the table (default 1000)
//     --data-len N        bytes per row (default 256)
//     --threads N         threads per server for evaluating a key (default 4)
//     --topics JSON       the topic list (default ["news","sport","weather"])
//     --min-writers N     a round's READ needs the accepted writes of at
//                         least N clients (default 2); with fewer the
//                         session ends without it, and the follower never
//                         hands out a table of fewer
//     --dir DIR           a new folder for the deployment's private keys,
//                         certificates and the follower's key fingerprint
//                         (default: a new temporary folder). DIR must not
//                         exist, not even as a symbolic link; its parent
//                         must. It is made mode 0700, its files 0600, and
//                         removed with them at the end and on SIGINT or
//                         SIGTERM. Clients trust DIR/ca.pem
//                         (LEADER_CA_FILE) and pin the follower's key with
//                         DIR/follower.fingerprint (FOLLOWER_KEYS_FILE),
//                         which the follower writes before "port N" is
//                         printed
//     --client-seconds N  a client's deadline for each of its steps: the
//                         handshake, and each phase from the phase number
//                         to its last message (default 60; 0: none). A
//                         client that takes longer is dropped
//     --drop N:STEP       fault for tests: drop client N (from 1) at STEP:
//                         phase, secret, keys, seed, proofs, verdict or read
//                         (leader_service.h says where each falls)
//     --follower-exits-on REQUEST
//                         fault for tests: the follower ends when it
//                         receives REQUEST: secret, key, proof, verdict or
//                         table
//     --substitute-follower-key
//                         fault for tests: send clients a key of the
//                         leader's own in place of the follower's, as a
//                         leader would that means to open what clients
//                         seal for the follower
//
// Clients run with followerAmount 1 and the same rows and data length. Each
// event is reported on standard output, one line each (the follower's lines
// start with "follower: "). Exit status: 0 when the session ran to its end
// (dropped clients included), 2 when the deployment could not start or the
// follower failed.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "key_folder.h"
#include "keystream.h"
#include "leader_service.h"
#include "protocol.h"
#include "rsa_key.h"
#include "server_link.h"
#include "throwaway_pki.h"
#include "tls_peer.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using protocol::Bytes;

struct Options {
  int port = 4441;
  int clients = 3;
  int rounds = 2;
  int writes = 1;
  int rows = 1000;
  size_t dataLen = 256;
  int threads = 4;
  std::string topics = "[\"news\",\"sport\",\"weather\"]";
  std::string dir;
  int clientSeconds = 60;
  int minWriters = 2;
  uint32_t dropClient = 0;
  devserver::DropStep dropStep = devserver::DropStep::None;
  std::string followerExitsOn;
  bool substituteFollowerKey = false;

  devserver::LeaderSettings leaderSettings() const {
    return {rows, dataLen, threads, rounds, writes, topics, clientSeconds, minWriters, dropClient, dropStep};
  }
};

[[noreturn]] void usage(const std::string &why) {
  std::fprintf(stderr, "posting_leader: %s\nsee the top of tools/posting_leader.cpp for the options\n", why.c_str());
  std::exit(2);
}

// Reads "N:STEP" into the options.
void parseDrop(const std::string &value, Options &o) {
  const size_t colon = value.find(':');
  bool known = false;
  if (colon != std::string::npos) o.dropStep = devserver::dropStepNamed(value.substr(colon + 1), known);
  if (!known) usage("--drop needs CLIENT:STEP, not " + value);
  o.dropClient = static_cast<uint32_t>(std::stoul(value.substr(0, colon)));
}


Options parseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--substitute-follower-key") {
      o.substituteFollowerKey = true;
      continue;
    }
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--port") o.port = std::stoi(value);
    else if (name == "--clients") o.clients = std::stoi(value);
    else if (name == "--rounds") o.rounds = std::stoi(value);
    else if (name == "--writes") o.writes = std::stoi(value);
    else if (name == "--rows") o.rows = std::stoi(value);
    else if (name == "--data-len") o.dataLen = std::stoul(value);
    else if (name == "--threads") o.threads = std::stoi(value);
    else if (name == "--topics") o.topics = value;
    else if (name == "--dir") o.dir = value;
    else if (name == "--client-seconds") o.clientSeconds = std::stoi(value);
    else if (name == "--min-writers") o.minWriters = std::stoi(value);
    else if (name == "--drop") parseDrop(value, o);
    else if (name == "--follower-exits-on") o.followerExitsOn = value;
    else usage("unknown option " + name);
  }
  if (o.clients < 1 || o.rounds < 0 || o.writes < 0 || o.threads < 1 || o.clientSeconds < 0 || o.minWriters < 1)
    usage("--clients, --threads and --min-writers must be at least 1, --rounds, --writes and --client-seconds at "
          "least 0");
  if (!o.followerExitsOn.empty() && devserver::linkRequestNamed(o.followerExitsOn) == 0)
    usage("unknown request " + o.followerExitsOn);
  const std::string problem = protocol::roundSettingsProblem(o.rows, static_cast<int64_t>(o.dataLen));
  if (!problem.empty()) usage(problem);
  return o;
}

void report(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr const char *kFollowerFingerprint = "follower.fingerprint";

// What SIGINT and SIGTERM clean up before they end the leader: the key
// folder and the follower, while they exist.
std::atomic<const KeyFolder *> folderToRemove{nullptr};
std::atomic<pid_t> followerToStop{0};

extern "C" void endBySignal(int signal) {
  const pid_t follower = followerToStop.load();
  if (follower > 0 && kill(follower, SIGTERM) == 0) waitpid(follower, nullptr, 0);
  if (const KeyFolder *folder = folderToRemove.load()) folder->remove();
  raise(signal);  // the handler was reset to the default action on entry
}

void removeKeysOnSignals() {
  struct sigaction action {};
  action.sa_handler = endBySignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Holds SIGINT and SIGTERM back while it lives: between making something
// and telling the handler about it.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, &previous_);
  }
  ~EndingSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld &) = delete;
  EndingSignalsHeld &operator=(const EndingSignalsHeld &) = delete;

 private:
  sigset_t previous_;
};

// The deployment's key folder, removed when this goes out of scope and,
// from its making on, by SIGINT and SIGTERM.
class DeploymentKeys {
 public:
  explicit DeploymentKeys(const std::string &dir) : folder_(madeGuarded(dir)) {}
  ~DeploymentKeys() { folderToRemove = nullptr; }  // before folder_ removes itself
  DeploymentKeys(const DeploymentKeys &) = delete;
  DeploymentKeys &operator=(const DeploymentKeys &) = delete;
  const KeyFolder &folder() const { return *folder_; }

 private:
  static std::unique_ptr<KeyFolder> madeGuarded(const std::string &dir) {
    const EndingSignalsHeld held;
    auto folder = std::make_unique<KeyFolder>(
        dir, std::vector<std::string>{"ca.pem", "leader.pem", "leader.key", "follower.pem", "follower.key",
                                      kFollowerFingerprint});
    folderToRemove = folder.get();
    return folder;
  }

  std::unique_ptr<KeyFolder> folder_;
};

void writeCertificates(const KeyFolder &folder) {
  ThrowAwayAuthority authority("posting deployment authority");
  authority.writeCertificate(folder.path("ca.pem"));
  authority.issueServer("IP:127.0.0.1", folder.path("leader.pem"), folder.path("leader.key"));
  authority.issueClient("posting follower", folder.path("follower.pem"), folder.path("follower.key"));
}

// The follower's process: started here, waited for at the end, and stopped
// if the leader ends first.
class FollowerProcess {
 public:
  FollowerProcess(const Options &o, const KeyFolder &certificates, int linkPort) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "posting_follower";
    std::vector<std::string> arguments = {program.string(),
                                          "--leader-port", std::to_string(linkPort),
                                          "--cert", certificates.path("follower.pem"),
                                          "--key", certificates.path("follower.key"),
                                          "--ca", certificates.path("ca.pem"),
                                          "--rows", std::to_string(o.rows),
                                          "--data-len", std::to_string(o.dataLen),
                                          "--threads", std::to_string(o.threads),
                                          "--min-writers", std::to_string(o.minWriters),
                                          "--fingerprint-out", certificates.path(kFollowerFingerprint)};
    if (!o.followerExitsOn.empty()) arguments.insert(arguments.end(), {"--exit-on", o.followerExitsOn});
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // The follower starts with no signal held back, whatever is held here.
    posix_spawnattr_t attributes;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const EndingSignalsHeld held;
    const int rc = posix_spawn(&pid_, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(rc));
    followerToStop = pid_;
  }
  ~FollowerProcess() {
    if (pid_ <= 0) return;
    followerToStop = 0;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  FollowerProcess(const FollowerProcess &) = delete;
  FollowerProcess &operator=(const FollowerProcess &) = delete;

  // Waits for the follower to end; its exit status.
  int wait() {
    int status = 0;
    followerToStop = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Accepts the follower's link; fails when the follower ends first.
  std::unique_ptr<devserver::TlsPeer> acceptLink(SSL_CTX *context, int listener) {
    pollfd waiting = {listener, POLLIN, 0};
    while (poll(&waiting, 1, 100) == 0) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        followerToStop = 0;
        pid_ = -1;
        throw std::runtime_error("the follower ended before it connected");
      }
    }
    return devserver::TlsPeer::accept(context, listener);
  }

 private:
  pid_t pid_ = -1;
};

// Accepts clients until o.clients have completed the handshake; one that
// fails to is dropped and another is waited for.
void admitClients(const Options &o, devserver::Leader &leader, SSL_CTX *context, int listener) {
  while (leader.clientCount() < static_cast<size_t>(o.clients)) {
    std::unique_ptr<devserver::TlsPeer> connection;
    try {
      connection = devserver::TlsPeer::accept(context, listener, o.clientSeconds);
    } catch (const std::exception &error) {
      report("a client was refused: " + std::string(error.what()));
      continue;
    }
    leader.admit(std::move(connection));
  }
}

int runDeployment(const Options &o) {
  const DeploymentKeys keys(o.dir);
  const KeyFolder &certificates = keys.folder();
  if (certificates.temporary()) report("certificates in " + certificates.dir());
  writeCertificates(certificates);

  initializeCipher();
  if (!ctx) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
  const devserver::Listener linkListener = devserver::listenOnLoopback(0);
  const client::SslCtxPtr linkContext = devserver::serverContext(
      certificates.path("leader.pem"), certificates.path("leader.key"), certificates.path("ca.pem"));
  FollowerProcess followerProcess(o, certificates, linkListener.port);
  devserver::FollowerLink follower(followerProcess.acceptLink(linkContext.get(), linkListener.fd.get()),
                                   static_cast<size_t>(o.rows) * o.dataLen);
  // Server A's key: clients seal nothing for the leader, so its private
  // part is not kept.
  std::vector<Bytes> keyStreams = {wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get())),
                                   follower.keyStream()};
  if (o.substituteFollowerKey)
    keyStreams[1] = wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get()));
  const devserver::LeaderSettings settings = o.leaderSettings();
  devserver::Leader leader(settings, follower, keyStreams, report);

  const client::SslCtxPtr clientContext =
      devserver::serverContext(certificates.path("leader.pem"), certificates.path("leader.key"));
  const devserver::Listener listener = devserver::listenOnLoopback(o.port);
  report("port " + std::to_string(listener.port));
  admitClients(o, leader, clientContext.get(), listener.fd.get());
  leader.runSession();
  follower.close();
  const int followerStatus = followerProcess.wait();
  if (followerStatus != 0) report("the follower ended with status " + std::to_string(followerStatus));
  return followerStatus == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  removeKeysOnSignals();
  try {
    return runDeployment(o);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "posting_leader: %s\n", error.what());
    return 2;
  }
}
