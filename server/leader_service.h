// Server A's side of the rounds, apart from its sockets: the leader's link
// to its follower, and the session it runs with its clients (handshake,
// WRITE, READ, DONE; PROTOCOL.md): a fixed number of rounds with the
// clients admitted first, or a service that goes on round after round,
// which clients join at any round's start and leave at any round's end.
// Every client's rounds run as a fiber on one of a few event loops
// (round_loops.h), which suspends whenever it waits for its client, so
// one that is slow, silent or stops reading holds up only itself (and
// takes no thread), and the straggler grace
// keeps it from holding up a round: it is left out of the round's writes,
// or dropped from its READ (LeaderSettings::stragglerSeconds).
// It checks what each client sends before using it (frame lengths, the
// round, key A with checkDPFKey, proof share A) and drops a client that
// misbehaves, fails, or keeps it waiting longer than a step's deadline or
// the round's write window, and goes on with the others.
#ifndef SERVER_LEADER_SERVICE_H
#define SERVER_LEADER_SERVICE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "leader_metrics.h"
#include "loop_condition.h"
#include "peer_connection.h"
#include "posting/common/byte_source.h"
#include "posting/common/protocol.h"
#include "round_loops.h"
#include "server_link.h"
#include "table_share.h"

namespace posting::server {

// The leader's side of the link: requests to the follower and its answers.
// Requests may come from several threads: each goes out whole, and the
// follower answers in the order they went out, so a caller collects its own
// answer with the ticket of its request, while the follower and the leader
// work at the same time. A failure of the link, or an answer out of bounds,
// throws std::runtime_error (to every caller that waits for an answer from
// then on): the deployment cannot go on without its follower.
// Threads: open first, from one thread; then requests and their answers
// from any thread (above). Requests block on the link, so a client's fiber
// makes them off its loop; a fiber that waits for its answer suspends.
class FollowerLink {
 public:
  using Ticket = uint64_t;

  FollowerLink(std::unique_ptr<PeerConnection> peer, size_t tableBytes);

  // Opens the session, first: the round it goes on from, the writes of it
  // both servers keep, and the follower's key stream (1 to
  // kMaxKeyStreamFrame bytes). Throws std::runtime_error with the
  // follower's reason when it refuses the session, or when its answer is
  // malformed, has a longer key stream, names an earlier round than
  // session's (the one after it, when the leader's table of it went out and
  // the session does not go on from its READ), goes on from a READ with
  // other writes than the leader claims, or keeps writes the leader did not
  // claim (more than it holds would garble every row).
  LinkOpening open(const LinkSession &session);
  void secret(uint32_t client, const common::Bytes &wrapped);
  // The client has left: the follower drops its channel.
  void left(uint32_t client);
  // A client has received round's table: the follower drops its writes.
  void published(uint64_t round);
  void key(uint32_t client, uint64_t round, const common::Bytes &sealedKey);
  // Has the follower audit the client's pending write under the audit seed
  // the leader drew and the fold seed; its part of the check waits for the
  // verdict request.
  void proof(uint32_t client, uint64_t round, const common::Bytes &seed, const common::Bytes &foldSeed,
             const common::Bytes &sealedProof);
  // What the follower did with a write on the verdict request: its part of
  // the check (when it had one) and whether it applied the write.
  struct Verdict {
    bool audited = false;
    TableShare::Audit audit;
    bool accepted = false;
  };
  // Sends the leader's part of the check of the client's write (none: the
  // leader rejects it); the follower checks both parts, records and
  // applies the write when they pass, and answers, which verdict collects.
  // A client is told its write was accepted only after both servers
  // settled it (recorded it and took it for their tables).
  Ticket requestVerdict(uint32_t client, const TableShare::Audit *leaders);
  Verdict verdict(Ticket ticket);
  // The follower's table of the round; it starts the next round's afresh.
  common::Bytes table(uint64_t round);
  // Closes the link, which ends the follower.
  void close();

 private:
  void send(const common::Bytes &payload);
  Ticket ask(const common::Bytes &payload);
  common::Bytes receive(Ticket ticket, size_t minLength, size_t maxLength, const char *what);

  std::unique_ptr<PeerConnection> peer_;
  common::BufferedByteReader in_;
  size_t tableBytes_;
  std::mutex sending_;
  Ticket asked_ = 0;  // answers asked for
  void wakeNext();

