#include "leader_links.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "posting/common/frames.h"
#include "server_link.h"

namespace posting::server {

using common::Bytes;

LeaderLinks::LeaderLinks(FollowerService &follower, size_t dataLen, int handshakeSeconds, Report report,
                         RequestSeam seam)
    : follower_(follower),
      dataLen_(dataLen),
      handshakeSeconds_(handshakeSeconds),
      report_(std::move(report)),
      seam_(std::move(seam)) {}

void LeaderLinks::report(const std::string &line) {
  const std::lock_guard<std::mutex> lock(reporting_);
  report_(line);
}

void LeaderLinks::serve(std::unique_ptr<PeerConnection> connection) {
  if (!held_.hold(connection.get())) return;
  common::BufferedByteReader in(*connection);
  Bytes opening;
  size_t declared = 0;
  connection->armDeadline(handshakeSeconds_);
  const common::FrameStatus status =
      common::readFrame(in, kLinkHeaderBytes, std::max(maxLinkRequestBytes(dataLen_), kMaxLinkSessionBytes), opening,
                        declared);
  try {
    if (status != common::FrameStatus::Ok)
      report("a leader was refused: it did not open its session: " + connection->failure());
    else if (opening[0] != kLinkSession)
      refuse(*connection, "its first request does not open its session");
    else if (!claim(connection.get()))
      refuse(*connection, "this follower serves another leader");
    else
      serveSession(*connection, in, opening);
  } catch (const std::exception &error) {
    report(std::string("a leader's link failed: ") + error.what());
  }
  release(connection.get());
}

// The follower's session with the one leader served: the opening, then
// every request until the link ends.
void LeaderLinks::serveSession(PeerConnection &connection, common::BufferedByteReader &in, const Bytes &opening) {
  struct SessionEnd {
    FollowerService &follower;
    ~SessionEnd() { follower.endSession(); }
  } ending{follower_};
  send(connection, *follower_.handle(opening));
  if (!follower_.sessionOpen()) return;
  connection.armDeadline(0);
  report("a leader's session opened");
  std::vector<Bytes> requests;
  while (readRequests(connection, in, requests)) sendAll(connection, follower_.handleAll(requests));
}

// The next request, waited for, and those after it that have arrived
// whole already (at most as many as one pass over the table settles): the
// writes of the verdict requests among them are settled together, and
// their answers go out once they are. False when the link ends first.
bool LeaderLinks::readRequests(PeerConnection &connection, common::BufferedByteReader &in,
                               std::vector<Bytes> &requests) {
  requests.clear();
  do {
    Bytes request;
    size_t declared = 0;
    switch (common::readFrame(in, kLinkHeaderBytes, maxLinkRequestBytes(dataLen_), request, declared)) {
      case common::FrameStatus::Ended:
        report("the leader's link ended: " + connection.failure());
        return false;
      case common::FrameStatus::OutOfBounds:
        throw std::runtime_error("the leader sent a request of " + std::to_string(declared) + " bytes");
      case common::FrameStatus::Ok:
        if (seam_) seam_(request);
        requests.push_back(std::move(request));
    }
  } while (requests.size() < maxVerdictsPerRequest(dataLen_) && frameArrived(in));
  return true;
}

// Whether a whole frame waits in in's buffer.
bool LeaderLinks::frameArrived(const common::BufferedByteReader &in) {
  uint8_t header[common::kFrameHeaderBytes];
  if (in.buffered() < sizeof header) return false;
  in.peek(header, sizeof header);
  return in.buffered() - sizeof header >= common::loadBigEndian(header, sizeof header);
}

void LeaderLinks::refuse(PeerConnection &connection, const std::string &why) {
  report("a leader was refused: " + why);
  send(connection, linkRefusal(why));
}

// Table B goes out from the follower's one copy of it.
void LeaderLinks::send(PeerConnection &connection, const Bytes &payload) {
  common::writeFrame(connection, payload.data(), payload.size());
}

// The answers of a run: the short ones in one write, a table from its own
// copy.
void LeaderLinks::sendAll(PeerConnection &connection, const std::vector<Bytes> &payloads) {
  constexpr size_t kCopiedBytes = 4096;
  Bytes frames;
  for (const Bytes &payload : payloads) {
    if (payload.size() <= kCopiedBytes) {
      common::appendFrame(frames, payload.data(), payload.size());
      continue;
    }
    if (!frames.empty()) connection.writeAll(frames.data(), frames.size());
    frames.clear();
    send(connection, payload);
  }
  if (!frames.empty()) connection.writeAll(frames.data(), frames.size());
}

void LeaderLinks::close() { held_.close(); }

void LeaderLinks::release(PeerConnection *connection) {
  held_.release(connection);
  const std::lock_guard<std::mutex> lock(mutex_);
  if (served_ == connection) served_ = nullptr;
}

bool LeaderLinks::claim(PeerConnection *connection) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (served_) return false;
  served_ = connection;
  return true;
}

}  // namespace posting::server
