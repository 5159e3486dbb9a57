// The development deployment in one command: the leader (server A and the
// verifier) and, started by it, one follower (server B, posting_follower),
// both on loopback. At start-up it makes a throw-away certificate authority
// and the certificates of both servers (unless the operator's are given:
// --cert and --key for what clients verify, the --link- and --follower-
// options for the link), starts the follower, which connects back over
// mutual TLS, and listens for clients. It waits up to --admission-seconds
// for --clients clients to complete the handshake (and runs with fewer, or
// ends when they are fewer than --min-clients; all handshakes at once), runs
// --rounds rounds of --writes WRITE phases each (every client at once, each
// write processed as its client's messages arrive, within the round's
// --write-seconds) and a READ, then sends DONE and ends. With --rounds 0 it
// runs round after round, admitting clients all the while (each joins at
// the next round's start), until SIGINT or SIGTERM: then the round under way
// ends within --stop-seconds, every client gets DONE, and it ends (a second
// signal ends it at once). PROTOCOL.md describes every message.
//
//   posting_leader [options]    (posting_leader --help lists them, with
//                                their defaults: posting_leader_options.cpp)
//
// Clients run with followerAmount 1 and the same rows and data length. Each
// event is reported on standard output, one line each (the follower's lines
// start with "follower: "). Exit status: 0 when the session ran to its end
// (dropped clients included) or the service was stopped, 2 when the
// deployment could not start, fewer than --min-clients clients came to a
// session of a fixed number of rounds, or the follower failed.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admission.h"
#include "closing_connection.h"
#include "key_folder.h"
#include "keystream.h"
#include "leader_service.h"
#include "posting_leader_options.h"
#include "protocol.h"
#include "rsa_key.h"
#include "server_link.h"
#include "sharded_job.h"
#include "throwaway_pki.h"
#include "tls_peer.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using protocol::Bytes;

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

// SIGINT and SIGTERM run handler, once (the default action is back when it
// runs). Async-signal-safe.
void onEndingSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void removeKeysOnSignals() { onEndingSignals(endBySignal); }

// The write end of the pipe through which SIGINT and SIGTERM stop a service
// that goes on.
std::atomic<int> stopPipe{-1};

// The first SIGINT or SIGTERM stops the service (its round under way
// ends, then the leader); a second one ends the leader at once.
extern "C" void stopBySignal(int) {
  const int fd = stopPipe.load();
  const char stop = 1;
  if (fd >= 0 && write(fd, &stop, 1) < 0) {
    // Nothing to do in a handler: the next signal ends the leader.
  }
  onEndingSignals(endBySignal);
}

// While it lives, SIGINT and SIGTERM call leader.stop() (from a thread of
// its own, since a handler cannot).
class StopOnSignals {
 public:
  explicit StopOnSignals(devserver::Leader &leader) {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    watcher_ = std::thread([this, &leader] {
      char stop = 0;
      ssize_t got;
      while ((got = read(fds_[0], &stop, 1)) < 0 && errno == EINTR) {
      }
      if (got == 1) leader.stop();
    });
    stopPipe = fds_[1];
    onEndingSignals(stopBySignal);
  }
  ~StopOnSignals() {
    onEndingSignals(endBySignal);
    stopPipe = -1;
    close(fds_[1]);  // the watcher reads the end of the pipe, and ends
    watcher_.join();
    close(fds_[0]);
  }
  StopOnSignals(const StopOnSignals &) = delete;
  StopOnSignals &operator=(const StopOnSignals &) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::thread watcher_;
};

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

// The certificate and key files each end uses: the operator's where given,
// else the throw-away ones written into the key folder.
struct CertificateFiles {
  std::string clientCert, clientKey;      // what clients verify
  std::string linkCa;                     // what both ends of the link trust
  std::string linkCert, linkKey;          // the leader's end of the link
  std::string followerCert, followerKey;  // the follower's end
};

void writeThrowAwayCertificates(const KeyFolder &folder) {
  ThrowAwayAuthority authority("posting deployment authority");
  authority.writeCertificate(folder.path("ca.pem"));
  authority.issueServer("IP:127.0.0.1", folder.path("leader.pem"), folder.path("leader.key"));
  authority.issueClient("posting follower", folder.path("follower.pem"), folder.path("follower.key"));
}