  std::mutex receiving_;
  std::map<Ticket, LoopCondition *> waiting_;  // for their turn to read
  Ticket answered_ = 0;
  std::string broken_;  // why the link failed; empty while it works
  std::mutex reading_;  // held by the one whose turn it is while it reads; close waits for it
};

struct LeaderSettings {
  int rows = 0;
  size_t dataLen = 0;
  int threads = 1;
  int rounds = 0;           // rounds of the session; 0 (kRoundsGoOn): until stop()
  int writes = 0;           // WRITE phases per round
  std::string topics;       // the topic list, sent as is
  int clientSeconds = 0;    // a client's deadline for each phase (0: none)
  int handshakeSeconds = 0; // a client's deadline for the handshake (0: none)
  int writeSeconds = 0;     // a round's write window (0: until every client is done)
  int minWriters = 2;       // clients whose writes a round needs for its READ
  // A round of a service that goes on starts once `clients` clients are
  // present, or, after admissionSeconds of waiting for them, with at least
  // minClients; it waits for those otherwise.
  int clients = 1;
  int minClients = 1;
  int admissionSeconds = 0;
  int stopSeconds = 10;     // after stop(), the most the round under way takes
  // Once a client of the round is done writing, a client still waiting to
  // be sent a write's message when no other step has ended for this long is
  // left out of the round's writes (told so, nothing of its late write
  // applied; left out after an earlier WRITE of the round, it is sent the
  // round's READ, and dropped when not back for it in time); after the READ
  // went out, a client that has not taken it when no other has for this
  // long is dropped. 0: none, such clients are waited for.
  int stragglerSeconds = 0;
  // The session's first round and first client id: after a restart, the
  // round the follower's opening goes on from, and an id above every
  // writer of its resumed writes; the number of those writers, who count
  // among the first round's.
  uint64_t firstRound = 0;
  uint32_t firstClientId = 1;
  size_t resumedWriters = 0;
  // The first round's table went out before a restart, before any client
  // was known to have it: the round is its READ alone, made again from the
  // writes resumed, and sent to the clients present at its start.
  bool firstRoundRead = false;
  // The leader's most recent closings of rounds (protocol.h), as its state
  // folder keeps them, sent to each client with the session's parameters;
  // none when unset.
  std::function<std::vector<common::RoundClosing>()> closings{};
  // Called once a round's table has reached a client (its answer to the
  // READ came), once per round, before the follower is told; none when
  // unset.
  std::function<void(uint64_t round)> published{};
  // Called once a round's READ table is made, before it goes out, with the
  // number of its writers (one call at a time); none when unset.
  std::function<void(uint64_t round, std::shared_ptr<const common::Bytes> table, size_t writers)> tableMade{};
  // Where the leader counts (it must outlive the leader); counts of its
  // own when unset.
  LeaderMetrics *metrics = nullptr;
};

// Threads: newClientId, admit, closeAdmission, admissionOpen, clientCount,
// report and stop from any thread; runSession from one.
class Leader {
 public:
  // Draws a write's 16-byte audit seed; called from several threads.
  using SeedSource = std::function<void(uint8_t *seed)>;
  // Reports one event, one line each (one call at a time).
  using Report = std::function<void(const std::string &)>;

  // settings are copied. follower is the caller's: it must outlive the
  // Leader, whose clients' rounds send to it until runSession returns.
  // keyStreams: server A's and server B's, sent to every client. seeds
  // defaults to the secure random source, share to a ServerShare of the
  // settings' rows, data length and threads. Throws std::runtime_error when
  // server B's key stream cannot be read or no PRG context can be made.
  Leader(const LeaderSettings &settings, FollowerLink &follower, std::vector<common::Bytes> keyStreams,
         Report report, SeedSource seeds = {}, std::unique_ptr<TableShare> share = nullptr);
  ~Leader();

