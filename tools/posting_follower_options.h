// posting_follower's command line: where it listens for its leader, its
// state folder, the link's certificates, the table's shape and the policy
// it holds every leader to, and the test fault.
#ifndef TOOLS_POSTING_FOLLOWER_OPTIONS_H
#define TOOLS_POSTING_FOLLOWER_OPTIONS_H

#include <cstddef>
#include <optional>
#include <string>

#include "posting/common/endpoint.h"
#include "posting/common/protocol.h"

namespace posting::tools {

struct FollowerOptions {
  bool fingerprint = false;  // print the key's fingerprint and end
  common::Endpoint listen;
  std::string stateDir;
  std::string certFile, keyFile, leaderCaFile;
  bool keysOnStdin = false;   // the development leader hands the link's keys over
  bool throwawayKey = false;  // an RSA key for this run only, in place of --state
  int rows = 0;
  size_t dataLen = 0;
  int threads = 1;
  int minWriters = 2;
  std::optional<common::TopicDigest> topicsDigest;  // none: any
  int handshakeSeconds = 5;
  bool sharded = false;
  std::optional<common::Endpoint> metrics;  // where GET /metrics is served (none: nowhere)
};

// The options of argv; ends the program after --help (status 0) and on a
// refused or missing value (status 2, one line naming the option).
FollowerOptions parseFollowerOptions(int argc, char **argv);

}  // namespace posting::tools

#endif
