// Connections without sockets, for tests and fuzz targets that run the
// servers' sides of the rounds in one process: a client whose bytes are
// given in advance, and a follower served in place.
#ifndef SERVER_IN_PROCESS_LINK_H
#define SERVER_IN_PROCESS_LINK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "follower_service.h"
#include "posting/common/frames.h"
#include "tls_peer.h"

namespace posting::server {

// A peer whose bytes are fixed in advance; what is sent to it is kept.
// Deadlines do not apply.
// Threads: one thread at a time.
class ScriptedPeer : public PeerConnection {
 public:
  explicit ScriptedPeer(common::Bytes script) : script_(std::move(script)) {}
  size_t readSome(uint8_t *out, size_t capacity) override {
    const size_t take = std::min(capacity, script_.size() - at_);
    std::copy_n(script_.begin() + static_cast<long>(at_), take, out);
    at_ += take;
    return take;
  }
  std::string failure() const override { return "the script ended"; }
  void writeAll(const uint8_t *data, size_t n) override { sent_.insert(sent_.end(), data, data + n); }
  void armDeadline(int) override {}
  void cancel() override {}
  const common::Bytes &sent() const { return sent_; }

 private:
  common::Bytes script_;
  size_t at_ = 0;
  common::Bytes sent_;
};

// The leader's end of a link to a follower served in this process: each
// request frame written is handled at once, and its answer frame waits to
// be read. Requests and reads may come from different threads. The
// follower is the caller's and must outlive the link.
class InProcessFollower : public PeerConnection {
 public:
  explicit InProcessFollower(FollowerService &follower) : follower_(follower) {}
  size_t readSome(uint8_t *out, size_t capacity) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    const size_t take = std::min(capacity, answers_.size() - at_);
    std::copy_n(answers_.begin() + static_cast<long>(at_), take, out);
    at_ += take;
    return take;
  }
  std::string failure() const override { return "the follower sent nothing more"; }
  void writeAll(const uint8_t *data, size_t n) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.insert(requests_.end(), data, data + n);
    for (;;) {
      if (requests_.size() < common::kFrameHeaderBytes) return;
      const size_t length = common::loadBigEndian(requests_.data(), common::kFrameHeaderBytes);
      if (requests_.size() - common::kFrameHeaderBytes < length) return;
      const auto begin = requests_.begin() + common::kFrameHeaderBytes;
      const common::Bytes request(begin, begin + static_cast<long>(length));
      requests_.erase(requests_.begin(), begin + static_cast<long>(length));
      if (const std::optional<common::Bytes> answer = follower_.handle(request)) queue(*answer);
    }
  }
  void armDeadline(int) override {}
  void cancel() override {}

 private:
  void queue(const common::Bytes &payload) { common::appendFrame(answers_, payload.data(), payload.size()); }

  FollowerService &follower_;
  std::mutex mutex_;
  common::Bytes requests_;
  common::Bytes answers_;
  size_t at_ = 0;
};

}  // namespace posting::server

#endif
