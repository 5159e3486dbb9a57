/*
 * Renders the leader's metrics as one text for its operator. Values are read from the counters,
 * gauges and histograms that the leader's threads update, are put one by one into a local
 * MetricsText, and leave as its string.
 */
#include "leader_metrics.h"

namespace posting::server {

namespace {

// The label of each Rejection, in its order.
constexpr const char *kRejectionLabels[] = {"reason=\"leader_part\"",           "reason=\"follower_part\"",
                                            "reason=\"sketch_proof\"",    "reason=\"correction_words\"",
                                            "reason=\"row_tags\"",        "reason=\"client_gone\""};
// Checks the number of labels only, not their order: a new Rejection needs its label at the same
// position.
static_assert(sizeof kRejectionLabels / sizeof *kRejectionLabels == static_cast<size_t>(Rejection::kCount));

}  // namespace

// Takes no lock across the metrics, so values in one text may be from slightly different moments.
std::string LeaderMetrics::text() const {
  MetricsText m;
  m.counter("posting_rounds_published_total", "Rounds whose READ table went out to clients.", roundsPublished.value());
  m.counter("posting_rounds_without_read_total", "Rounds that ended without a READ (too few writers).",
            roundsWithoutRead.value());
  m.counter("posting_writes_accepted_total", "Writes accepted and applied on both servers.", writesAccepted.value());
  MetricsText::Labelled rejected;
  // The index is the Rejection's value: reject(Rejection::kProof) adds to slot 2, shown as
  // sketch_proof.
  for (size_t i = 0; i < writesRejected.size(); ++i) rejected.emplace_back(kRejectionLabels[i], writesRejected[i].value());
  m.counters("posting_writes_rejected_total", "Writes rejected, by reason.", rejected);
  m.counter("posting_client_connections_total", "Client connections handed to admission.", clientConnections.value());
  m.counter("posting_clients_admitted_total", "Clients that completed the handshake.", clientsAdmitted.value());
  m.gauge("posting_clients_present", "Clients present at the start of the last round.", clientsPresent.value());
  m.histogram("posting_verdict_seconds", "Time from a write's proof shares to its verdict.", verdictSeconds);
  m.histogram("posting_audit_seconds", "Of a verdict's time, the leader's part of the check.", auditSeconds);
  // Leader::decideWrite also times writes abandoned or left out, so this histogram can hold more
  // observations than the verdict's.
  m.histogram("posting_follower_answer_seconds", "Of a verdict's time, the wait for the follower's answer.",
              followerSeconds);
  m.histogram("posting_settle_seconds", "Of a verdict's time, the leader's settling of the write.", settleSeconds);
  m.histogram("posting_round_seconds", "Time from a round's start to its READ or its end.", roundSeconds);
  m.gauge("posting_follower_linked", "1 while the link to the follower is open, else 0.", followerLinked.value());
  m.counter("posting_bytes_sent_total", "Bytes sent to clients.", bytesSent.value());
  return m.text();
}

}  // namespace posting::server
