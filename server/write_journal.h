// A server's record of the writes it accepted in its open round, and of the
// last round it closed: the file "journal" of its state folder, so that a
// server killed at any moment rebuilds its table share from it (the table
// is the XOR of the round's accepted writes, so the round's key shares are
// all it needs) and never hands a closed round out again.
//
// The file is a sequence of records, each framed as
//   payload length (4 bytes, MSB first) || payload || SHA-256(length || payload)
// The first is the header: the table's shape and the most recent rounds
// closed (at most kKeptClosings, each with how it closed). It
// is only ever written as part of a whole new file (made 0600, synced,
// renamed over the journal, folder synced), so it is always whole. Every
// later record holds one batch of accepted writes, all of one round: the
// open round's, appended and synced before append returns, or, once that
// round is closed as handed out, the same writes kept until a client is
// known to have the round's table, so that a server restarted before then
// can make the same table again. A crash can only leave the last append
// torn: on open, the first record that is cut short, fails its checksum or
// does not parse (writes of a round closed otherwise, or of another round
// than the first record's, among them: append never writes those) ends the
// journal, and it is cut off there, never replayed. A header that does not
// check is refused, never cut. A journal of an earlier version, which never
// kept a handed-out round's writes, reads as it is.
//
// What is kept is what the server holds in memory anyway (its own key
// share of each write, the writer's number, the round) and only until the
// round is done with: closing rewrites the file without the round's writes,
// but for a round handed out, whose writes go once it is confirmed, released,
// or a later round's writes come.
#ifndef SERVER_WRITE_JOURNAL_H
#define SERVER_WRITE_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "posting/common/protocol.h"
#include "posting/common/socket_fd.h"
#include "state_folder.h"

namespace posting::server {

// One accepted write: its round, its writer and the server's key share
// (wiped when the write is destroyed).
struct JournalWrite {
  uint64_t round = 0;
  uint32_t writer = 0;
  common::Bytes key;

  JournalWrite(uint64_t r, uint32_t w, common::Bytes k) : round(r), writer(w), key(std::move(k)) {}
  JournalWrite(JournalWrite &&) = default;
  JournalWrite &operator=(JournalWrite &&) = default;
  JournalWrite(const JournalWrite &) = delete;
  JournalWrite &operator=(const JournalWrite &) = delete;
  ~JournalWrite();
};

// The table a journal's writes belong to: they rebuild only a table of
// the same shape.
struct TableShape {
  uint32_t rows = 0;
  uint64_t dataLen = 0;
  bool operator==(const TableShape &other) const { return rows == other.rows && dataLen == other.dataLen; }
};

// Threads: one caller at a time: the share that holds it, under its lock.
class WriteJournal {
 public:
  // How a round closed: its table handed out (kHandedOut), and then, when
  // confirm says so, received by a client (kPublished); or dropped
  // unpublished (kAbandoned).
  enum class Closing : uint8_t { kPublished = 1, kAbandoned = 2, kHandedOut = 3 };
  struct Closed {
    uint64_t round = 0;
    Closing how = Closing::kPublished;
    bool operator==(const Closed &other) const { return round == other.round && how == other.how; }
  };

  // Opens the folder's journal for a table of shape, making an empty one
  // when there is none, and reads it, cutting off a torn or corrupt tail.
  // A journal whose open round's writes are for another shape is refused;
  // one without writes takes the new shape. Throws std::runtime_error when
  // the journal cannot be made, opened, read or cut, or its header does
  // not check. folder is the caller's and must outlive the journal.
  WriteJournal(const StateFolder &folder, TableShape shape);

  // The writes held, in the order they were appended: those of the open
  // round (the one after the last closed), or, while keepsHandedOut(),
  // those of the last round closed.
  const std::vector<JournalWrite> &writes() const { return writes_; }
  // Whether writes() are those of the last round closed, handed out and
  // neither confirmed nor released since (kept to make its table again).
  bool keepsHandedOut() const { return keepsHandedOut_; }
  const std::optional<Closed> &lastClosed() const { return closed_; }
  // The most recent rounds closed, oldest first, at most kKeptClosings.
  const std::vector<Closed> &closings() const { return closings_; }
  static constexpr size_t kKeptClosings = common::kMaxClosings;
  // The bytes of a torn or corrupt tail cut off on open.
  size_t cutBytes() const { return cutBytes_; }

  // Appends writes, all of round, as one record and syncs it: they outlast
  // a crash once it returns. Nothing is written for no writes. Writes kept
  // of a round handed out are dropped with the first (the journal is then
  // rewritten with the new ones). Throws
  // std::logic_error when round is closed already or other than that of
  // the writes held, std::runtime_error when the record cannot be written
  // whole and synced; the journal then refuses every later change (a
  // restart decides what of the record was kept).
  void append(uint64_t round, std::vector<JournalWrite> writes);
  // Closes round (at or after the open one; once closed, never again
  // written to): the journal is rewritten with round as the last closed,
  // durable when this returns. Handed out, round keeps its writes
  // (keepsHandedOut) until confirm, release or the next append; otherwise
  // every write is dropped. Throws std::logic_error when round is closed
  // already, std::runtime_error when the journal cannot be rewritten.
  void close(uint64_t round, Closing how);
  // Marks round, the last closed and handed out, as published (a client
  // received its table) and drops its kept writes, durable when this
  // returns; nothing for any other. Throws std::runtime_error when the
  // journal cannot be rewritten.
  void confirm(uint64_t round);
  // Drops the writes kept of the round handed out, its closing unchanged
  // (a later round has begun: its table is never made again); nothing when
  // none are kept. Throws std::runtime_error when the journal cannot be
  // rewritten.
  void release();
  // Keeps only the open round's writes for which keep is true, rewriting
  // the journal. Throws std::logic_error while keepsHandedOut(),
  // std::runtime_error when it cannot rewrite.
  void retain(const std::function<bool(const JournalWrite &)> &keep);

 private:
  TableShape read();
  void rewrite(const std::vector<Closed> &closings, const std::vector<const JournalWrite *> &writes);
  void usable() const;

  const StateFolder &folder_;
  TableShape shape_;
  common::SocketFd fd_;
  off_t end_ = 0;  // the journal's length: where the next record goes
  std::optional<Closed> closed_;
  std::vector<Closed> closings_;
  std::vector<JournalWrite> writes_;
  bool keepsHandedOut_ = false;
  size_t cutBytes_ = 0;
  bool broken_ = false;
};

}  // namespace posting::server

#endif
