// posting_follower's command line: where the leader listens, the link's
// certificates, the table's shape and the test fault.
#ifndef TOOLS_POSTING_FOLLOWER_OPTIONS_H
#define TOOLS_POSTING_FOLLOWER_OPTIONS_H

#include <cstddef>
#include <string>

struct FollowerOptions {
  int leaderPort = 0;
  std::string certFile, keyFile, caFile;
  int rows = 0;
  size_t dataLen = 0;
  int threads = 1;
  int minWriters = 2;
  std::string fingerprintFile;
  int exitOn = 0;  // a LinkRequest type, 0: none
  bool sharded = false;
};

// The options of argv; ends the program after --help (status 0) and on a
// refused or missing value (status 2, one line naming the option).
FollowerOptions parseFollowerOptions(int argc, char **argv);

#endif
