// The connections in a step that an end cuts off (a TLS handshake, a link
// being served): each is held while the step runs; close() cancels those
// held and refuses to hold any later one. Safe from several threads.
#ifndef SERVER_CUT_OFF_SET_H
#define SERVER_CUT_OFF_SET_H

#include <mutex>
#include <set>

#include "peer_connection.h"

namespace posting::server {

class CutOffSet {
 public:
  // Holds connection; false, holding nothing, once closed.
  bool hold(PeerConnection *connection) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) held_.insert(connection);
    return !closed_;
  }
  void release(PeerConnection *connection) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(connection);
  }
  void close() {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (PeerConnection *connection : held_) connection->cancel();
  }

 private:
  std::mutex mutex_;
  std::set<PeerConnection *> held_;
  bool closed_ = false;
};

}  // namespace posting::server

#endif
