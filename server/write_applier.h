// The accepted writes of a share on their way into its rows: a thread of
// its own applies them, up to a pass's worth at once, while the share goes
// on taking keys and auditing, so that a write's verdict never waits for a
// pass over the table and the writes accepted meanwhile share the next
// pass. Whoever reads or changes the rows waits first for every write
// queued before (drain).
#ifndef SERVER_WRITE_APPLIER_H
#define SERVER_WRITE_APPLIER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "secret_bytes.h"

namespace posting::server {

// Threads: add and drain from any thread; apply runs on the applier's own.
class WriteApplier {
 public:
  // XORs the writes of keys (each accepted by checkDPFKey) into the rows.
  using Apply = std::function<void(const std::vector<const uint8_t *> &keys)>;

  // Applies up to keysPerPass queued writes per call of apply.
  WriteApplier(Apply apply, size_t keysPerPass);
  // Applies what is queued, then ends its thread.
  ~WriteApplier();
  WriteApplier(const WriteApplier &) = delete;
  WriteApplier &operator=(const WriteApplier &) = delete;

  // Queues the writes of keys, each applied once and wiped then.
  void add(std::vector<SecretBytes> keys);
  // Returns once every write queued before the call is in the rows.
  // Rethrows what an apply threw (the rows then lack its writes), at this
  // and every later call.
  void drain();

 private:
  void run();

  Apply apply_;
  size_t keysPerPass_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SecretBytes> queued_;
  bool applying_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace posting::server

#endif
