// A sharded server's fault for tests: with DPF_SHARD_FAULT=exit-on-accept in
// its environment the job's last rank ends at once, with status 3 and a
// line, when a write is to be applied (before applying it).
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "posting/server/shard_fault.h"

namespace posting::server {

void beforeRankApplies(int rank, int ranks, const std::function<void(const std::string &)> &report) {
  const char *fault = std::getenv("DPF_SHARD_FAULT");
  if (!fault || std::string(fault) != "exit-on-accept" || rank != ranks - 1) return;
  report("rank " + std::to_string(rank) + " of " + std::to_string(ranks) +
         ": ending before it applies a write, as asked");
  _exit(3);
}

}  // namespace posting::server
