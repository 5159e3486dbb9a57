/*
 * Turns what the clients recorded into lines of text. roundLines walks each client's rounds in
 * order, folds them with addRound into one RoundTotals per round number and has lineOf print each;
 * clientsLine makes its own pass over the same runs. Nothing here locks, so the clients must have
 * finished before either is called.
 */
#include "load_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace posting::tools {

namespace {

double seconds(LoadClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double> &sorted, double p) {
  // The rank counts from 1: of 10 values, p50 takes the 5th and p99, at 9.9 rounded up, the 10th.
  // The values must be sorted and not empty, which spread sees to; the max with 1 keeps a rank of
  // 0 from reaching before the first.
  const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
  return sorted[std::max<size_t>(rank, 1) - 1];
}

std::string milliseconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", s * 1000);
  return text;
}

// " p50 . p90 . max ." of the percentiles asked for (100: max), in
// milliseconds; " -" for no values.
std::string spread(std::vector<double> values, const std::vector<double> &percentiles) {
  // Returns before percentile, which would read past the end of an empty vector. The values are
  // taken by copy, so sorting them leaves the caller's totals as they were.
  if (values.empty()) return " -";
  std::sort(values.begin(), values.end());
  std::string text;
  for (double p : percentiles)
    text += (p == 100 ? " max " : " p" + std::to_string(static_cast<int>(p)) + " ") +
            milliseconds(percentile(values, p));
  return text;
}

// Everything of one round, over every client.
struct RoundTotals {
  int accepted = 0, rejected = 0, leftOut = 0;
  size_t rowsBack = 0, rowsAccepted = 0;
  std::vector<double> verdicts, readAfterVerdict, nextAfterRead;
  // They start at the opposite extremes, so that the first real time replaces them. Left
  // unchanged, they tell lineOf that there was no write or no table to time.
  LoadClock::time_point first = LoadClock::time_point::max(), last = LoadClock::time_point::min();
};

void addRound(RoundTotals &totals, const RoundSeen &seen, const RoundSeen *previous, bool wellBehaved) {
  totals.accepted += seen.accepted;
  totals.rejected += seen.rejected;
  totals.leftOut += seen.leftOut;
  // The writes of misbehaving clients are counted above, but their rows and times stop here, since
  // a deliberate stall would stretch the percentiles and the round's time.
  if (!wellBehaved) return;
  totals.rowsBack += seen.rowsBack;
  totals.rowsAccepted += seen.rowsAccepted;
  if (seen.wrote) totals.first = std::min(totals.first, seen.writeBegun);
  if (seen.read) totals.last = std::max(totals.last, seen.tableTaken);
  totals.verdicts.insert(totals.verdicts.end(), seen.verdictSeconds.begin(), seen.verdictSeconds.end());
  // Without a verdict, verdictCame is still the clock's zero point and the difference would mean
  // nothing.
  if (seen.read && !seen.verdictSeconds.empty())
    totals.readAfterVerdict.push_back(seconds(seen.tableTaken - seen.verdictCame));
  if (seen.wrote && previous && previous->read) totals.nextAfterRead.push_back(seconds(seen.writeBegun - previous->tableTaken));
}

std::string lineOf(uint64_t round, const RoundTotals &t) {
  char time[32] = "-";
  // Both ends are needed, since subtracting from an untouched extreme gives no duration. A first
  // write at 3.00 s and a last table at 5.25 s print 2.25.
  if (t.first != LoadClock::time_point::max() && t.last != LoadClock::time_point::min())
    std::snprintf(time, sizeof time, "%.2f", seconds(t.last - t.first));
  return "round " + std::to_string(round) + ": accepted " + std::to_string(t.accepted) + ", rejected " +
         std::to_string(t.rejected) + ", left out " + std::to_string(t.leftOut) + "; rows back " +
         std::to_string(t.rowsBack) + " of " + std::to_string(t.rowsAccepted) + "; verdict ms" +
         spread(t.verdicts, {50, 90, 99, 100}) + "; READ after verdict ms" + spread(t.readAfterVerdict, {50, 100}) +
         "; next round after READ ms" + spread(t.nextAfterRead, {50, 100}) + "; round " + time + " s";
}

}  // namespace

std::vector<std::string> roundLines(const std::vector<ClientRun> &runs) {
  std::map<uint64_t, RoundTotals> totals;
  for (const ClientRun &run : runs) {
    const RoundSeen *previous = nullptr;
    uint64_t previousRound = 0;
    for (const auto &[round, seen] : run.rounds) {
      // A gap breaks the chain: for a client with rounds 4, 5 and 7, round 5 is timed from the
      // table of 4, but 7 gets no previous, as its wait would span the round it missed.
      const bool follows = previous && previousRound + 1 == round;
      addRound(totals[round], seen, follows ? previous : nullptr, !run.misbehaves);
      previous = &seen;
      previousRound = round;
    }
  }
  std::vector<std::string> lines;
  for (const auto &[round, t] : totals) lines.push_back(lineOf(round, t));
  return lines;
}

std::string clientsLine(const std::vector<ClientRun> &runs, LoadClock::time_point start) {
  size_t connected = 0, failed = 0, misbehaving = 0;
  // Starting from start makes the time print as 0.0 when no client connected.
  LoadClock::time_point lastConnected = start;
  std::string firstFailure;
  for (const ClientRun &run : runs) {
    connected += run.connected ? 1 : 0;
    if (run.connected) lastConnected = std::max(lastConnected, run.connectedAt);
    misbehaving += run.misbehaves ? 1 : 0;
    if (run.failure.empty()) continue;
    ++failed;
    // This is the first failure in the order of runs, not in time. A misbehaving client's failure
    // is still counted above, but not quoted, because it may be what was asked for.
    if (firstFailure.empty() && !run.misbehaves) firstFailure = run.failure;
  }
  char within[32];
  std::snprintf(within, sizeof within, "%.1f", seconds(lastConnected - start));
  return "clients " + std::to_string(runs.size()) + ": connected " + std::to_string(connected) +
         ", ended with DONE " + std::to_string(runs.size() - failed) + ", ended before DONE " + std::to_string(failed) +
         " (misbehaving " + std::to_string(misbehaving) + "); connected within " + within + " s" +
         (firstFailure.empty() ? "" : "; first failure: " + firstFailure);
}

}  // namespace posting::tools
