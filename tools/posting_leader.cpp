// Server A: the leader and verifier. It links to its follower (server B)
// over mutual TLS, dialling it: a running follower of its operator's
// (--follower, posting_follower --listen), or, by default for development,
// one it starts itself (dev_follower.h) with throw-away certificates made
// in memory and handed over a pipe, so that no private key is ever written
// to disk. It opens the follower's session (whose parameters the follower
// checks against its own), listens for clients (--listen), and waits up to
// --admission-seconds for --clients clients to complete the handshake (and
// runs with fewer, or ends when they are fewer than --min-clients; all
// handshakes at once, on a few event loops), runs --rounds rounds of --writes WRITE phases each
// (every client at once, each write processed as its client's messages
// arrive, within the round's --write-seconds) and a READ, then sends DONE
// and ends. With --rounds 0 it runs round after round, admitting clients
// all the while (each joins at the next round's start), until SIGINT or
// SIGTERM: then the round under way ends within --stop-seconds, every
// client gets DONE, and it ends (a second signal ends it at once). With
// --state its share journals its accepted writes there (durable_share.h):
// its session request names its round and writes, and it goes on from the
// follower's opening (the round and the writes both servers hold). A
// service that goes on with --follower and --state links again to a
// follower that fails, and goes on from its state folder.
// PROTOCOL.md describes every message.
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
// session ran to its end (dropped clients included) or the service was
// stopped, 2 when the deployment could not start, fewer than --min-clients
// clients came to a session of a fixed number of rounds, or the follower
// failed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dev_follower.h"
#include "key_folder.h"
#include "leader_board.h"
#include "posting/common/key_pins.h"
#include "posting/common/protocol.h"
#include "posting/common/rsa_key.h"
#include "posting/common/topic_list.h"
#include "posting/records/byte_reader.h"
#include "posting/records/keystream.h"
#include "posting/server/admission.h"
#include "posting/server/durable_share.h"
#include "posting/server/leader_service.h"
#include "posting/server/server_link.h"
#include "posting/server/server_share.h"
#include "posting/server/sharded_job.h"
#include "posting/server/state_folder.h"
#include "posting/server/tls_peer.h"
#include "posting_leader_options.h"
#include "server_faults.h"
#include "throwaway_pki.h"

using namespace posting;
using namespace posting::tools;

