/*
 * Returns at once without reporting, so the calling rank goes on.
 */
#include "shard_fault.h"

namespace posting::server {

void beforeRankApplies(int, int, const std::function<void(const std::string &)> &) {}

}  // namespace posting::server
