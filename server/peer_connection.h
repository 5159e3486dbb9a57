// A connection to one peer as the servers use it: bytes both ways, a
// deadline that bounds how long the peer may keep the server waiting, and a
// way for another thread to cut it off. Test seams (faults, paced peers)
// wrap or implement this interface; the services see only it. One that
// waits does so through awaitSocket or a LoopCondition (round_loops.h,
// loop_condition.h): on the leader's round loops that suspends the
// client's fiber, not the loop.
#ifndef SERVER_PEER_CONNECTION_H
#define SERVER_PEER_CONNECTION_H

#include "posting/common/byte_source.h"

namespace posting::server {

class PeerConnection : public common::ByteSource, public common::ByteSink {
 public:
  // From now on, reads and writes fail once seconds have passed (0: never).
  virtual void armDeadline(int seconds) = 0;
  // Makes the read or write under way, and every later one, fail soon.
  // The only member function that may be called from another thread than
  // the one using the connection.
  virtual void cancel() = 0;
};

}  // namespace posting::server

#endif
