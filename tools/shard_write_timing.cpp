// Times one server's part of a write on a sharded share: run under mpirun
// (mpirun -n R shard_write_timing ROWS [WRITES] [THREADS] [AT_ONCE]); rank
// 0 takes AT_ONCE genuine keys of ROWS rows of 256 bytes (default 1), audits
// them as that many writers at once do (batches of pending writes) and
// applies them in one pass, WRITES times (default 5), and prints the median
// and the fastest time per write in milliseconds, then the same of the READ
// table's preparation as the leader makes it (every rank's rows XORed into
// a table of the other server's, the rows in use counted, the rows
// cleared); the other ranks hold their rows. Threads per rank: THREADS
// (default 1).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "posting/common/client_error.h"
#include "posting/common/protocol.h"
#include "posting/server/sharded_job.h"

using namespace posting;
using namespace posting::tools;

namespace {

constexpr size_t kDataLen = 256;

void report(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A genuine write of the table's shape: the key and the server's proof.
struct Write {
  common::Bytes key, proof;
  bool proved = false;
};

Write makeWrite(int rows, const common::Bytes &seed) {
  const common::Bytes data(kDataLen, 0x42);
  int keyLen = 0;
  uint8_t *a = nullptr, *b = nullptr;
  prepQuery(rows, data.data(), static_cast<int>(kDataLen), &keyLen, &a, &b);
  Write w{common::Bytes(a, a + keyLen), common::Bytes(common::kServerProofBytes)};
  common::Bytes proofB(DPF_PROOF_SHARE_BYTES);
  prepAudit(seed.data(), w.proof.data(), proofB.data(), a, b);
  w.proved = prepRowTag(seed.data(), w.proof.data() + DPF_PROOF_SHARE_BYTES, a, b) == 1;
  std::free(a);
  std::free(b);
  return w;
}

// Milliseconds per write of atOnce writes, taken, audited by as many
// writers at once and applied together.
double timeWrites(server::TableShare &share, int rows, int atOnce) {
  const common::Bytes seed(common::kSeedBytes, 0x17);
  std::vector<Write> writes;
  for (int i = 0; i < atOnce; ++i) writes.push_back(makeWrite(rows, seed));
  std::vector<char> audited(writes.size());
  server::TableShare::Verdicts verdicts;
  const auto start = std::chrono::steady_clock::now();
  bool taken = true;
  for (uint32_t w = 0; w < writes.size(); ++w)
    taken = share.takeKey(w, writes[w].key.data(), writes[w].key.size()) && taken;
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < writes.size(); ++w)
    writers.emplace_back([&, w] {
      server::TableShare::Audit audit;
      audited[w] = share.audit(w, seed.data(), seed.data(), writes[w].proof.data(), writes[w].proof.size(), audit);
    });
  for (auto &writer : writers) writer.join();
  for (uint32_t w = 0; w < writes.size(); ++w) verdicts.push_back({w, true});
  share.settle(verdicts);
  const auto end = std::chrono::steady_clock::now();
  for (size_t w = 0; w < writes.size(); ++w)
    if (!writes[w].proved || !taken || !audited[w]) report("a write was not audited");
  return std::chrono::duration<double, std::milli>(end - start).count() / atOnce;
}

double timeRead(server::TableShare &share, std::vector<uint8_t> &other, int threads) {
  const auto start = std::chrono::steady_clock::now();
  const size_t rowsInUse = share.combineInto(other, kDataLen, threads);
  const auto end = std::chrono::steady_clock::now();
  if (rowsInUse > other.size() / kDataLen) report("more rows in use than rows");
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
  int atOnce = 1;
};

TimingOptions parseTimingOptions(int argc, char **argv) {
  TimingOptions o;
  CLI::App app("Times one server's part of a write (take the key, audit, apply) and the READ table's preparation "
               "on a sharded share of ROWS rows of " +
                   std::to_string(kDataLen) + " bytes; run it under mpirun -n R.",
               "shard_write_timing");
  options::configure(app);
  app.add_option("ROWS", o.rows, "rows of the table")->required()->check(options::inRange(1, common::kMaxRows));
  app.add_option("WRITES", o.writes, "writes timed after the first")->check(options::atLeast(1));
  app.add_option("THREADS", o.threads, "threads per rank")->check(options::atLeast(1));
  app.add_option("AT_ONCE", o.atOnce, "writes pending at once, audited in batches and applied together")
      ->check(options::atLeast(1));
  options::parseOrExit(app, argc, argv);
  try {
    common::checkTable(o.rows, static_cast<int64_t>(kDataLen));
  } catch (const common::ClientError &refusal) {
    options::refuse(app, std::string("ROWS: ") + refusal.what());
  }
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  const TimingOptions o = parseTimingOptions(argc, argv);
  server::ShardedJob job;
  if (!job.serves()) {
    job.holdRows(o.threads, report);
    return 0;
  }
  initializeCipher();
  std::vector<double> writeTimes, readTimes;
  {
    const auto share = job.share(o.rows, kDataLen, o.threads);
    timeWrites(*share, o.rows, 1);  // the first touch of the rows
    for (int i = 0; i < o.writes; ++i) writeTimes.push_back(timeWrites(*share, o.rows, o.atOnce));
    std::vector<uint8_t> other(static_cast<size_t>(o.rows) * kDataLen, 0x5a);
    for (int i = 0; i < o.writes; ++i) readTimes.push_back(timeRead(*share, other, o.threads));
  }
  std::printf("rows %d ranks %d threads %d at once %d: %s per write; READ %s\n", o.rows, job.ranks(), o.threads,
              o.atOnce, medianAndFastest(writeTimes).c_str(), medianAndFastest(readTimes).c_str());
  return 0;
}
