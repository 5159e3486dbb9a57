#include "shard_fault.h"

namespace devserver {

void beforeRankApplies(int, int, const std::function<void(const std::string &)> &) {}

}  // namespace devserver
