// Server A: the leader and verifier. It links to its follower (server B)
// over mutual TLS, dialling it: a running follower of its operator's
// (--follower, posting_follower --listen), or, by default for development,
// one it starts itself (dev_follower.h) with throw-away certificates made
// in memory and handed over a pipe, so that no private key is ever written
// to disk. It opens the follower's session (whose parameters the follower
// checks against its own), listens for clients (--listen), and waits up to
// --admission-seconds for --clients clients to complete the handshake (and
// runs with fewer, or ends when they are fewer than --min-clients; all
// handshakes at once), runs --rounds rounds of --writes WRITE phases each
// (every client at once, each write processed as its client's messages
// arrive, within the round's --write-seconds) and a READ, then sends DONE
// and ends. PROTOCOL.md describes every message.
//
//   posting_leader [options]    (posting_leader --help lists them, with
//                                their defaults: posting_leader_options.cpp)
//   posting_leader --follower HOST:PORT --state DIR --link-ca F
//                  --link-cert F --link-key F [options]
//
// Clients run with followerAmount 1 and the same rows and data length. What
// clients need of the throw-away certificates (ca.pem) and, for the
// follower it starts, the fingerprint of that follower's key
// (follower.fingerprint) go into --dir; the fingerprint of an operator's
// follower comes from its operator (posting_follower --fingerprint). Each
// event is reported on standard output, one line each (those of the
// follower it starts begin with "follower: "). Exit status: 0 when the
// session ran to its end (dropped clients included), 2 when the deployment
// could not start, fewer than --min-clients clients came or the follower
// failed.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "admission.h"
#include "byte_reader.h"
#include "closing_connection.h"
#include "dev_follower.h"
#include "key_folder.h"
#include "key_pins.h"
#include "keystream.h"
#include "leader_service.h"
#include "posting_leader_options.h"
#include "protocol.h"
#include "rsa_key.h"
#include "server_link.h"
#include "sharded_job.h"
#include "state_folder.h"
#include "throwaway_pki.h"
#include "tls_peer.h"
#include "topic_list.h"

namespace {

using protocol::Bytes;

void report(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

constexpr const char *kClientsAuthority = "ca.pem";
constexpr const char *kFollowerFingerprint = "follower.fingerprint";

// What SIGINT and SIGTERM clean up before they end the leader: the key
// folder and the follower it started, while they exist.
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

// The folder of what clients need (the authority of throw-away
// certificates, the development follower's fingerprint), removed when this
// goes out of scope and, from its making on, by SIGINT and SIGTERM.
class ClientsFolder {
 public:
  explicit ClientsFolder(const std::string &dir) : folder_(madeGuarded(dir)) {}
  ~ClientsFolder() { folderToRemove = nullptr; }  // before folder_ removes itself
  ClientsFolder(const ClientsFolder &) = delete;
  ClientsFolder &operator=(const ClientsFolder &) = delete;
  const KeyFolder &folder() const { return *folder_; }

 private:
  static std::unique_ptr<KeyFolder> madeGuarded(const std::string &dir) {
    const EndingSignalsHeld held;
    auto folder =
        std::make_unique<KeyFolder>(dir, std::vector<std::string>{kClientsAuthority, kFollowerFingerprint});
    folderToRemove = folder.get();
    return folder;
  }

  std::unique_ptr<KeyFolder> folder_;
};

// The certificates of both ends of the link and of the leader for clients:
// the operator's where given, else throw-away ones, in memory; what
// clients need of them goes into the folder.
struct Identities {
  devserver::TlsIdentity forClients, leaderLink, followerLink;
};

void makeIdentities(const LeaderOptions &o, const ClientsFolder *folder, Identities &made) {
  std::optional<ThrowAwayAuthority> authority;
  if (!o.clientCertificateGiven() || !o.follower) authority.emplace("posting deployment authority");
  if (o.clientCertificateGiven()) {
    devserver::readIdentity(o.certFile, o.keyFile, "", made.forClients);
  } else {
    authority->issueServer("IP:127.0.0.1", made.forClients);
    writePrivateFile(folder->folder().path(kClientsAuthority), authority->certificate());
  }
  if (o.follower) {
    devserver::readIdentity(o.linkCertFile, o.linkKeyFile, o.linkCaFile, made.leaderLink);
    return;
  }
  authority->issueClient("posting leader", made.leaderLink);
  authority->issueServer("IP:127.0.0.1", made.followerLink);
  made.leaderLink.trusted = made.followerLink.trusted = authority->certificate();
}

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

devserver::LinkSession linkSession(const LeaderOptions &o) {
  const auto *topics = reinterpret_cast<const uint8_t *>(o.topics.data());
  return {static_cast<uint32_t>(o.rows), static_cast<uint32_t>(o.dataLen),
          protocol::topicListDigest(client::decodeTopicList(topics, o.topics.size()))};
}

std::string fingerprintOf(const Bytes &keyStream) {
  wire::BufferReader reader(keyStream);
  wire::RsaPublicKey key;
  std::string why;
  if (wire::readKeyStream(reader, key, why) != wire::StreamStatus::Ok)
    throw std::runtime_error("the follower's key stream is unreadable: " + why);
  return client::keyFingerprint(key);
}

int runDeployment(const LeaderOptions &o, std::unique_ptr<devserver::TableShare> share) {
  const std::optional<devserver::StateFolder> state =
      o.stateDir.empty() ? std::nullopt : std::optional<devserver::StateFolder>(std::in_place, o.stateDir);
  std::optional<ClientsFolder> folder;
  if (!o.clientCertificateGiven() || !o.follower) folder.emplace(o.dir);
  if (folder && folder->folder().temporary()) report("certificates in " + folder->folder().dir());
  Identities identities;
  makeIdentities(o, folder ? &*folder : nullptr, identities);

  initializeCipher();
  if (!ctx) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
  const client::SslCtxPtr clientContext = devserver::serverContext(identities.forClients);
  const client::SslCtxPtr linkContext = devserver::linkClientContext(identities.leaderLink);
  std::optional<DevFollower> ownFollower;
  if (!o.follower) {
    ownFollower.emplace(o, report, [](pid_t pid) { followerToStop = pid; });
    ownFollower->handIdentity(identities.followerLink);
  }
  const client::Endpoint followerAt = o.follower ? *o.follower : ownFollower->listening();
  devserver::FollowerLink follower(
      devserver::TlsPeer::connect(linkContext.get(), followerAt, o.handshakeSeconds, "the follower"),
      static_cast<size_t>(o.rows) * o.dataLen);
  // Server A's key: clients seal nothing for the leader, so its private
  // part is not kept.
  std::vector<Bytes> keyStreams = {wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get())),
                                   follower.open(linkSession(o))};
  if (ownFollower) writePrivateFile(folder->folder().path(kFollowerFingerprint), fingerprintOf(keyStreams[1]) + "\n");
  if (o.substituteFollowerKey)
    keyStreams[1] = wire::encodeKeyStream(client::publicKeyOf(client::generateRsaKeyPair().get()));
  const devserver::LeaderSettings settings = o.leaderSettings();
  devserver::Leader leader(settings, follower, keyStreams, report, {}, std::move(share));

  const devserver::Listener listener = devserver::listenOn(o.listen);
  report("port " + std::to_string(listener.port));
  const bool enoughClients = admitClients(o, leader, clientContext.get(), listener.fd.get());
  if (enoughClients) leader.runSession();
  follower.close();
  const int followerStatus = ownFollower ? ownFollower->finish() : 0;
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
