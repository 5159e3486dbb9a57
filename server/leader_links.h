// The follower's side of its links to leaders, apart from their sockets: it
// serves one leader at a time, and only one that opens its session (the
// link's first request) within the handshake deadline; while it serves one,
// every other is refused with a line and its connection closed. A link
// that ends, however, ends its session: the next leader's starts cleanly
// (FollowerService::endSession).
#ifndef SERVER_LEADER_LINKS_H
#define SERVER_LEADER_LINKS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cut_off_set.h"
#include "follower_service.h"
#include "peer_connection.h"
#include "posting/common/protocol.h"

namespace posting::server {

// Threads: serve from a thread per connection, close and report from any.
class LeaderLinks {
 public:
  using Report = std::function<void(const std::string &)>;
  // Called with each request of a served link before the follower handles
  // it (a test seam).
  using RequestSeam = std::function<void(const common::Bytes &request)>;

  // Links for follower, whose share holds rows of dataLen bytes; follower
  // is the caller's and must outlive the links. report is called from the
  // links' threads, one line each, never at once.
  LeaderLinks(FollowerService &follower, size_t dataLen, int handshakeSeconds, Report report, RequestSeam seam = {});

  // Serves the leader on connection (authenticated already) until its link
  // ends, or refuses it; returns once it is done with the connection. Called
  // from a thread per connection.
  void serve(std::unique_ptr<PeerConnection> connection);

  // Cuts off every connection held (the served link among them) and
  // refuses every later one. May be called from any thread.
  void close();

  // Reports a line of the caller's, in turn with the links' own.
  void report(const std::string &line);

 private:
  void release(PeerConnection *connection);
  bool claim(PeerConnection *connection);
  void serveSession(PeerConnection &connection, common::BufferedByteReader &in, const common::Bytes &opening);
  bool readRequests(PeerConnection &connection, common::BufferedByteReader &in, std::vector<common::Bytes> &requests);
  static bool frameArrived(const common::BufferedByteReader &in);
  void refuse(PeerConnection &connection, const std::string &why);
  void send(PeerConnection &connection, const common::Bytes &payload);
  void sendAll(PeerConnection &connection, const std::vector<common::Bytes> &payloads);

  FollowerService &follower_;
  size_t dataLen_;
  int handshakeSeconds_;
  Report report_;
  RequestSeam seam_;
  CutOffSet held_;
  std::mutex mutex_;
  PeerConnection *served_ = nullptr;
  std::mutex reporting_;
};

}  // namespace posting::server

#endif