namespace {

using common::Bytes;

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

// While it lives, SIGINT and SIGTERM call stop (from a thread of its own,
// since a handler cannot).
class StopOnSignals {
 public:
  explicit StopOnSignals(std::function<void()> stop) {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
    watcher_ = std::thread([this, stop = std::move(stop)] {
      char signalled = 0;
      ssize_t got;
      while ((got = read(fds_[0], &signalled, 1)) < 0 && errno == EINTR) {
      }
      if (got == 1) stop();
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
  server::TlsIdentity forClients, leaderLink, followerLink;
};

void makeIdentities(const LeaderOptions &o, const ClientsFolder *folder, Identities &made) {
  std::optional<ThrowAwayAuthority> authority;
  if (!o.clientCertificateGiven() || !o.follower) authority.emplace("posting deployment authority");
  if (o.clientCertificateGiven()) {
    server::readIdentity(o.certFile, o.keyFile, "", made.forClients);
  } else {
    authority->issueServer("IP:127.0.0.1", made.forClients);
    writePrivateFile(folder->folder().path(kClientsAuthority), authority->certificate());
  }
  if (o.follower) {
    server::readIdentity(o.linkCertFile, o.linkKeyFile, o.linkCaFile, made.leaderLink);
    return;
  }
  authority->issueClient("posting leader", made.leaderLink);
  authority->issueServer("IP:127.0.0.1", made.followerLink);
  made.leaderLink.trusted = made.followerLink.trusted = authority->certificate();
}

// Admits clients, all handshakes at once, until o.clients have completed
// theirs or --admission-seconds have passed since listening; one that fails
// to is dropped and another is waited for. True when at least --min-clients
// were admitted.
bool admitClients(const LeaderOptions &o, server::Leader &leader, SSL_CTX *context, int listener) {
  const size_t wanted = static_cast<size_t>(o.clients);
  const size_t admitted =
      server::admitClients(leader, context, listener, wanted, o.handshakeLimits(),
                           std::chrono::steady_clock::now() + std::chrono::seconds(o.admissionSeconds),
                           server_faults::clientConnections());
  if (admitted < wanted)
    report("admission ended after " + std::to_string(o.admissionSeconds) + " s with " + std::to_string(admitted) +
           " of " + std::to_string(wanted) + " clients");
  if (admitted >= static_cast<size_t>(o.minClients)) return true;
  report("fewer clients than --min-clients " + std::to_string(o.minClients) + ": the session does not run");
  return false;
}

// A service that goes on: admission on a thread of its own while the rounds
// run, until SIGINT or SIGTERM stops it.
void serveUntilStopped(const LeaderOptions &o, server::Leader &leader, SSL_CTX *context, int listener) {
  const StopOnSignals stopping([&leader] { leader.stop(); });
  const server::ConnectionSeam seam = server_faults::clientConnections();
  std::thread admission([&] { server::admitWhileOpen(leader, context, listener, o.handshakeLimits(), seam); });
  try {
    leader.runSession();  // which closes admission however it ends
  } catch (...) {
    admission.join();
    throw;
  }
  admission.join();
}

// The session request: the table's shape and topic list, and the round and
// writes that the leader's durable share holds (none without one): its
// open round's, or those of the round it handed out and keeps, its READ
// not yet confirmed.
server::LinkSession linkSession(const LeaderOptions &o, const server::DurableShare *durable) {
  const auto *topics = reinterpret_cast<const uint8_t *>(o.topics.data());
  const std::optional<uint64_t> unconfirmed = durable ? durable->unconfirmed() : std::nullopt;
  return {static_cast<uint32_t>(o.rows),
          static_cast<uint32_t>(o.dataLen),
          common::topicListDigest(common::decodeTopicList(topics, o.topics.size())),
          unconfirmed ? *unconfirmed : durable ? durable->round() : 0,
          durable ? durable->writes() : server::WriteCounts{},
          unconfirmed.has_value()};
}

common::RoundOutcome outcomeOf(server::WriteJournal::Closing how) {
  switch (how) {
    case server::WriteJournal::Closing::kPublished:
      return common::RoundOutcome::kPublished;
    case server::WriteJournal::Closing::kAbandoned:
      return common::RoundOutcome::kDropped;
    case server::WriteJournal::Closing::kHandedOut:
      break;
  }
  return common::RoundOutcome::kUnconfirmed;
}

// Goes on from the follower's opening: its round is the session's first,
// the durable share keeps the writes of it that both servers hold (or
// drops its round for a later one), and new clients are numbered above
// the writers kept. An opening at a round's READ has the round's table
// made again from the writes it kept (when the leader's table of it went
// out; else the table holds them still) and sent as the first round.
void resumeWith(const server::LinkOpening &opening, server::DurableShare *durable,
                server::LeaderSettings &settings) {
  settings.firstRound = opening.round;
  settings.firstClientId = opening.writes.empty() ? 1 : opening.writes.rbegin()->first + 1;
  settings.resumedWriters = opening.writes.size();
  settings.firstRoundRead = opening.atRead;
  if (!durable) return;
  settings.closings = [durable] {
    std::vector<common::RoundClosing> closings;
    for (const server::DurableShare::Closed &closed : durable->closings())
      closings.push_back({closed.round, outcomeOf(closed.how)});
    return closings;
  };
  settings.published = [durable](uint64_t round) { durable->confirmPublished(round); };
  size_t held = 0, kept = 0;
  for (const auto &[writer, count] : durable->writes()) held += count;
  for (const auto &[writer, count] : opening.writes) kept += count;
  if (opening.atRead) {
    if (durable->unconfirmed()) durable->reopen(opening.round);
    report("round " + std::to_string(opening.round) + "'s READ goes out again, with its " + std::to_string(kept) +
           " accepted writes: no client was known to have it");
    return;
  }
  if (durable->unconfirmed()) held = 0;  // of a round whose table went out
  const bool sameRound = opening.round == durable->round();
  durable->beginRound(opening.round);
  if (sameRound) durable->retain(opening.writes);
  if (held > 0 || kept > 0)
    report("round " + std::to_string(opening.round) + " resumes with " + std::to_string(kept) + " of the " +
           std::to_string(held) + " accepted writes held");
}

std::string fingerprintOf(const Bytes &keyStream) {
  records::BufferReader reader(keyStream);
  records::RsaPublicKey key;
  std::string why;
  if (records::readKeyStream(reader, key, why) != records::StreamStatus::Ok)
    throw std::runtime_error("the follower's key stream is unreadable: " + why);
  return common::keyFingerprint(key);
}

// The leader's share: with --state, a DurableShare in the state folder over
// share (or a new ServerShare), which applies the journal's open round.
std::unique_ptr<server::TableShare> leaderShare(const LeaderOptions &o, std::unique_ptr<server::TableShare> share,
                                                server::DurableShare *&durable) {
  durable = nullptr;
  if (o.stateDir.empty()) return share;
  if (!share) share = std::make_unique<server::ServerShare>(o.rows, o.dataLen, o.threads);
  auto made = std::make_unique<server::DurableShare>(std::move(share), o.stateDir, o.rows, o.dataLen);
  durable = made.get();
  return made;
}

// What stays the same across the leader's links to its follower.
struct Deployment {
  const LeaderOptions &o;
  common::SslCtxPtr clientContext, linkContext;
  LeaderBoard &board;
  std::optional<DevFollower> ownFollower;
  std::optional<server::Listener> listener;
};

// The follower link's state for the metrics: linked while this lives.
class LinkedWhileAlive {
 public:
  explicit LinkedWhileAlive(server::Gauge &linked) : linked_(linked) { linked_.set(1); }
  ~LinkedWhileAlive() { linked_.set(0); }
  LinkedWhileAlive(const LinkedWhileAlive &) = delete;
  LinkedWhileAlive &operator=(const LinkedWhileAlive &) = delete;

 private:
  server::Gauge &linked_;
};

// With --keep-board, after the session: the board stays up until SIGINT
// or SIGTERM.
void keepBoardUntilSignalled(const LeaderOptions &o, const LeaderBoard &board) {
  if (!o.keepBoard || !board.serves()) return;
  report("the board stays up until SIGINT or SIGTERM");
  std::promise<void> signalled;
  const StopOnSignals stopping([&signalled] { signalled.set_value(); });
  signalled.get_future().wait();
}

// One link to the follower and the service over it: true when it ran to
// its end, false when too few clients came. Throws std::runtime_error
// when the follower fails.
bool serveOverLink(Deployment &d, const ClientsFolder *folder, std::unique_ptr<server::TableShare> share) {
  const LeaderOptions &o = d.o;
  const common::Endpoint followerAt = o.follower ? *o.follower : d.ownFollower->listening();
  server::FollowerLink follower(
      server::TlsPeer::connect(d.linkContext.get(), followerAt, o.handshakeSeconds, "the follower"),
      static_cast<size_t>(o.rows) * o.dataLen);
  server::DurableShare *durable = nullptr;
  share = leaderShare(o, std::move(share), durable);
  const server::LinkOpening opening = follower.open(linkSession(o, durable));
  const LinkedWhileAlive linked(d.board.metrics().followerLinked);
  server::LeaderSettings settings = o.leaderSettings();
  d.board.hook(settings);
  server_faults::hookReadTables(settings);
  resumeWith(opening, durable, settings);
  // Server A's key: clients seal nothing for the leader, so its private
  // part is not kept.
  std::vector<Bytes> keyStreams = {records::encodeKeyStream(common::publicKeyOf(common::generateRsaKeyPair().get())),
                                   opening.keyStream};
  if (d.ownFollower) writePrivateFile(folder->folder().path(kFollowerFingerprint), fingerprintOf(keyStreams[1]) + "\n");
  server_faults::keyStreamsForClients(keyStreams);
  server::Leader leader(settings, follower, keyStreams, report, {}, std::move(share));

  if (!d.listener) {
    d.listener.emplace(server::listenOn(o.listen));
    report("port " + std::to_string(d.listener->port));
  }
  const bool goesOn = o.rounds == common::kRoundsGoOn;
  const bool enoughClients = goesOn || admitClients(o, leader, d.clientContext.get(), d.listener->fd.get());
  if (goesOn) serveUntilStopped(o, leader, d.clientContext.get(), d.listener->fd.get());
  else if (enoughClients) leader.runSession();
  follower.close();
  return enoughClients;
}

// The pause before linking again to a follower that went away: from
// kFirstRelink, doubled after each failed try, up to kLongestRelink.
constexpr auto kFirstRelink = std::chrono::milliseconds(100);
constexpr auto kLongestRelink = std::chrono::seconds(2);

// Serves over links to an operator's follower until the service ends: a
// follower that fails ends the clients' connections and the leader's
// share, and the leader links again, with a growing pause (reset after a
// link that lasted), and goes on from its state folder; clients connect
// again. Only a service that goes on (--rounds 0) with --follower and
// --state, not --sharded (whose ranks hold the one share), links again:
// otherwise, and before the leader first listened, a failure ends it.
bool serveWhileFollowerReturns(Deployment &d, const ClientsFolder *folder,
                               std::unique_ptr<server::TableShare> share) {
  const LeaderOptions &o = d.o;
  const bool relinks = o.rounds == common::kRoundsGoOn && o.follower && !o.stateDir.empty() && !o.sharded;
  if (!relinks) return serveOverLink(d, folder, std::move(share));
  auto pause = kFirstRelink;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    try {
      return serveOverLink(d, folder, nullptr);
    } catch (const std::exception &error) {
      if (!d.listener) throw;
      report(std::string("the follower failed: ") + error.what() + "; linking again");
    }
    if (std::chrono::steady_clock::now() - start > kLongestRelink) pause = kFirstRelink;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRelink);
  }
}

int runDeployment(const LeaderOptions &o, std::unique_ptr<server::TableShare> share) {
  std::optional<ClientsFolder> folder;
  if (!o.clientCertificateGiven() || !o.follower) folder.emplace(o.dir);
  if (folder && folder->folder().temporary()) report("certificates in " + folder->folder().dir());
  Identities identities;
  makeIdentities(o, folder ? &*folder : nullptr, identities);

  initializeCipher();
  if (!ctx) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
  LeaderBoard board(o, identities.forClients, report);
  Deployment d{o,    server::serverContext(identities.forClients), server::linkClientContext(identities.leaderLink),
               board, std::nullopt,
               std::nullopt};
  if (!o.follower) {
    d.ownFollower.emplace(o, report, [](pid_t pid) { followerToStop = pid; });
    d.ownFollower->handIdentity(identities.followerLink);
  }
  const bool enoughClients = serveWhileFollowerReturns(d, folder ? &*folder : nullptr, std::move(share));
  const int followerStatus = d.ownFollower ? d.ownFollower->finish() : 0;
  keepBoardUntilSignalled(o, board);
  if (followerStatus != 0) report("the follower ended with status " + std::to_string(followerStatus));
  return enoughClients && followerStatus == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  const LeaderOptions o = parseLeaderOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  server::raiseDescriptorLimit();
  removeKeysOnSignals();
  // Outlives server A's share, which its other ranks serve.
  std::unique_ptr<server::ShardedJob> job;
  try {
    if (o.sharded) {
      job = std::make_unique<server::ShardedJob>();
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
