// dev_leader's command line: its certificate, and the knobs for the ways a
// leader's handshake can differ or fail.
#ifndef TOOLS_DEV_LEADER_OPTIONS_H
#define TOOLS_DEV_LEADER_OPTIONS_H

#include <cstdint>
#include <string>

#include "posting/common/protocol.h"
#include "posting/common/rsa_key.h"

namespace posting::tools {

struct DevLeaderOptions {
  std::string certFile, keyFile, topics = "[\"news\",\"sport\"]", layout = "standard", closeAfter, clientKeyOut,
                                 fingerprintsOut;
  int port = 0;
  int servers = 2;  // the leader and one follower, as a client run with followerAmount 1 reads
  int keyBits = common::kRsaModulusBits;
  uint32_t phase = common::kDonePhase;
  uint64_t rows = 1000, dataLen = 256;  // the session's parameters after a first WRITE or READ
  bool batch = false, dribble = false, once = false;
};

// The options of argv; ends the program after --help (status 0) and on a
// refused or missing value (status 2, one line naming the option).
DevLeaderOptions parseDevLeaderOptions(int argc, char **argv);

}  // namespace posting::tools

#endif
