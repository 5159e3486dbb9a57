// The seam through which a test build of a sharded server makes a rank end
// before it applies a write. The programs link posting_shard_no_fault, where
// no rank does; only test builds link one that can (tests/faults).
#ifndef SERVER_SHARD_FAULT_H
#define SERVER_SHARD_FAULT_H

#include <functional>
#include <string>

namespace posting::server {

// Called by rank of ranks (from 1) when a write is to be applied, before
// it applies it; may report a line and end the process.
void beforeRankApplies(int rank, int ranks, const std::function<void(const std::string &)> &report);

}  // namespace posting::server

#endif
