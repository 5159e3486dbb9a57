// Times one server's part of a write on a sharded share: run under mpirun
// (mpirun -n R shard_write_timing ROWS [WRITES] [THREADS]); rank 0 takes a
// genuine key of ROWS rows of 256 bytes, audits it and applies it, WRITES
// times (default 5), and prints the median and the fastest time per write
// in milliseconds, then the same of the READ table's preparation as the
// leader makes it (every rank's rows XORed into a table of the other
// server's, the rows in use counted, the rows cleared); the other ranks
// hold their rows. Threads per rank: THREADS (default 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"
#include "protocol.h"
#include "sharded_job.h"
#include "table_combiner.h"

namespace {

constexpr size_t kDataLen = 256;

void report(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

double timeWrite(devserver::TableShare &share, int rows) {
  const protocol::Bytes data(kDataLen, 0x42), seed(protocol::kSeedBytes, 0x17);
  int keyLen = 0;
  uint8_t *a = nullptr, *b = nullptr;
  prepQuery(rows, data.data(), static_cast<int>(kDataLen), &keyLen, &a, &b);
  protocol::Bytes proof(protocol::kServerProofBytes), proofB(DPF_PROOF_SHARE_BYTES);
  prepAudit(seed.data(), proof.data(), proofB.data(), a, b);
  const bool proved = prepRowTag(seed.data(), proof.data() + DPF_PROOF_SHARE_BYTES, a, b) == 1;
  devserver::TableShare::Audit audit;
  const auto start = std::chrono::steady_clock::now();
  const bool taken = share.takeKey(1, a, static_cast<size_t>(keyLen));
  const bool audited = share.audit(1, seed.data(), seed.data(), proof.data(), proof.size(), audit);
  share.settle(1, true);
  const auto end = std::chrono::steady_clock::now();
  std::free(a);
  std::free(b);
  if (!proved || !taken || !audited) report("the write was not audited");
  return std::chrono::duration<double, std::milli>(end - start).count();
}

double timeRead(devserver::TableShare &share, std::vector<uint8_t> &other, int threads) {
  const auto start = std::chrono::steady_clock::now();
  devserver::TableCombiner combiner(other, kDataLen, threads);
  share.readTable([&](size_t offset, const uint8_t *part, size_t n) { combiner.xorPart(offset, part, n); });
  share.clearTable();
  const auto end = std::chrono::steady_clock::now();
  if (combiner.rowsInUse() > other.size() / kDataLen) report("more rows in use than rows");
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The median and the fastest of times, sorted in place.
std::string medianAndFastest(std::vector<double> &times) {
  std::sort(times.begin(), times.end());
  char text[80];
  std::snprintf(text, sizeof text, "median %.1f ms, fastest %.1f ms", times[times.size() / 2], times.front());
  return text;
}

struct TimingOptions {
  int rows = 0;
  int writes = 5;
  int threads = 1;
};

TimingOptions parseTimingOptions(int argc, char **argv) {
  TimingOptions o;
  CLI::App app("Times one server's part of a write (take the key, audit, apply) and the READ table's preparation "
               "on a sharded share of ROWS rows of " +
                   std::to_string(kDataLen) + " bytes; run it under mpirun -n R.",
               "shard_write_timing");
  options::configure(app);
  app.add_option("ROWS", o.rows, "rows of the table")->required()->check(options::inRange(1, protocol::kMaxRows));
  app.add_option("WRITES", o.writes, "writes timed after the first")->check(options::atLeast(1));
  app.add_option("THREADS", o.threads, "threads per rank")->check(options::atLeast(1));
  options::parseOrExit(app, argc, argv);
  const std::string problem = protocol::tableProblem(o.rows, static_cast<int64_t>(kDataLen));
  if (!problem.empty()) options::refuse(app, "ROWS: " + problem);
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  const TimingOptions o = parseTimingOptions(argc, argv);
  devserver::ShardedJob job;
  if (!job.serves()) {
    job.holdRows(o.threads, report);
    return 0;
  }
  initializeCipher();
  std::vector<double> writeTimes, readTimes;
  {
    const auto share = job.share(o.rows, kDataLen, o.threads);
    timeWrite(*share, o.rows);  // the first touch of the rows
    for (int i = 0; i < o.writes; ++i) writeTimes.push_back(timeWrite(*share, o.rows));
    std::vector<uint8_t> other(static_cast<size_t>(o.rows) * kDataLen, 0x5a);
    for (int i = 0; i < o.writes; ++i) readTimes.push_back(timeRead(*share, other, o.threads));
  }
  std::printf("rows %d ranks %d threads %d: %s per write; READ %s\n", o.rows, job.ranks(), o.threads,
              medianAndFastest(writeTimes).c_str(), medianAndFastest(readTimes).c_str());
  return 0;
}
