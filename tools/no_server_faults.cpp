// The servers as installed: no fault for tests (server_faults.h).
#include "server_faults.h"

using namespace posting;

namespace posting::tools::server_faults {

// Callers such as addDevelopmentOptions use these hooks without a build switch. Here they add no
// option, leave what they are handed unchanged and return empty values.
void addLeaderFaultOptions(CLI::App &) {}
std::vector<std::string> ownFollowerArguments() { return {}; }
server::ConnectionSeam clientConnections() { return {}; }
void keyStreamsForClients(std::vector<common::Bytes> &) {}
void hookReadTables(server::LeaderSettings &) {}
void addFollowerFaultOptions(CLI::App &) {}
server::LeaderLinks::RequestSeam followerRequests(const std::function<void(const std::string &)> &) { return {}; }

}  // namespace posting::tools::server_faults
