// The servers' faults for tests (server_faults.h), as their test builds
// take them: posting_leader's --drop, --follower-exits-on,
// --substitute-follower-key and --exit-at-read, posting_follower's
// --exit-on.
#include "posting/tools/server_faults.h"

#include <unistd.h>

#include <memory>

#include "closing_connection.h"
#include "posting/common/rsa_key.h"
#include "posting/records/keystream.h"
#include "posting/server/server_link.h"
#include "posting/tools/options.h"

using namespace posting;

namespace posting::tools::server_faults {

namespace {

// What the options asked for; set while the main thread parses them.
uint32_t dropClient = 0;  // 0: none
server::CloseStep dropStep = server::CloseStep::Phase;
// Kept as text rather than as a number, because it is handed on to the follower as a command-line
// argument.
std::string followerExitsOn;
bool substituteFollowerKey = false;
bool exitAtRead = false;
int exitOn = 0;  // a LinkRequest type, 0: none

// "N:STEP" as --drop takes it: a client number from 1 and a step name.
bool splitDrop(const std::string &text, uint32_t &client, server::CloseStep &step) {
  // Splits at the first colon: "2:keys" gives client 2 and CloseStep::Keys. The step is written
  // before the number is looked at, so a failed call can leave step changed. Client 0 is refused
  // because dropClient uses 0 for no fault.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return server::closeStepNamed(text.substr(colon + 1), step) &&
         CLI::detail::lexical_cast(text.substr(0, colon), client) && client >= 1;
}

bool isDrop(const std::string &text) {
  // Parses into locals, so that checking the option's text does not itself set the fault.
  uint32_t client = 0;
  server::CloseStep step;
  return splitDrop(text, client, step);
}

CLI::Validator linkRequest() {
  // linkRequestNamed gives 0 for a name it does not know, which leaves 0 free to mean no fault in
  // exitOn.
  return tools::options::accepted("REQUEST", "a request: secret, key, proof, verdict, table or published",
                                  [](const std::string &name) { return server::linkRequestNamed(name) != 0; });
}

}  // namespace

void addLeaderFaultOptions(CLI::App &app) {
  // The callback can ignore what splitDrop returns, since the check below refuses malformed text
  // before the callback runs.
  app.add_option_function<std::string>(
         "--drop", [](const std::string &text) { splitDrop(text, dropClient, dropStep); },
         "fault for tests: drop client N (from 1) at STEP: phase, secret, keys, seed, proofs, verdict or read "
         "(closing_connection.h says where each falls); default: none")
      ->check(tools::options::accepted("N:STEP", "a client number from 1, a colon and a step", isDrop));
  // The option --follower must already have been added to app, or get_option throws.
  app.add_option("--follower-exits-on", followerExitsOn,
                 "fault for tests: the follower it starts ends when it receives a request of this kind: secret, "
                 "key, proof, verdict, table or published; default: none")
      ->check(linkRequest())
      ->excludes(app.get_option("--follower"));
  app.add_flag("--substitute-follower-key", substituteFollowerKey,
               "fault for tests: send clients a key of the leader's own in place of the follower's, as a leader "
               "would that means to open what clients seal for the follower");
  app.add_flag("--exit-at-read", exitAtRead,
               "fault for tests: end at once, with status 3, when the first READ table is made, before any client "
               "is sent it");
}

std::vector<std::string> ownFollowerArguments() {
  if (followerExitsOn.empty()) return {};
  return {"--exit-on", followerExitsOn};
}

server::ConnectionSeam clientConnections() {
  if (dropClient == 0) return {};
  // The lambda captures nothing and reads the variables above when a connection arrives. The
  // chosen client's connection is moved into the wrapper, which then owns it; any other is handed
  // back as it came.
  return [](uint32_t client, std::unique_ptr<server::PeerConnection> connection) {
    if (client != dropClient) return connection;
    return std::unique_ptr<server::PeerConnection>(
        std::make_unique<server::ClosingConnection>(std::move(connection), dropStep));
  };
}

void keyStreamsForClients(std::vector<common::Bytes> &keyStreams) {
  // at() throws if the list has no entry for the follower. The generated pair is a temporary that
  // lives until the end of the statement, so the pointer from get() is valid while the public half
  // is read.
  if (substituteFollowerKey)
    keyStreams.at(common::kServerB) =
        records::encodeKeyStream(common::publicKeyOf(common::generateRsaKeyPair().get()));
}

void hookReadTables(server::LeaderSettings &settings) {
  if (!exitAtRead) return;
  // _exit skips destructors, exit handlers and the flushing of stdio buffers, so the process stops
  // as abruptly as in a crash.
  settings.tableMade = [](uint64_t, std::shared_ptr<const common::Bytes>, size_t) { _exit(3); };
}

void addFollowerFaultOptions(CLI::App &app) {
  app.add_option_function<std::string>(
         "--exit-on", [](const std::string &name) { exitOn = server::linkRequestNamed(name); },
         "fault for tests: end at once, with status 3, when a request of this kind arrives (secret, key, proof, "
         "verdict, table or published), before handling it; default: none")
      ->check(linkRequest());
}

server::LeaderLinks::RequestSeam followerRequests(const std::function<void(const std::string &)> &report) {
  if (exitOn == 0) return {};
  // The seam holds its own copy of report, because it can be called after the caller's reference
  // is gone.
  return [report](const common::Bytes &request) {
    // The first byte of a request is its type, so the request must hold at least one byte.
    if (request[0] != exitOn) return;
    report("ending at a request of type " + std::to_string(exitOn) + ", as asked");
    _exit(3);
  };
}

}  // namespace posting::tools::server_faults
