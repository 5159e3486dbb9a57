#include "sharded_job.h"

#include <mpi.h>

#include <stdexcept>

#include "shard_worker.h"
#include "sharded_share.h"

namespace posting::server {

bool shardingAvailable() { return true; }

struct ShardedJob::Mpi {
  Mpi() {
    int provided = 0;
    // On rank 0 the leader's client threads call the share, one at a time
    // (ShardedShare runs one call at a time); the library's pool threads
    // never call MPI.
    if (MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS ||
        provided < MPI_THREAD_SERIALIZED)
      throw std::runtime_error("cannot join the MPI job (with calls from one thread at a time)");
    channel = std::make_unique<ShardChannel>();
  }
  ~Mpi() {
    channel.reset();
    MPI_Finalize();
  }
  std::unique_ptr<ShardChannel> channel;
};

ShardedJob::ShardedJob() : mpi_(std::make_unique<Mpi>()) {}
ShardedJob::~ShardedJob() = default;

bool ShardedJob::serves() const { return mpi_->channel->rank() == 0; }
int ShardedJob::ranks() const { return mpi_->channel->ranks(); }

std::unique_ptr<TableShare> ShardedJob::share(int rows, size_t dataLen, int threads) {
  return std::make_unique<ShardedShare>(*mpi_->channel, rows, dataLen, threads);
}

void ShardedJob::holdRows(int threads, const std::function<void(const std::string &)> &report) {
  try {
    runShardWorker(*mpi_->channel, threads, report);
  } catch (const std::exception &) {
    MPI_Abort(MPI_COMM_WORLD, 2);
  }
}

}  // namespace posting::server
