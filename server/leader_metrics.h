// What the leader counts for its operator (GET /metrics on the board's
// port): rounds, writes and why they were rejected, clients, how long
// verdicts and rounds take, the follower link and the bytes sent to
// clients. Updated by the leader's threads, read by the HTTP server's.
#ifndef SERVER_LEADER_METRICS_H
#define SERVER_LEADER_METRICS_H

#include <array>
#include <string>

#include "metrics.h"

namespace posting::server {

// Why a write was rejected: key A or proof share A unusable, key B or proof
// share B unusable (the follower's part), one of the three checks failed, or
// the client went away during the write.
enum class Rejection { kLeaderPart, kFollowerPart, kProof, kCorrectionWords, kRowTags, kClientGone, kCount };

struct LeaderMetrics {
  Counter roundsPublished;   // rounds whose READ table was made
  Counter roundsWithoutRead; // rounds that ended with too few writers
  Counter writesAccepted;
  std::array<Counter, static_cast<size_t>(Rejection::kCount)> writesRejected;
  Counter clientConnections;  // connections handed to admission
  Counter clientsAdmitted;    // of them, handshakes completed
  Gauge clientsPresent;       // at the last round's start
  Histogram verdictSeconds;   // from a write's proof shares to its verdict
  // Of that: the leader's part of the check (the audit batch under way
  // waited for), the follower's answer to the verdict request (its audit's
  // end, its record, the link both ways) and the leader's settling (its
  // record, the write taken for its table).
  Histogram auditSeconds;
  Histogram followerSeconds;
  Histogram settleSeconds;
  Histogram roundSeconds;     // from a round's start to its READ (or end)
  Gauge followerLinked;       // 1 while the link to the follower is open
  Counter bytesSent;          // to clients

  void reject(Rejection why) { writesRejected[static_cast<size_t>(why)].add(); }
  // Every metric in the exposition format.
  std::string text() const;
};

}  // namespace posting::server

#endif
