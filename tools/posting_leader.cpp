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
//     --dir DIR           where the certificates go (default: a new
//                         temporary folder, removed at the end); clients
//                         trust DIR/ca.pem (LEADER_CA_FILE)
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
  uint32_t dropClient = 0;
  devserver::DropStep dropStep = devserver::DropStep::None;
  std::string followerExitsOn;

  devserver::LeaderSettings leaderSettings() const {
    return {rows, dataLen, threads, rounds, writes, topics, clientSeconds, dropClient, dropStep};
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
    else if (name == "--drop") parseDrop(value, o);
    else if (name == "--follower-exits-on") o.followerExitsOn = value;
    else usage("unknown option " + name);
  }
  if (o.clients < 1 || o.rounds < 0 || o.writes < 0 || o.threads < 1 || o.clientSeconds < 0)
    usage("--clients and --threads must be at least 1, --rounds, --writes and --client-seconds at least 0");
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

// The certificates of one deployment, in a folder of their own.
struct Certificates {
  std::string dir;
  bool temporary = false;
  std::string path(const char *name) const { return dir + "/" + name; }
};

Certificates makeCertificates(const std::string &wanted) {
  Certificates made{wanted, wanted.empty()};
  if (made.temporary) {
    std::string pattern = (fs::temp_directory_path() / "posting-XXXXXX").string();
    if (!mkdtemp(&pattern[0])) throw std::runtime_error("cannot make a temporary folder");
    made.dir = pattern;
  } else {
    fs::create_directories(made.dir);
  }
  ThrowAwayAuthority authority("posting deployment authority");
  authority.writeCertificate(made.path("ca.pem"));
  authority.issueServer("IP:127.0.0.1", made.path("leader.pem"), made.path("leader.key"));
  authority.issueClient("posting follower", made.path("follower.pem"), made.path("follower.key"));
  return made;
}

// The follower's process: started here, waited for at the end, and stopped
// if the leader ends first.
class FollowerProcess {
 public:
  FollowerProcess(const Options &o, const Certificates &certificates, int linkPort) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "posting_follower";
    std::vector<std::string> arguments = {program.string(),
                                          "--leader-port", std::to_string(linkPort),
                                          "--cert", certificates.path("follower.pem"),
                                          "--key", certificates.path("follower.key"),
                                          "--ca", certificates.path("ca.pem"),
                                          "--rows", std::to_string(o.rows),
                                          "--data-len", std::to_string(o.dataLen),
                                          "--threads", std::to_string(o.threads)};
    if (!o.followerExitsOn.empty()) arguments.insert(arguments.end(), {"--exit-on", o.followerExitsOn});
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(rc));
  }
  ~FollowerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  FollowerProcess(const FollowerProcess &) = delete;
  FollowerProcess &operator=(const FollowerProcess &) = delete;

  // Waits for the follower to end; its exit status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Accepts the follower's link; fails when the follower ends first.
  std::unique_ptr<devserver::TlsPeer> acceptLink(SSL_CTX *context, int listener) {
    pollfd waiting = {listener, POLLIN, 0};
    while (poll(&waiting, 1, 100) == 0) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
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
  const Certificates certificates = makeCertificates(o.dir);
  struct RemoveIfTemporary {
    const Certificates &c;
    ~RemoveIfTemporary() {
      std::error_code ignored;
      if (c.temporary) fs::remove_all(c.dir, ignored);
    }
  } cleanup{certificates};
  if (certificates.temporary) report("certificates in " + certificates.dir);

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
  const std::vector<Bytes> keyStreams = {
      wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get())), follower.keyStream()};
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
  try {
    return runDeployment(o);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "posting_leader: %s\n", error.what());
    return 2;
  }
}
