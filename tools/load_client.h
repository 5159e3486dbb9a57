// One of posting_load's clients: the client's own rounds (client/rounds.h)
// over a TLS connection of its own, with keys of its own, in a context that
// all of them share; what it saw of each round, timed; and the ways it may
// be asked to misbehave.
#ifndef TOOLS_LOAD_CLIENT_H
#define TOOLS_LOAD_CLIENT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "posting/client/settings.h"
#include "posting/common/endpoint.h"
#include "posting/common/openssl_ptr.h"

namespace posting::tools {

using LoadClock = std::chrono::steady_clock;

// Where a client ends its connection, as one that goes away does: before
// it sends its first write's keys, or its proofs, or as its first READ
// begins.
enum class DropStep { None, Keys, Proofs, Read };

// How a chosen client misbehaves: it stalls before its first write's
// proofs go out, or before it takes its first READ's table, or it drops.
struct Misbehaviour {
  double stallWriteSeconds = 0;
  double stallReadSeconds = 0;
  DropStep drop = DropStep::None;
  bool any() const { return stallWriteSeconds > 0 || stallReadSeconds > 0 || drop != DropStep::None; }
};

// At most a number of clients at once in a step (0: no bound).
class AtOnce {
 public:
  explicit AtOnce(size_t most) : most_(most) {}
  void enter();
  void leave();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t most_;
  size_t inside_ = 0;
};

// The steps that clients take a few at a time: connecting (making a key
// pair, then the handshake), so that a handshake is not starved of the CPU
// by other clients' key pairs; and taking a READ's table, which a client
// holds whole while it reads and checks it.
struct LoadBounds {
  AtOnce connecting;
  AtOnce reading;
};

// What one client saw of one round.
struct RoundSeen {
  LoadClock::time_point writeBegun{}, verdictCame{}, readBegun{}, tableTaken{};
  bool wrote = false, read = false;
  int accepted = 0, rejected = 0, leftOut = 0;
  std::vector<double> verdictSeconds;  // from its proofs going out to its verdict, one per write
  size_t rowsBack = 0, rowsAccepted = 0;  // of its accepted writes, those that came back as written
};

// What one client saw of its session.
struct ClientRun {
  bool misbehaves = false;
  bool connected = false;
  LoadClock::time_point connectedAt{};
  std::map<uint64_t, RoundSeen> rounds;
  std::string failure;  // why it ended before DONE; empty when it did not
};

// What every client connects to, and with which settings.
struct LoadTarget {
  client::Settings settings;
  common::Endpoint leader;
  SSL_CTX *context = nullptr;  // client::verifyingContext
  std::string followerKeysFile;
  // A client's connection fails when a read or a write waits this long
  // (0: never): a leader gone without a word must not hold it for good.
  int idleSeconds = 0;
};

// Connects as client number (from 0), posts one line, then covers, through
// the leader's rounds until DONE, misbehaving as asked; fills run. Never
// throws: a failure ends up in run.failure.
void runLoadClient(const LoadTarget &target, int number, const Misbehaviour &misbehaviour, LoadBounds &bounds,
                   ClientRun &run);

}  // namespace posting::tools

#endif