  // A number for a newly connected client: from settings.firstClientId, in
  // the order asked.
  uint32_t newClientId();
  // Runs the handshake with client id within its deadline; false, with the
  // client dropped, when it fails or admission closes first. Several
  // clients may be admitted at once, from a thread each, before the session
  // and, in a service that goes on, while it runs: a client admitted then
  // joins at the next round's start.
  bool admit(uint32_t id, std::unique_ptr<PeerConnection> connection);
  bool admit(std::unique_ptr<PeerConnection> connection) { return admit(newClientId(), std::move(connection)); }
  // What the leader's handshake sends a client first, each message in a
  // write (so a TLS record) of its own, as the client reads the topic list:
  // the topic list and the servers' key streams.
  std::vector<common::Bytes> greeting() const;
  // Why a client's key stream is refused, as its drop reports it.
  static std::string unreadableKeyStream(const std::string &why, const std::string &failure);
  // Adds client id, whose handshake another has run (admission's event
  // loop), as admit does; false, with it dropped, once admission has closed.
  bool join(uint32_t id, std::unique_ptr<PeerConnection> connection);
  // Counts a connection handed to admission (the event loops count each
  // they accept).
  void countConnection();
  // Ends admission: handshakes under way are cut off, later ones refused.
  void closeAdmission();
  bool admissionOpen() const;
  // The clients admitted and not dropped, nor gone.
  size_t clientCount() const;
  // Reports a line of the caller's, in turn with the leader's own.
  void report(const std::string &line) { say(line); }

  // Runs the rounds, each client's on a fiber of its own, then sends DONE
  // to every client still there: settings.rounds rounds with the clients
  // admitted first (admission closes when it starts), or, for kRoundsGoOn,
  // round after round with the clients present at each round's start,
  // until stop(). A client that says it leaves after a READ gets DONE then.
  // Throws std::runtime_error when the follower fails, once every client's
  // connection is closed.
  void runSession();
  // Ends the service (from any thread): no round starts after the one under
  // way, and admission ends. The round under way goes on for at most
  // settings.stopSeconds: its writes end then if they have not (the clients
  // still writing are cut off), its READ goes out to the others if enough
  // clients wrote, and a client still receiving it then is cut off; every
  // other client gets DONE.
  void stop();

