// The rounds the board shows: the last `keep` rounds whose READ table was
// made, in memory and, with a state folder, in its files (board_folder.h).
// The leader hands a round over with add(), which only queues it: a thread
// of the store's own decodes it, writes its file and then makes a new
// snapshot, so neither readers nor the files ever hold up a round. Readers
// take the current snapshot, which never changes once made.
#ifndef SERVER_BOARD_STORE_H
#define SERVER_BOARD_STORE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_folder.h"
#include "board_round.h"

namespace posting::server {

// The kept rounds at one moment, newest first, with the answer to
// GET /api/rounds made once.
struct BoardSnapshot {
  std::vector<std::shared_ptr<const BoardRound>> rounds;
  std::string listJson;

  // The kept round, or null.
  std::shared_ptr<const BoardRound> find(uint64_t round) const;
};

// The rounds waiting to be taken in, at most.
constexpr size_t kMostQueuedRounds = 4;

class BoardStore {
 public:
  using Report = std::function<void(const std::string &)>;

  // Keeps the last roundsKept (>= 1) rounds of tables of rows x dataLen bytes;
  // with a stateDir, in its folder "board" too, from whose files it starts
  // (report says which it removed, and why a file could not be written).
  // Throws std::runtime_error when the folder cannot be used.
  BoardStore(size_t roundsKept, size_t rows, size_t dataLen, const std::string &stateDir, Report report);
  // Takes in the rounds still queued, then ends its thread.
  ~BoardStore();
  BoardStore(const BoardStore &) = delete;
  BoardStore &operator=(const BoardStore &) = delete;

  // Queues the round (its table shared, never copied) and returns at once;
  // from any thread. Of rounds queued faster than they are taken in, only
  // the last kMostQueuedRounds are (each holds its whole table meanwhile);
  // report says which was skipped.
  void add(RoundRecord record);
  // The current snapshot, from any thread; never null.
  std::shared_ptr<const BoardSnapshot> snapshot() const;
  // Waits until every round added so far is in the snapshot.
  void flush();

 private:
  void takeIn();
  void keep(const std::shared_ptr<const BoardRound> &round, bool writeFile);

  size_t keep_, dataLen_;
  std::optional<BoardFolder> folder_;
  Report report_;
  std::vector<std::shared_ptr<const BoardRound>> kept_;  // the store's thread's, newest first

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RoundRecord> queued_;
  uint64_t added_ = 0, takenIn_ = 0;
  bool ending_ = false;
  std::shared_ptr<const BoardSnapshot> snapshot_;
  std::thread thread_;
};

}  // namespace posting::server

#endif
