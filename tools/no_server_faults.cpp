// The servers as installed: no fault for tests (server_faults.h).
#include "server_faults.h"

namespace server_faults {

void addLeaderFaultOptions(CLI::App &) {}
std::vector<std::string> ownFollowerArguments() { return {}; }
devserver::ConnectionSeam clientConnections() { return {}; }
void keyStreamsForClients(std::vector<protocol::Bytes> &) {}
void addFollowerFaultOptions(CLI::App &) {}
devserver::LeaderLinks::RequestSeam followerRequests(const std::function<void(const std::string &)> &) { return {}; }

}  // namespace server_faults
