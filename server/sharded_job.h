// A server's process as one rank of an MPI job (started with mpirun): rank
// 0 serves clients and the other server with a ShardedShare; every other
// rank holds its rows until rank 0 ends the job. Only a build with MPI has
// it (shardingAvailable()); elsewhere making a ShardedJob throws.
#ifndef TOOLS_SHARDED_JOB_H
#define TOOLS_SHARDED_JOB_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "table_share.h"

namespace posting::server {

bool shardingAvailable();

class ShardedJob {
 public:
  // Joins the MPI job (MPI_Init). Throws std::runtime_error without MPI.
  ShardedJob();
  // Leaves it (MPI_Finalize), after the share is gone.
  ~ShardedJob();
  ShardedJob(const ShardedJob &) = delete;
  ShardedJob &operator=(const ShardedJob &) = delete;

  // Whether this is rank 0, the one that serves.
  bool serves() const;
  int ranks() const;

  // On rank 0: the share of rows x dataLen bytes split over the job's ranks.
  // It must be destroyed before this job.
  std::unique_ptr<TableShare> share(int rows, size_t dataLen, int threads);
  // On every other rank: holds its rows until rank 0 ends the job (see
  // shard_worker.h). A failure is reported in one line and ends the whole
  // job (MPI_Abort).
  void holdRows(int threads, const std::function<void(const std::string &)> &report);

 private:
  struct Mpi;
  std::unique_ptr<Mpi> mpi_;
};

}  // namespace posting::server

#endif
