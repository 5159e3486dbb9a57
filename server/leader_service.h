// Server A's side of the rounds, apart from its sockets: the leader's link
// to its follower, and the session it runs with its clients (handshake,
// WRITE, READ, DONE; PROTOCOL.md). It checks what each client sends before
// using it (frame lengths, the round, key A with checkDPFKey, proof share
// A) and drops a client that misbehaves, fails, or keeps it waiting longer
// than a step's deadline, and goes on with the others.
#ifndef TOOLS_LEADER_SERVICE_H
#define TOOLS_LEADER_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_source.h"
#include "protocol.h"
#include "server_share.h"
#include "tls_peer.h"

namespace devserver {

// The leader's side of the link: requests to the follower and its answers.
// A failure of the link, or an answer out of bounds, throws
// std::runtime_error: the deployment cannot go on without its follower.
class FollowerLink {
 public:
  FollowerLink(std::unique_ptr<PeerConnection> peer, size_t tableBytes);

  // The follower's first frame: its key stream (1 to kMaxKeyStreamFrame bytes).
  protocol::Bytes keyStream();
  // The digest of the session's topic list, once, before any secret.
  void topics(const protocol::TopicDigest &digest);
  void secret(uint32_t client, const protocol::Bytes &wrapped);
  void key(uint32_t client, uint64_t round, const protocol::Bytes &sealedKey);
  // Follower B's part of the check of the client's pending write, under the
  // fold seed; false when it has none.
  bool audit(uint32_t client, uint64_t round, const protocol::Bytes &foldSeed, const protocol::Bytes &sealedProof,
             ServerShare::Audit &out);
  // Tells the follower to apply or drop the client's pending write, and
  // returns once it has: a client is told its write was accepted only
  // after both servers applied it.
  void verdict(uint32_t client, bool accepted);
  // The follower's table; it starts the next round's afresh.
  protocol::Bytes table();
  // Closes the link, which ends the follower.
  void close() { peer_.reset(); }

 private:
  void send(const protocol::Bytes &payload);
  protocol::Bytes receive(size_t minLength, size_t maxLength, const char *what);

  std::unique_ptr<PeerConnection> peer_;
  client::BufferedByteReader in_;
  size_t tableBytes_;
};

// The points at which a test can make the leader drop a client, as if it
// had gone away there.
enum class DropStep {
  None,
  Phase,    // "phase": after sending its first WRITE or READ phase
  Secret,   // "secret": after its wrapped secret arrived
  Keys,     // "keys": after its keys arrived
  Seed,     // "seed": after sending the audit seed
  Proofs,   // "proofs": after its proof shares arrived
  Verdict,  // "verdict": after sending the verdict
  Read,     // "read": after sending a READ phase, before the table
};

// The step named by text, or None with ok false for an unknown name.
DropStep dropStepNamed(const std::string &text, bool &ok);

struct LeaderSettings {
  int rows = 0;
  size_t dataLen = 0;
  int threads = 1;
  int rounds = 0;
  int writes = 0;               // WRITE phases per round
  std::string topics;           // the topic list, sent as is
  int clientSeconds = 0;        // a client's deadline for each step (0: none)
  int handshakeSeconds = 0;     // a client's deadline for the handshake (0: none)
  int minWriters = 2;           // clients whose writes a round needs for its READ
  uint32_t dropClient = 0;      // the client (from 1) that dropStep applies to
  DropStep dropStep = DropStep::None;
};

class Leader {
 public:
  // Draws a write's 16-byte audit seed.
  using SeedSource = std::function<void(uint8_t *seed)>;
  // Reports one event, one line each.
  using Report = std::function<void(const std::string &)>;

  // keyStreams: server A's and server B's, sent to every client. seeds
  // defaults to the secure random source, share to a ServerShare of the
  // settings' rows, data length and threads. Throws std::runtime_error when
  // server B's key stream cannot be read.
  Leader(const LeaderSettings &settings, FollowerLink &follower, std::vector<protocol::Bytes> keyStreams,
         Report report, SeedSource seeds = {}, std::unique_ptr<TableShare> share = nullptr);

  // Runs the handshake with a newly connected client (numbered from 1 in
  // the order given) within its deadline; false, with the client dropped,
  // when it fails.
  bool admit(std::unique_ptr<PeerConnection> connection);
  // The clients admitted and not dropped.
  size_t clientCount() const;

  // Runs the rounds with the admitted clients, then sends DONE.
  void runSession();

 private:
  struct ClientSession {
    uint32_t id = 0;
    std::unique_ptr<PeerConnection> conn;
    std::unique_ptr<client::BufferedByteReader> in;
    bool secretsRelayed = false;
    bool wroteThisRound = false;  // a write of it was accepted this round
  };

  bool handshake(ClientSession &c);
  bool enterPhase(ClientSession &c, uint32_t phase);
  void runWrite(ClientSession &c, uint64_t round, int write);
  bool auditWrite(ClientSession &c, uint64_t round, const uint8_t *keyA, protocol::Bytes sealedKeyB);
  bool writeChecks(ClientSession &c, uint64_t round, const ServerShare::Audit &a, const ServerShare::Audit &b);
  bool abandonWrite(ClientSession &c);
  void readRound(uint64_t round);
  bool sendTo(ClientSession &c, const protocol::Bytes &bytes);
  bool sendFrameTo(ClientSession &c, const uint8_t *payload, size_t n);
  bool receiveFrom(ClientSession &c, size_t length, protocol::Bytes &payload, const char *what);
  // True, with the client dropped, when the test's fault asks for it here.
  bool dropsAt(ClientSession &c, DropStep step);
  void drop(ClientSession &c, const std::string &reason);

  const LeaderSettings &o_;
  FollowerLink &follower_;
  std::vector<protocol::Bytes> streams_;
  Report report_;
  SeedSource seeds_;
  std::unique_ptr<TableShare> ownedShare_;
  TableShare &share_;
  size_t wrappedSecretBytes_ = 0;
  std::vector<ClientSession> clients_;
  uint32_t nextId_ = 1;
};

}  // namespace devserver

#endif
