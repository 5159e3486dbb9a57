// posting_leader's command line: the session's settings, where it listens
// for clients, the follower it links to (or none: it starts one of its own),
// the certificates of a real deployment (throw-away ones when none are
// given), how long admission may take. The faults that tests use are
// options of its test build only (server_faults.h).
#ifndef TOOLS_POSTING_LEADER_OPTIONS_H
#define TOOLS_POSTING_LEADER_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "posting/common/endpoint.h"
#include "posting/server/handshake_loop.h"
#include "posting/server/leader_service.h"

namespace posting::tools {

struct LeaderOptions {
  common::Endpoint listen{"127.0.0.1", "4441", true};
  int clients = 3;
  int minClients = 1;
  int admissionSeconds = 60;
  int rounds = 2;
  int writes = 1;
  int rows = 1000;
  size_t dataLen = 256;
  int threads = 4;
  std::string topics = "[\"news\",\"sport\",\"weather\"]";
  std::string dir;
  std::string stateDir;
  int clientSeconds = 60;
  int handshakeSeconds = 5;
  int handshakesInFlight = 4096;
  int writeSeconds = 60;
  int minWriters = 2;
  int stopSeconds = 10;
  int stragglerSeconds = 1;
  // What clients verify: the leader's certificate chain and its key (PEM).
  std::string certFile, keyFile;
  // The follower to link to (none: one of its own), the authorities that
  // its link certificate must verify against, and the leader's client
  // certificate and key on the link.
  std::optional<common::Endpoint> follower;
  std::string linkCaFile, linkCertFile, linkKeyFile;
  bool sharded = false;    // run as one rank of an MPI job
  int followerRanks = 0;   // start the follower as an MPI job of this many ranks (0: one process)
  std::optional<common::Endpoint> board;  // where the board is served (none: nowhere)
  std::optional<common::Endpoint> metrics;  // where GET /metrics is served apart (none: on the board's port)
  int keepRounds = 100;
  bool keepBoard = false;  // after the session, serve the board until SIGINT or SIGTERM

  bool clientCertificateGiven() const { return !certFile.empty(); }
  server::HandshakeLimits handshakeLimits() const {
    return {handshakeSeconds, static_cast<size_t>(handshakesInFlight)};
  }
  server::LeaderSettings leaderSettings() const {
    return {rows,         dataLen,    threads, rounds,     writes,           topics,     clientSeconds,
            handshakeSeconds, writeSeconds, minWriters, clients, minClients, admissionSeconds, stopSeconds,
            stragglerSeconds};
  }
};

// The options of argv; ends the program after --help (status 0) and on a
// refused value (status 2, one line naming the option).
LeaderOptions parseLeaderOptions(int argc, char **argv);

}  // namespace posting::tools

#endif
