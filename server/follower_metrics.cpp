/*
 * Renders the follower's counts as one metrics text, reading each value in turn without a lock, so
 * a scrape during updates can mix earlier and later counts.
 */
#include "follower_metrics.h"

namespace posting::server {

std::string FollowerMetrics::text() const {
  MetricsText m;
  m.gauge("posting_follower_leader_linked", "1 while a leader's session is open, else 0.", leaderLinked.value());
  m.counter("posting_follower_sessions_opened_total", "Leader sessions opened.", sessionsOpened.value());
  m.counter("posting_follower_sessions_refused_total", "Leader sessions refused for other parameters.",
            sessionsRefused.value());
  m.counter("posting_follower_requests_total", "Requests from the leader.", requests.value());
  m.counter("posting_follower_writes_applied_total", "Writes applied on an accepting verdict.",
            writesApplied.value());
  // Counts rejecting verdicts as they are settled; a pending write dropped because its client
  // left, sent a new key or lost the session adds nothing here.
  m.counter("posting_follower_writes_dropped_total", "Writes dropped on a rejecting verdict.", writesDropped.value());
  // A round's table that goes out again counts again, so this can exceed the number of rounds.
  m.counter("posting_follower_tables_handed_out_total", "Tables B handed out.", tablesHandedOut.value());
  m.counter("posting_follower_tables_refused_total", "Table requests refused.", tablesRefused.value());
  m.counter("posting_follower_bytes_answered_total", "Bytes of answers sent to the leader.", bytesAnswered.value());
  return m.text();
}

}  // namespace posting::server
