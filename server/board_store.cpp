/*
 * Rounds pass from add()'s queue to the store's thread, which decodes them, updates kept_ and
 * publishes a new snapshot. The queue, the counters, ending_ and snapshot_ are shared under
 * mutex_. kept_ and folder_ need no lock: the constructor uses them before the thread starts, and
 * afterwards only the thread does. changed_ wakes both that thread and flush(), hence notify_all.
 */
#include "board_store.h"

#include <algorithm>
#include <exception>

namespace posting::server {

std::shared_ptr<const BoardRound> BoardSnapshot::find(uint64_t round) const {
  for (const auto &r : rounds)
    if (r->round == round) return r;
  return nullptr;
}

namespace {

// Shares the rounds by pointer and joins their entries with commas; no rounds give an empty list,
// not an empty string.
std::shared_ptr<const BoardSnapshot> snapshotOf(const std::vector<std::shared_ptr<const BoardRound>> &kept) {
  auto made = std::make_shared<BoardSnapshot>();
  made->rounds = kept;
  std::string list = "{\"rounds\":[";
  for (size_t i = 0; i < kept.size(); ++i) list += (i ? "," : "") + kept[i]->summaryJson;
  made->listJson = list + "]}";
  return made;
}

}  // namespace

BoardStore::BoardStore(size_t roundsKept, size_t rows, size_t dataLen, const std::string &stateDir, Report report)
    : keep_(std::max<size_t>(roundsKept, 1)), dataLen_(dataLen), report_(std::move(report)) {
  if (!stateDir.empty()) {
    folder_.emplace(stateDir, rows, dataLen);
    std::vector<std::string> skipped;
    folder_->load([this](std::shared_ptr<const BoardRound> round) { keep(round, false); }, skipped);
    for (const std::string &line : skipped) report_(line);
  }
  // Set before the thread starts, so snapshot() has something to return from the first call.
  snapshot_ = snapshotOf(kept_);
  thread_ = std::thread(&BoardStore::takeIn, this);
}

BoardStore::~BoardStore() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void BoardStore::add(RoundRecord record) {
  std::optional<uint64_t> skipped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(record));
    ++added_;
    if (queued_.size() > kMostQueuedRounds) {
      skipped = queued_.front().round;
      queued_.pop_front();
      // A skipped round counts as taken in, or flush() would wait for it forever.
      ++takenIn_;
    }
    changed_.notify_all();
  }
  // Reported with the lock released, so a report that calls snapshot() cannot deadlock.
  if (skipped) report_("board: round " + std::to_string(*skipped) + " skipped, the board fell behind");
}

std::shared_ptr<const BoardSnapshot> BoardStore::snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_;
}

void BoardStore::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t wanted = added_;
  changed_.wait(lock, [&] { return takenIn_ >= wanted; });
}

// The store's thread: each queued round is decoded and kept, its file
// written and the files beyond keep_ removed; a new snapshot then goes out.
void BoardStore::takeIn() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return ending_ || !queued_.empty(); });
    // Nothing is queued, so the wait ended because of ending_; rounds still queued are worked off
    // first.
    if (queued_.empty()) return;
    RoundRecord record = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    const std::shared_ptr<const BoardRound> round = boardRound(record, dataLen_);
    keep(round, true);
    const std::shared_ptr<const BoardSnapshot> made = snapshotOf(kept_);
    lock.lock();
    snapshot_ = made;
    ++takenIn_;
    changed_.notify_all();
  }
}

// Puts the round among the kept ones (newest first, a round taken in again
// in its earlier one's place), writing its file when asked, and drops the
// oldest beyond keep_, file and all.
void BoardStore::keep(const std::shared_ptr<const BoardRound> &round, bool writeFile) {
  const uint64_t number = round->round;
  kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const auto &r) { return r->round == number; }),
              kept_.end());
  // With keep_ 2 and rounds 9 and 8 kept, round 7 goes in last and is dropped again below.
  kept_.insert(std::find_if(kept_.begin(), kept_.end(), [&](const auto &r) { return r->round < number; }),
               round);
  try {
    if (folder_ && writeFile) folder_->keep(*round);
    while (kept_.size() > keep_) {
      if (folder_) folder_->forget(kept_.back()->round);
      kept_.pop_back();
    }
  } catch (const std::exception &error) {
    // The round is already in kept_, so after a file error readers still get it.
    report_(std::string("board: ") + error.what());
  }
}

}  // namespace posting::server
