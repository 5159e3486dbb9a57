// The loop of every rank but 0 of a sharded server (sharded_share.h): it
// holds the rows of its range and carries out rank 0's orders until rank 0
// ends the job.
#ifndef TOOLS_SHARD_WORKER_H
#define TOOLS_SHARD_WORKER_H

#include <functional>
#include <string>

#include "shard_channel.h"

namespace posting::server {

// Serves rank 0's orders, evaluating keys on up to threads threads, until
// it orders the end; reports a failure in one line (which names the rank)
// and throws it on. Sets DPF_PRG_KEY as rank 0 has it, before its rows
// make their PRG context.
// Before it applies a write it calls beforeRankApplies (shard_fault.h).
void runShardWorker(ShardChannel &channel, int threads, const std::function<void(const std::string &)> &report);

}  // namespace posting::server

#endif