  // The READ tables in memory: a round's while it goes out, else none.
  int tablesHeld() const { return tablesHeld_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  using Table = std::shared_ptr<const common::Bytes>;

  // What a client's write waits for from the client.
  enum class Awaiting { kNothing, kKeys, kProofs };
  // How a wait for a client's message in a write ended.
  enum class Reply { kCame, kLeftOut, kLost };

  struct ClientSession {
    uint32_t id = 0;
    std::unique_ptr<PeerConnection> conn;  // reset only under mutex_, by its own fiber
    std::unique_ptr<common::BufferedByteReader> in;
    bool secretsRelayed = false;
    bool wroteThisRound = false;  // a write of it was accepted this round
    bool busy = false;            // in a step that the write window's end cuts off
    Awaiting awaiting = Awaiting::kNothing;  // a message of its write that it has not sent yet,
    uint64_t awaitingRound = 0;              // of this round's write
    std::optional<uint64_t> leftOutOf;  // the last round it was left out of
    int writesBegun = 0;          // of its round's WRITEs
    bool readsLeftOutRound = false;  // left out after a WRITE of the round: it is sent the round's READ
    bool missedRead = false;      // it did not come back for that READ within the grace: it is dropped
    std::optional<uint64_t> round;  // the last round it is present for
    bool writing = false;         // present for round_, and not done with its writes
    bool reading = false;         // its round's READ went out, and it has not said whether it stays
    Table read;                   // that READ's table, until its fiber takes it
    bool leaving = false;         // it said it leaves: it is present for no later round
    bool started = false;         // its fiber runs, from its first round on
    bool finished = false;        // its fiber is done with it
  };

  bool handshake(ClientSession &c);
  static std::unique_ptr<ClientSession> sessionOf(uint32_t id, std::unique_ptr<PeerConnection> connection);
  void serve(ClientSession &c);
  void serveRounds(ClientSession &c);
  bool enterPhase(ClientSession &c, uint32_t phase, uint64_t round);
  bool relaySecrets(ClientSession &c);
  void runWrite(ClientSession &c, uint64_t round, int write);
  uint8_t auditWrite(ClientSession &c, uint64_t round, common::Bytes &keys);
  uint8_t leftOutWrite(ClientSession &c, uint64_t round);
  void skipLateProofs(ClientSession &c, uint64_t round);
  Reply awaitReply(ClientSession &c, uint64_t round, Awaiting what, common::Bytes &payload);
  bool decideWrite(uint32_t client, uint64_t round, const TableShare::Audit *a);
  bool writeChecks(uint32_t client, uint64_t round, const TableShare::Audit &a, const TableShare::Audit &b);
  uint8_t abandonWrite(ClientSession &c, uint64_t round);
  void settleWrite(uint32_t client, bool accepted);
  std::optional<bool> readRound(ClientSession &c, uint64_t round);
  bool sendRead(ClientSession &c, uint64_t round, const common::Bytes &table);
  void confirmRead(uint64_t round);
  bool sendTo(ClientSession &c, const common::Bytes &bytes);
  bool sendFrameTo(ClientSession &c, const uint8_t *payload, size_t n);
  bool receiveFrom(ClientSession &c, size_t length, common::Bytes &payload, const char *what);
  void drop(ClientSession &c, const std::string &reason);
  void say(const std::string &line);

  // The rounds' schedule, between the session's thread and the clients'
  // fibers (leader_schedule.cpp).
  bool goesOn() const { return o_.rounds == static_cast<int>(common::kRoundsGoOn); }
  bool startRound(uint64_t round);
  bool awaitClients(std::unique_lock<std::mutex> &lock);
  size_t present() const;
  static bool isPresent(const std::unique_ptr<ClientSession> &c);
  std::vector<std::unique_ptr<ClientSession>> finishedClients();
  bool awaitWrites(uint64_t round);
  std::optional<Clock::time_point> writesEnd() const;
  std::optional<Clock::time_point> graceEnd() const;
  void cutOff(uint64_t round, const char *why);
  void leaveOut(uint64_t round, std::unique_lock<std::mutex> &lock);
  void awaitReads(uint64_t round);
  static bool isLeftOut(const ClientSession &c, uint64_t round);
  bool missedItsRead(const ClientSession &c);
  bool concludeRound(uint64_t round);
  void publish(uint64_t round, Table table);
  void endSession();
  void startServing(ClientSession &c);
  std::optional<uint64_t> awaitRound(ClientSession &c, std::optional<uint64_t> served);
  bool beginStep(ClientSession &c, uint64_t round, bool write);
  void endStep(ClientSession &c, bool leaves = false);
  void doneWriting(ClientSession &c, uint64_t round);
  Table awaitRead(ClientSession &c, uint64_t round);
  Table combinedTable(uint64_t round);
  std::shared_ptr<common::Bytes> countedTable(common::Bytes bytes);
  void fail(std::exception_ptr error);

  const LeaderSettings o_;
  FollowerLink &follower_;  // the caller's, which outlives the Leader
  std::vector<common::Bytes> streams_;
  Report report_;
  SeedSource seeds_;
  std::unique_ptr<TableShare> ownedShare_;
  TableShare &share_;
  LeaderMetrics ownMetrics_;
  LeaderMetrics &metrics_;
  size_t wrappedSecretBytes_ = 0;

  mutable std::mutex mutex_;
  std::mutex confirming_;              // held while a READ is confirmed
  std::optional<uint64_t> confirmed_;  // the last round whose READ a client confirmed
  std::condition_variable changed_;  // for the session's thread
  LoopCondition roundChanged_;       // for the clients' fibers: a round starts, its READ goes out, or the end
  std::atomic<int> tablesHeld_{0};  // before the clients, whose tables it counts
  std::vector<std::unique_ptr<ClientSession>> clients_;
  std::set<ClientSession *> admitting_;
  bool admissionClosed_ = false;
  uint32_t nextId_ = 1;
  uint64_t round_ = 0;             // the round under way (or the last one)
  bool windowClosed_ = false;      // its write window has ended
  Clock::time_point windowStart_;
  bool writerDone_ = false;        // a client present for it is done writing
  Clock::time_point lastStep_;     // when a client's step last ended
  bool readerDone_ = false;        // a client has taken the concluded round's READ
  std::optional<uint64_t> concluded_;  // the last round that ended
  bool ended_ = false;             // no more rounds: every client gets DONE
  bool stopping_ = false;          // stop() was called
  Clock::time_point stopDeadline_;
  std::exception_ptr failure_;     // the follower's failure

  // Verdicts waiting to be settled on the leader's share, in one pass each
  // time (the follower settles each on its verdict request).
  std::mutex settling_;
  std::condition_variable settled_;
  std::vector<std::pair<uint32_t, bool>> verdicts_;
  uint64_t verdictsIn_ = 0, verdictsSettled_ = 0;
  bool applying_ = false;
  bool settleFailed_ = false;
  std::mutex reporting_;
  RoundLoops loops_;  // last: its fibers use the others until they end
};

}  // namespace posting::server

#endif
