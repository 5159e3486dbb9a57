/*
 * Puts a journal in front of an inner table share. A key waits in kept_ from takeKey() to its
 * verdict; settle() journals the accepted ones before the inner share applies them. The
 * constructor, reopen() and retain() rebuild the inner table by replaying the journal. stage_
 * decides whether the round takes writes and whether its table may go out. mutex_ guards round_,
 * stage_, kept_ and the journal, while the audits and pending() go straight to the inner share.
 */
#include "durable_share.h"

#include <stdexcept>

namespace posting::server {

namespace {

// Writes applied to the inner share in one pass when it is rebuilt.
constexpr size_t kReplayBatch = 64;

uint64_t roundAfter(const std::optional<WriteJournal::Closed> &closed) { return closed ? closed->round + 1 : 0; }

// The round a journal's table is of: that of its open round's writes, or
// the one after the last closed.
uint64_t openRound(const WriteJournal &journal) {
  // Writes kept of a handed-out round belong to the last closed one: with 7 kept the table is of
  // round 8, while open writes of round 9 give 9.
  if (journal.writes().empty() || journal.keepsHandedOut()) return roundAfter(journal.lastClosed());
  return journal.writes()[0].round;
}

}  // namespace

// Members are initialised in the order the class declares them: folder_ before journal_, which
// takes it, and journal_ before round_, which is read from it.
DurableShare::DurableShare(std::unique_ptr<TableShare> inner, const std::string &stateDir, int rows, size_t dataLen)
    : inner_(std::move(inner)),
      folder_(stateDir),
      journal_(folder_, TableShape{static_cast<uint32_t>(rows), dataLen}),
      kept_(dataLen),
      round_(openRound(journal_)) {
  // A handed-out round's writes stay in the journal alone until reopen() asks for them; the open
  // round's table starts empty.
  if (!journal_.keepsHandedOut()) replay();
}

uint64_t DurableShare::round() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return round_;
}

DurableShare::WriteCounts DurableShare::writes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  WriteCounts counts;
  for (const JournalWrite &write : journal_.writes()) ++counts[write.writer];
  return counts;
}

std::optional<uint64_t> DurableShare::unconfirmed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!journal_.keepsHandedOut()) return std::nullopt;
  return journal_.lastClosed()->round;
}

std::optional<DurableShare::Closed> DurableShare::lastClosed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return journal_.lastClosed();
}

std::vector<DurableShare::Closed> DurableShare::closings() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return journal_.closings();
}

void DurableShare::confirmPublished(uint64_t round) {
  const std::lock_guard<std::mutex> lock(mutex_);
  journal_.confirm(round);
}

void DurableShare::reopen(uint64_t round) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // replay() uses the numbers 0 to 63 as writers, which could clash with those of pending writes.
  if (!journal_.keepsHandedOut() || journal_.lastClosed()->round != round || inner_->pending())
    throw std::logic_error("round " + std::to_string(round) + "'s table cannot be made again");
  inner_->clearTable();
  replay();
  // With 7 handed out and 8 open, round_ steps back to 7, and clearTable() then moves on to 8
  // again.
  round_ = round;
  stage_ = Stage::kReopened;
}

size_t DurableShare::cutBytes() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return journal_.cutBytes();
}

bool DurableShare::beginRound(uint64_t round) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (round < round_) return false;
  // With 7 unconfirmed, beginRound(8) lets its writes go even if round_ is 8 already; after
  // reopen(7), beginRound(7) keeps them.
  if (journal_.keepsHandedOut() && journal_.lastClosed()->round < round) journal_.release();
  if (round > round_) advanceTo(round);
  return true;
}

void DurableShare::retain(const WriteCounts &counts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (inner_->pending()) throw std::logic_error("the writes held cannot be rebuilt while a write is pending");
  requireOpen();
  WriteCounts seen;
  // The test counts as it goes, so it relies on seeing each write once, in the order accepted.
  // With a count of 2 for writer 3 alone, writes by 3, 5, 3, 3 keep the first and third.
  journal_.retain([&](const JournalWrite &write) {
    const auto count = counts.find(write.writer);
    return count != counts.end() && ++seen[write.writer] <= count->second;
  });
  inner_->clearTable();
  replay();
}