CertificateFiles certificateFiles(const LeaderOptions &o, const KeyFolder &folder) {
  if (!o.clientCertificateGiven() || !o.linkCertificatesGiven()) writeThrowAwayCertificates(folder);
  CertificateFiles files{folder.path("leader.pem"), folder.path("leader.key"),   folder.path("ca.pem"),
                         folder.path("leader.pem"), folder.path("leader.key"),   folder.path("follower.pem"),
                         folder.path("follower.key")};
  if (o.clientCertificateGiven()) {
    files.clientCert = o.certFile;
    files.clientKey = o.keyFile;
  }
  if (o.linkCertificatesGiven()) {
    files.linkCa = o.linkCaFile;
    files.linkCert = o.linkCertFile;
    files.linkKey = o.linkKeyFile;
    files.followerCert = o.followerCertFile;
    files.followerKey = o.followerKeyFile;
  }
  return files;
}

size_t countOf(char **entries) {
  size_t n = 0;
  while (entries[n]) ++n;
  return n;
}

// The environment without what mpirun set for this process's own MPI job,
// which would make the follower's mpirun take itself for part of it.
std::vector<char *> withoutMpiJobVariables(const std::vector<char *> &environment) {
  std::vector<char *> kept;
  for (char *entry : environment) {
    const std::string text = entry;
    if (text.rfind("OMPI_", 0) != 0 && text.rfind("PMIX_", 0) != 0 && text.rfind("OPAL_", 0) != 0)
      kept.push_back(entry);
  }
  return kept;
}

// The follower's process (or its MPI job's mpirun): started here, waited
// for at the end, and stopped if the leader ends first.
class FollowerProcess {
 public:
  FollowerProcess(const LeaderOptions &o, const CertificateFiles &certificates, const std::string &fingerprintFile,
                  int linkPort) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "posting_follower";
    std::vector<std::string> arguments = {program.string(),
                                          "--leader-port", std::to_string(linkPort),
                                          "--cert", certificates.followerCert,
                                          "--key", certificates.followerKey,
                                          "--ca", certificates.linkCa,
                                          "--rows", std::to_string(o.rows),
                                          "--data-len", std::to_string(o.dataLen),
                                          "--threads", std::to_string(o.threads),
                                          "--min-writers", std::to_string(o.minWriters),
                                          "--fingerprint-out", fingerprintFile};
    if (!o.followerExitsOn.empty()) arguments.insert(arguments.end(), {"--exit-on", o.followerExitsOn});
    std::vector<char *> environment(environ, environ + countOf(environ));
    mpiJob_ = o.followerRanks > 0;
    if (mpiJob_) {
      arguments.push_back("--sharded");
      std::vector<std::string> mpirun = {"mpirun", "-n", std::to_string(o.followerRanks), "--oversubscribe"};
      if (geteuid() == 0) mpirun.push_back("--allow-run-as-root");
      arguments.insert(arguments.begin(), mpirun.begin(), mpirun.end());
      if (o.sharded) environment = withoutMpiJobVariables(environment);
    }
    environment.push_back(nullptr);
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
    const int rc = posix_spawnp(&pid_, argv[0], nullptr, &attributes, argv.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("cannot start " + arguments[0] + ": " + std::strerror(rc));
    followerToStop = pid_;
  }
  ~FollowerProcess() {
    if (pid_ <= 0) return;
    followerToStop = 0;
    if (!mpiJob_ || !endsWithin(kMpiJobEndSeconds)) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  FollowerProcess(const FollowerProcess &) = delete;
  FollowerProcess &operator=(const FollowerProcess &) = delete;

  // Whether the follower ended within seconds (then it has been waited for).
  bool endsWithin(int seconds) {
    for (int tenths = 0; tenths < 10 * seconds; ++tenths) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      usleep(100000);
    }
    return false;
  }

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
  // When one of its ranks fails, mpirun ends the follower's job itself; a
  // signal while it does so can crash it, so it gets this long first.
  static constexpr int kMpiJobEndSeconds = 3;
  pid_t pid_ = -1;
  bool mpiJob_ = false;
};

// The test fault of --drop: client N's connection closes at the step.
devserver::ConnectionSeam dropSeam(const LeaderOptions &o) {
  if (o.dropClient == 0) return {};
  return [&o](uint32_t client, std::unique_ptr<devserver::PeerConnection> connection) {
    if (client != o.dropClient) return connection;
    return std::unique_ptr<devserver::PeerConnection>(
        std::make_unique<devserver::ClosingConnection>(std::move(connection), o.dropStep));
  };
}

