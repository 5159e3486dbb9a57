// A table share whose accepted writes outlast the server: it wraps any
// TableShare and keeps a write journal (write_journal.h) in the server's
// state folder. settle() records the accepted writes' key shares, synced,
// before it applies them, so a write is durable on this server once settle
// returns (and only then may a client hear that it was accepted); a server
// restarted on its folder rebuilds the open round's table from them. A
// round, once handed out (readTable) or dropped, is closed for good: it
// takes no write again and its number is never used again. A dropped
// round's writes leave the journal at once; a handed-out round's stay
// until a client is known to have its table (confirmPublished) or a later
// round begins, so that until then the same table can be made again
// (reopen) for a server that lost it.
//
// A service adopts it by wrapping its share when it has a state folder:
//   share = std::make_unique<DurableShare>(std::move(share), stateDir, rows, dataLen);
// and by naming the round its table holds (beginRound) where it learns it
// from the other server; readTable and clearTable keep their meaning (hand
// the round's table out, start the next round's). PROTOCOL.md ("What a
// restart means") says what each party does with round(), writes() and
// lastClosed() after a restart.
#ifndef SERVER_DURABLE_SHARE_H
#define SERVER_DURABLE_SHARE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pending_writes.h"
#include "state_folder.h"
#include "table_share.h"
#include "write_journal.h"

namespace posting::server {

// Threads: any thread, one call at a time (its own lock), as every TableShare.
class DurableShare : public TableShare {
 public:
  using Closed = WriteJournal::Closed;
  // A writer and the number of its writes (in the order accepted).
  using WriteCounts = std::map<uint32_t, uint32_t>;

  // Wraps inner, an empty share of rows x dataLen, with the journal of the
  // state folder at stateDir (made when missing), and applies the
  // journal's open round to it: every write recorded as accepted, once
  // (they were audited when they came). Throws std::runtime_error when the
  // folder or the journal cannot be used (state_folder.h, write_journal.h)
  // or a recorded key does not check.
  DurableShare(std::unique_ptr<TableShare> inner, const std::string &stateDir, int rows, size_t dataLen);

  // The round the table holds: the journal's open round after a restart,
  // else the one after the last closed (0 for a new folder).
  uint64_t round() const;
  // The writes the journal holds, by writer: the table's, or the
  // unconfirmed round's.
  WriteCounts writes() const;
  // The round handed out whose writes are kept, until confirmPublished or
  // a later round (beginRound, or a write accepted in one); none when no
  // writes are kept of a round handed out.
  std::optional<uint64_t> unconfirmed() const;
  // The last round closed, and how: handed out, or dropped unpublished.
  std::optional<Closed> lastClosed() const;
  // The most recent rounds closed, oldest first (WriteJournal::closings).
  std::vector<Closed> closings() const;
  // Records that a client received round's table (WriteJournal::confirm),
  // and drops its kept writes.
  void confirmPublished(uint64_t round);
  // Makes the unconfirmed round's table again from its kept writes, each
  // applied once, as the table to hand out (readTable, which records
  // nothing new) in place of the open round's, which holds nothing:
  // round() is that round until clearTable, and nothing is settled into
  // it, so it is the table handed out the first time. Throws
  // std::logic_error when round is not the unconfirmed one or a write is
  // pending.
  void reopen(uint64_t round);
  // The bytes of a torn journal tail cut off when the share was made (a
  // crash in the middle of an append; that batch's verdicts never went out).
  size_t cutBytes() const;

  // Makes round the table's round: the current one, or a later one, which
  // drops the current round's writes for good (it is closed unpublished)
  // and starts from an empty table; either way the writes kept of an
  // unconfirmed round before it go. Pending writes stay pending, and go
  // into the round current when they are settled. False, with nothing
  // changed, for an earlier round.
  bool beginRound(uint64_t round);
  // Keeps, of the writes the table holds, each writer's first count ones
  // (none of a writer counts leaves out), and rebuilds the table from them;
  // for two servers that each hold writes the other lacks (a crash between
  // their settles), each keeps those both hold. Throws std::logic_error
  // while a write is pending or writes of an unconfirmed round are kept,
  // std::runtime_error when the journal cannot be rewritten.
  void retain(const WriteCounts &counts);

  // TableShare's operations, one at a time. takeKey keeps a copy of the
  // key until the writer's verdict.
  bool takeKey(uint32_t writer, const uint8_t *key, size_t n) override;
  bool audit(uint32_t writer, const uint8_t *seed, const uint8_t *foldSeed, const uint8_t *proof, size_t n,
             Audit &out) override;
  std::vector<bool> auditAll(const std::vector<AuditRequest> &requests) override;
  // Records the accepted writes of verdicts (one synced record for them
  // all, which lets the writes kept of an unconfirmed round go), then
  // applies them. Throws std::runtime_error, with nothing applied, when
  // they cannot be recorded; the share then refuses every later change
  // until a restart. Throws std::logic_error when the round has been
  // handed out already, or reopened.
  void settle(const Verdicts &verdicts) override;
  using TableShare::settle;
  bool pending() const override;
  bool pending(uint32_t writer) const override;
  // Hands the round's table out, once: the round is closed as handed out
  // (confirmPublished marks it published once a client has it), durably,
  // before the first byte goes to use, so that no restart takes writes
  // into it again; a reopened round's table goes out again as it is.
  // Throws std::logic_error when it has been handed out already,
  // std::runtime_error when the journal cannot be rewritten.
  void readTable(const TablePart &use) override;
  // Starts the next round's table (beginRound(round() + 1)): after
  // readTable, the next round; without, the round is dropped.
  void clearTable() override;

 private:
  void replay();
  void advanceTo(uint64_t round);
  void requireOpen() const;

  // What the table holds: the open round's writes, its writes after its
  // table went out (it takes none), or a handed-out round's made again.
  enum class Stage { kOpen, kHandedOut, kReopened };

  mutable std::mutex mutex_;
  std::unique_ptr<TableShare> inner_;
  StateFolder folder_;
  WriteJournal journal_;
  PendingWrites kept_;  // each pending write's key, until its verdict
  uint64_t round_ = 0;
  Stage stage_ = Stage::kOpen;
};

}  // namespace posting::server

#endif