bool DurableShare::takeKey(uint32_t writer, const uint8_t *key, size_t n) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const bool taken = inner_->takeKey(writer, key, n);
  if (taken)
    kept_.take(writer, key, n);
  else
    kept_.end({{writer, false}});
  return taken;
}

bool DurableShare::audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof,
                         size_t n, Audit &out) {
  return inner_->audit(writer, seed, foldSeed, proof, n, out);
}

std::vector<bool> DurableShare::auditAll(const std::vector<AuditRequest> &requests) {
  return inner_->auditAll(requests);
}

void DurableShare::settle(const Verdicts &verdicts) {
  const std::lock_guard<std::mutex> lock(mutex_);
  requireOpen();
  std::vector<JournalWrite> accepted;
  for (const uint32_t writer : kept_.acceptedWriters(verdicts)) accepted.emplace_back(round_, writer, *kept_.key(writer));
  // Comes before both calls below: if it throws, kept_ and the inner share are still as they were.
  journal_.append(round_, std::move(accepted));
  kept_.end(verdicts);
  inner_->settle(verdicts);
}

bool DurableShare::pending() const { return inner_->pending(); }

bool DurableShare::pending(uint32_t writer) const { return inner_->pending(writer); }

void DurableShare::readTable(const TablePart &use) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (stage_ == Stage::kHandedOut) requireOpen();
  if (stage_ == Stage::kOpen) journal_.close(round_, WriteJournal::Closing::kHandedOut);
  // Set before the first byte goes out, so a read that fails midway still counts as handed out. A
  // reopened round skipped the close above because the journal already records it.
  stage_ = Stage::kHandedOut;
  inner_->readTable(use);
}

void DurableShare::clearTable() {
  const std::lock_guard<std::mutex> lock(mutex_);
  advanceTo(round_ + 1);
}

// Throws std::logic_error unless the round takes writes.
void DurableShare::requireOpen() const {
  if (stage_ != Stage::kOpen)
    throw std::logic_error("round " + std::to_string(round_) + " has been handed out already");
}

// Closes the current round (unpublished, unless it has been handed out or
// holds no write) and starts round's empty table.
void DurableShare::advanceTo(uint64_t round) {
  // Writes kept of a handed-out round are not this round's, so they must not get it closed as
  // abandoned.
  if (stage_ == Stage::kOpen && !journal_.keepsHandedOut() && !journal_.writes().empty())
    journal_.close(round_, WriteJournal::Closing::kAbandoned);
  inner_->clearTable();
  stage_ = Stage::kOpen;
  round_ = round;
}

// Applies the journal's writes to the inner share, which holds no pending
// write: a few at a time, each under a number of the batch's own (a writer
// may have several), accepted without an audit (each was audited before it
// was recorded).
void DurableShare::replay() {
  const std::vector<JournalWrite> &writes = journal_.writes();
  // 150 writes go in as batches of 64, 64 and 22; write 70 is number 6 of the second.
  for (size_t from = 0; from < writes.size(); from += kReplayBatch) {
    Verdicts batch;
    for (size_t i = from; i < writes.size() && i < from + kReplayBatch; ++i) {
      const uint32_t number = static_cast<uint32_t>(i - from);
      if (!inner_->takeKey(number, writes[i].key.data(), writes[i].key.size()))
        throw std::runtime_error("the journal in " + folder_.path() + " holds a key that does not check (round " +
                                 std::to_string(writes[i].round) + ", writer " + std::to_string(writes[i].writer) +
                                 ")");
      batch.emplace_back(number, true);
    }
    // Settled before the next batch, which uses the numbers from 0 again.
    inner_->settle(batch);
  }
}

}  // namespace posting::server
