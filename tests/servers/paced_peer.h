// A client connection for the leader's concurrency tests: its bytes are
// given in advance, but those from a mark on are held back until the test
// releases them (a slow or silent client), and a write longer than a limit
// blocks (a client that stops reading). A held read or write waits until
// the leader's deadline passes or it cancels the connection, as a socket's
// would. What the leader sent is kept. The leader's fibers wait on it as on
// a socket: suspended, their loops go on with the other clients.
#ifndef TESTS_SERVERS_PACED_PEER_H
#define TESTS_SERVERS_PACED_PEER_H

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "posting/common/protocol.h"
#include "posting/server/loop_condition.h"
#include "posting/server/peer_connection.h"

class PacedPeer : public posting::server::PeerConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PacedPeer(posting::common::Bytes script, size_t holdFrom = SIZE_MAX, size_t longestWrite = SIZE_MAX)
      : script_(std::move(script)), holdFrom_(holdFrom), longestWrite_(longestWrite) {}

  // Lets the held bytes through, and the held write.
  void release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    holdFrom_ = SIZE_MAX;
    longestWrite_ = SIZE_MAX;
    changed_.notify_all();
  }
  // Waits until a write of the leader's is held up, at most limit; whether
  // one is.
  bool awaitWriteHeld(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + limit, [&] { return writeHeld_; });
  }
  // Whether a read or write is held up now.
  bool held() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  // Waits until a read or write is held up, at most limit; whether one is.
  bool awaitHeld(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + limit, [&] { return held_; });
  }
  posting::common::Bytes sent() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // Whether the last thing the leader sent is the DONE phase.
  bool gotDone() const {
    const posting::common::Bytes bytes = sent();
    return bytes.size() >= 4 &&
           posting::common::loadBigEndian(bytes.data() + bytes.size() - 4, 4) == posting::common::kDonePhase;
  }

  size_t readSome(uint8_t *out, size_t capacity) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitWhile(lock, [&] { return at_ == holdFrom_; })) return 0;
    const size_t take = std::min({capacity, script_.size() - at_, holdFrom_ - at_});
    std::copy_n(script_.begin() + static_cast<long>(at_), take, out);
    at_ += take;
    if (take == 0) failure_ = "the script ended";
    return take;
  }
  std::string failure() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  void writeAll(const uint8_t *data, size_t n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (n > longestWrite_) {
      writeHeld_ = true;
      const bool released = waitWhile(lock, [&] { return n > longestWrite_; });
      writeHeld_ = false;
      if (!released) throw std::runtime_error(failure_);
    }
    sent_.insert(sent_.end(), data, data + n);
  }
  void armDeadline(int seconds) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (seconds > 0) deadline_ = Clock::now() + std::chrono::seconds(seconds);
    else deadline_.reset();
  }
  void cancel() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }

 private:
  // Waits while stuck() holds; false, with failure_ set, when the deadline
  // passes or the connection is cancelled first.
  template <class Stuck>
  bool waitWhile(std::unique_lock<std::mutex> &lock, Stuck stuck) {
    held_ = true;
    changed_.notify_all();
    const auto over = [&] { return cancelled_ || (deadline_ && Clock::now() >= *deadline_); };
    while (stuck() && !over()) {
      if (deadline_) changed_.wait_until(lock, *deadline_);
      else changed_.wait(lock);
    }
    held_ = false;
    if (cancelled_) failure_ = "the server closed the connection";
    else if (stuck()) failure_ = "the peer took too long";
    return !cancelled_ && !stuck();
  }

  mutable std::mutex mutex_;
  posting::server::LoopCondition changed_;
  posting::common::Bytes script_;
  size_t at_ = 0;
  size_t holdFrom_;
  size_t longestWrite_;
  posting::common::Bytes sent_;
  std::optional<Clock::time_point> deadline_;
  bool cancelled_ = false;
  bool held_ = false;
  bool writeHeld_ = false;
  std::string failure_;
};

// A connection that the test keeps a hold of while the server owns it.
class SharedPeer : public posting::server::PeerConnection {
 public:
  explicit SharedPeer(std::shared_ptr<posting::server::PeerConnection> peer) : peer_(std::move(peer)) {}
  size_t readSome(uint8_t *out, size_t capacity) override { return peer_->readSome(out, capacity); }
  std::string failure() const override { return peer_->failure(); }
  void writeAll(const uint8_t *data, size_t n) override { peer_->writeAll(data, n); }
  void armDeadline(int seconds) override { peer_->armDeadline(seconds); }
  void cancel() override { peer_->cancel(); }

 private:
  std::shared_ptr<posting::server::PeerConnection> peer_;
};

#endif
