// ShardedJob in a build without MPI: there is no job to join.
#include "sharded_job.h"

#include <stdexcept>

namespace posting::server {

struct ShardedJob::Mpi {};

bool shardingAvailable() { return false; }

ShardedJob::ShardedJob() { throw std::runtime_error("this build has no MPI: it cannot run sharded"); }
ShardedJob::~ShardedJob() = default;
bool ShardedJob::serves() const { return true; }
int ShardedJob::ranks() const { return 1; }
std::unique_ptr<TableShare> ShardedJob::share(int, size_t, int) { return nullptr; }
void ShardedJob::holdRows(int, const std::function<void(const std::string &)> &) {}

}  // namespace posting::server
