// A relay between one client and the leader that follows their messages in
// order and times the client's replies as the leader sees them: from the
// moment the leader's WRITE phase number (or audit seed) has been passed to
// the client to the moment the first bytes of the client's keys (or proof
// shares) arrive. It forwards every byte unchanged, one TLS record's bytes
// at a time, so the records keep their boundaries.
#ifndef TOOLS_REPLY_RELAY_H
#define TOOLS_REPLY_RELAY_H

#include <cstdint>
#include <functional>
#include <vector>

#include "posting/common/byte_source.h"

namespace posting::tools::timing {

// One end of the relay: what it reads from and sends to one peer.
struct RelayEnd {
  common::ByteSource &source;
  common::ByteSink &sink;
};

// The client's reply times of one write, in microseconds.
struct WriteTimes {
  int write = 0;        // from 1, in the order of the session
  double keys = 0;      // WRITE passed on -> the keys' first bytes arrive
  double proofs = 0;    // seed passed on -> the proof shares' first bytes arrive
};

// Relays one session, from the topic list to DONE, for a deployment of
// servers servers (the leader and its followers). Once the client's proof
// shares of a write have been passed on, and before the leader's verdict is
// read, beforeVerdict is called with the count of WRITEs so far. Returns the times of each write (the first write's keys
// follow the client's wrapped secrets, so its time includes wrapping them).
// Throws std::runtime_error (common::ClientError) when a peer ends, fails or
// sends what does not follow the protocol.
std::vector<WriteTimes> relaySession(RelayEnd clientEnd, RelayEnd leaderEnd, int servers,
                                     const std::function<void(int writes)> &beforeVerdict);

}  // namespace posting::tools::timing

#endif
