// What the follower counts for its operator (posting_follower --metrics):
// its link to a leader, the leader's requests, the writes it applied or
// dropped and the tables it handed out. Updated by the link's thread, read
// by the HTTP server's.
#ifndef SERVER_FOLLOWER_METRICS_H
#define SERVER_FOLLOWER_METRICS_H

#include <cstdint>
#include <string>

#include "metrics.h"

namespace posting::server {

struct FollowerMetrics {
  Gauge leaderLinked;        // 1 while a leader's session is open
  Counter sessionsOpened;
  Counter sessionsRefused;   // other parameters than the follower's
  Counter requests;          // every request of the leader's, the opening included
  Counter writesApplied;
  Counter writesDropped;     // settled as rejected
  Counter tablesHandedOut;
  Counter tablesRefused;
  Counter bytesAnswered;     // answer payloads to the leader

  std::string text() const;
};

}  // namespace posting::server

#endif