// Admits clients, all handshakes at once, until o.clients have completed
// theirs or --admission-seconds have passed since listening; one that fails
// to is dropped and another is waited for. True when at least --min-clients
// were admitted.
bool admitClients(const LeaderOptions &o, devserver::Leader &leader, SSL_CTX *context, int listener) {
  const size_t wanted = static_cast<size_t>(o.clients);
  const size_t admitted =
      devserver::admitClients(leader, context, listener, wanted, o.handshakeSeconds,
                              std::chrono::steady_clock::now() + std::chrono::seconds(o.admissionSeconds), dropSeam(o));
  if (admitted < wanted)
    report("admission ended after " + std::to_string(o.admissionSeconds) + " s with " + std::to_string(admitted) +
           " of " + std::to_string(wanted) + " clients");
  if (admitted >= static_cast<size_t>(o.minClients)) return true;
  report("fewer clients than --min-clients " + std::to_string(o.minClients) + ": the session does not run");
  return false;
}

// A service that goes on: admission on a thread of its own while the rounds
// run, until SIGINT or SIGTERM stops it.
void serveUntilStopped(const LeaderOptions &o, devserver::Leader &leader, SSL_CTX *context, int listener) {
  const StopOnSignals stopping(leader);
  const devserver::ConnectionSeam seam = dropSeam(o);
  std::thread admission([&] { devserver::admitWhileOpen(leader, context, listener, o.handshakeSeconds, seam); });
  try {
    leader.runSession();  // which closes admission however it ends
  } catch (...) {
    admission.join();
    throw;
  }
  admission.join();
}

int runDeployment(const LeaderOptions &o, std::unique_ptr<devserver::TableShare> share) {
  const DeploymentKeys keys(o.dir);
  const KeyFolder &folder = keys.folder();
  if (folder.temporary()) report("certificates in " + folder.dir());
  const CertificateFiles certificates = certificateFiles(o, folder);

  initializeCipher();
  if (!ctx) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
  const devserver::Listener linkListener = devserver::listenOnLoopback(0);
  const client::SslCtxPtr clientContext = devserver::serverContext(certificates.clientCert, certificates.clientKey);
  const client::SslCtxPtr linkContext =
      devserver::serverContext(certificates.linkCert, certificates.linkKey, certificates.linkCa);
  FollowerProcess followerProcess(o, certificates, folder.path(kFollowerFingerprint), linkListener.port);
  devserver::FollowerLink follower(followerProcess.acceptLink(linkContext.get(), linkListener.fd.get()),
                                   static_cast<size_t>(o.rows) * o.dataLen);
  // Server A's key: clients seal nothing for the leader, so its private
  // part is not kept.
  std::vector<Bytes> keyStreams = {wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get())),
                                   follower.keyStream()};
  if (o.substituteFollowerKey)
    keyStreams[1] = wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get()));
  const devserver::LeaderSettings settings = o.leaderSettings();
  devserver::Leader leader(settings, follower, keyStreams, report, {}, std::move(share));

  const devserver::Listener listener = devserver::listenOnLoopback(o.port);
  report("port " + std::to_string(listener.port));
  const bool goesOn = o.rounds == protocol::kRoundsGoOn;
  const bool enoughClients = goesOn || admitClients(o, leader, clientContext.get(), listener.fd.get());
  if (goesOn) serveUntilStopped(o, leader, clientContext.get(), listener.fd.get());
  else if (enoughClients) leader.runSession();
  follower.close();
  const int followerStatus = followerProcess.wait();
  if (followerStatus != 0) report("the follower ended with status " + std::to_string(followerStatus));
  return enoughClients && followerStatus == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  const LeaderOptions o = parseLeaderOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  devserver::raiseDescriptorLimit();
  removeKeysOnSignals();
  // Outlives server A's share, which its other ranks serve.
  std::unique_ptr<devserver::ShardedJob> job;
  try {
    if (o.sharded) {
      job = std::make_unique<devserver::ShardedJob>();
      if (!job->serves()) {
        job->holdRows(o.threads, report);
        return 0;
      }
    }
    return runDeployment(o, job ? job->share(o.rows, o.dataLen, o.threads) : nullptr);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "posting_leader: %s\n", error.what());
    return 2;
  }
}
