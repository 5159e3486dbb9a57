// The seam through which the test builds of the servers take the faults
// that tests use: a client's connection closed at a step, the follower the
// leader starts ending at a request, the follower's key substituted, the
// leader ending once its first READ table is made. The
// programs link no_server_faults.cpp, which adds no option and leaves
// everything as it is; only the test builds (tests/faults) link the faults.
// Threads: the options are added and read on the main thread, before the
// services start; the seams they return may run on any.
#ifndef TOOLS_SERVER_FAULTS_H
#define TOOLS_SERVER_FAULTS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "posting/common/protocol.h"
#include "posting/server/admission.h"
#include "posting/server/leader_links.h"
#include "posting/server/leader_service.h"

namespace posting::tools::server_faults {

// The leader's fault options, added to app before it parses.
void addLeaderFaultOptions(CLI::App &app);
// After parsing: the arguments that pass the faults asked for on to the
// follower the leader starts (none: it asks for none).
std::vector<std::string> ownFollowerArguments();
// What goes around each client's connection (empty: nothing).
posting::server::ConnectionSeam clientConnections();
// The key streams sent to clients, server 0's first, as the faults have them.
void keyStreamsForClients(std::vector<posting::common::Bytes> &keyStreams);
// Puts the faults asked for around the leader's hook on its READ tables
// (settings.tableMade).
void hookReadTables(posting::server::LeaderSettings &settings);

// The follower's fault options, added to app before it parses, and what it
// calls with each request of a served link (empty: nothing).
void addFollowerFaultOptions(CLI::App &app);
posting::server::LeaderLinks::RequestSeam followerRequests(const std::function<void(const std::string &)> &report);

}  // namespace posting::tools::server_faults

#endif
