// The write journal on its own: what it gives back after a reopen, the
// torn or corrupt tails it cuts off, closed rounds, and the modes and links
// of its state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "posting/server/state_folder.h"
#include "posting/server/write_journal.h"
#include "scratch_folder.h"

using namespace posting;

namespace {

using server::JournalWrite;
using server::StateFolder;
using server::TableShape;
using server::WriteJournal;
using common::Bytes;
using Held = std::vector<std::tuple<uint64_t, uint32_t, Bytes>>;

constexpr TableShape kShape{8, 160};
constexpr WriteJournal::Closing kPublished = WriteJournal::Closing::kPublished;
constexpr WriteJournal::Closing kHandedOut = WriteJournal::Closing::kHandedOut;

// A key share of writer's, told apart from the others by its bytes.
Bytes keyOf(uint32_t writer, size_t n = 40) { return Bytes(n + writer, static_cast<uint8_t>(0x30 + writer)); }

// Each writer's key follows from its number, so writer 2 has 42 bytes of 0x32 in any batch. A
// writer named twice gives two equal writes.
std::vector<JournalWrite> batch(uint64_t round, const std::vector<uint32_t> &writers) {
  std::vector<JournalWrite> writes;
  for (const uint32_t writer : writers) writes.emplace_back(round, writer, keyOf(writer));
  return writes;
}

// Copies the writes into tuples, which compare field by field and stay valid after a temporary
// journal is gone.
Held held(const WriteJournal &journal) {
  Held out;
  for (const JournalWrite &write : journal.writes()) out.emplace_back(write.round, write.writer, write.key);
  return out;
}

// What held() should give: the same rounds, writers and keys that batch() makes, in the same
// order.
Held expected(uint64_t round, const std::vector<uint32_t> &writers) {
  Held out;
  for (const uint32_t writer : writers) out.emplace_back(round, writer, keyOf(writer));
  return out;
}

// A file that cannot be opened reads as empty here, without an error.
Bytes fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the content in place, so an existing file keeps its mode; a rewritten journal is then
// judged by its bytes and not by its permissions. The temporary stream closes at the end of the
// statement, so the bytes are in the file before the next open.
void setFileBytes(const std::string &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
}

// Uses lstat so that a link would show its own mode and not its target's. The mask keeps the
// set-id and sticky bits along with the permissions.
mode_t modeOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class WriteJournalTest : public ScratchFolder {};

TEST_F(WriteJournalTest, GivesBackEveryBatchInOrderAfterAReopen) {
  {
    // The inner scope ends the journal and its folder before both are opened again below.
    const StateFolder folder(state());
    WriteJournal journal(folder, kShape);
    EXPECT_TRUE(journal.writes().empty());
    journal.append(3, batch(3, {1, 2}));
    journal.append(3, batch(3, {1}));
    // An empty batch is accepted and adds no write.
    journal.append(3, {});
    // A logic_error marks a call the journal's state does not allow, while a bad file or folder
    // gives a runtime_error. The refused write must leave no trace, which the reopen below
    // confirms.
    EXPECT_THROW(journal.append(4, batch(4, {5})), std::logic_error);  // another round than the open one
  }
  const StateFolder folder(state());
  const WriteJournal journal(folder, kShape);
  // Writer 1 comes back twice: repeated writes are kept in order, not merged.
  EXPECT_EQ(held(journal), expected(3, {1, 2, 1}));
  EXPECT_FALSE(journal.lastClosed());
  EXPECT_EQ(journal.cutBytes(), 0u);
}

// Two batches appended, then the file changed as a crash (or a bad disk)
// might leave it: the first damaged record ends the journal and is cut off,
// and the journal goes on from there.
TEST_F(WriteJournalTest, CutsOffATornOrCorruptTail) {
  // lastKept says whether the second batch survives: it does when the damage lies after its end.
  struct Case {
    const char *what;
    std::function<void(Bytes &file, size_t lastStart)> damage;
    bool lastKept;
  };
  // A record is a 4-byte length, the payload and a checksum. The second batch holds writer 3's key
  // of 43 bytes, so the offsets 10 and 20 fall inside its payload. Zeros after the end read as a
  // record of length zero, and a single byte is too short to be a length; both are cut without
  // touching the record before them.
  const std::vector<Case> cases = {
      {"cut inside the length", [](Bytes &f, size_t at) { f.resize(at + 2); }, false},
      {"cut inside the payload", [](Bytes &f, size_t at) { f.resize(at + 4 + 10); }, false},
      {"cut inside the checksum", [](Bytes &f, size_t) { f.pop_back(); }, false},
      {"a payload byte flipped", [](Bytes &f, size_t at) { f[at + 4 + 20] ^= 1; }, false},
      {"a checksum byte flipped", [](Bytes &f, size_t) { f.back() ^= 0x80; }, false},
      {"a length past the end", [](Bytes &f, size_t at) { f[at] = 0x7f; }, false},
      {"a length of zero", [](Bytes &f, size_t at) { std::fill_n(f.begin() + static_cast<long>(at), 4, 0); }, false},
      {"zeros after the end", [](Bytes &f, size_t) { f.resize(f.size() + 4096); }, true},
      {"a partial length after the end", [](Bytes &f, size_t) { f.push_back(0); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty state, or it would inherit the writes of the one before.
    std::filesystem::remove_all(state());
    size_t lastStart = 0, goodEnd = 0;
    {
      const StateFolder folder(state());
      WriteJournal journal(folder, kShape);
      journal.append(2, batch(2, {1, 2}));
      // The size after the first batch is the offset at which the second one starts. It is read
      // while the journal is open, so append must have put its bytes in the file by the time it
      // returns.
      lastStart = std::filesystem::file_size(journalFile());
      journal.append(2, batch(2, {3}));
      goodEnd = std::filesystem::file_size(journalFile());
    }
    Bytes file = fileBytes(journalFile());
    c.damage(file, lastStart);
    setFileBytes(journalFile(), file);
    // The length the file should have once the tail is cut.
    const size_t kept = c.lastKept ? goodEnd : lastStart;
    {
      const StateFolder folder(state());
      WriteJournal journal(folder, kShape);
      EXPECT_EQ(held(journal), c.lastKept ? expected(2, {1, 2, 3}) : expected(2, {1, 2}));
      // Counts what was dropped from the damaged file: 4096 for the added zeros, 2 for the cut
      // inside the length.
      EXPECT_EQ(journal.cutBytes(), file.size() - kept);
      // The file is already shortened on opening, before anything is appended.
      EXPECT_EQ(std::filesystem::file_size(journalFile()), kept);
      // This batch must start right at the cut. Were damaged bytes left before it, the next open
      // would stop there and lose writer 4.
      journal.append(2, batch(2, {4}));
    }
    const StateFolder folder(state());
    const WriteJournal journal(folder, kShape);
    EXPECT_EQ(held(journal), c.lastKept ? expected(2, {1, 2, 3, 4}) : expected(2, {1, 2, 4}));
    // Nothing is left to cut the second time, so the first repair lasted.
    EXPECT_EQ(journal.cutBytes(), 0u);
  }
}

// Its header is always written whole (a new file renamed into place): one
// that does not check is no crash's doing, and nothing is cut.
TEST_F(WriteJournalTest, RefusesAFileWhoseHeaderDoesNotCheck) {
  {
    const StateFolder folder(state());
    WriteJournal(folder, kShape).append(1, batch(1, {1}));
  }
  const Bytes good = fileBytes(journalFile());
  // Each round of the loop flips one bit in a fresh copy of the good file, so no two faults add
  // up.
  for (const size_t at : {size_t{0}, size_t{4}, size_t{6}, size_t{20}}) {
    Bytes bad = good;
    bad[at] ^= 1;
    setFileBytes(journalFile(), bad);
    const StateFolder folder(state());
    EXPECT_THROW(WriteJournal(folder, kShape), std::runtime_error) << "byte " << at;
    // The refused file stays byte for byte as it was, neither repaired nor replaced by an empty
    // journal.
    EXPECT_EQ(fileBytes(journalFile()), bad);
  }
  // Five bytes are shorter than a header, which reaches at least to the byte 20 changed above.
  setFileBytes(journalFile(), {'h', 'e', 'l', 'l', 'o'});
  const StateFolder folder(state());
  EXPECT_THROW(WriteJournal(folder, kShape), std::runtime_error);
}

TEST_F(WriteJournalTest, AClosedRoundLeavesTheFileAndIsNeverWrittenToAgain) {
  size_t emptyJournal = 0;
  {
    const StateFolder folder(state());
    WriteJournal journal(folder, kShape);
    // The size of a header with no closing in it, the base for the size after the close.
    emptyJournal = std::filesystem::file_size(journalFile());
    journal.append(5, batch(5, {1, 2}));
    EXPECT_THROW(journal.close(4, kPublished), std::logic_error);  // before the open round
    journal.close(5, kPublished);
    EXPECT_TRUE(journal.writes().empty());
    // Only the header is left, with the closing in it.
    EXPECT_EQ(std::filesystem::file_size(journalFile()), emptyJournal + common::kClosingBytes);
    // The new file is written under this name and renamed over the journal, so the name is gone
    // once close returns.
    EXPECT_FALSE(std::filesystem::exists(state() + "/journal.new"));
  }
  const StateFolder folder(state());
  WriteJournal journal(folder, kShape);
  // The closing is read back from the header, since the round's writes are no longer in the file.
  EXPECT_EQ(journal.lastClosed(), (WriteJournal::Closed{5, kPublished}));
  EXPECT_TRUE(journal.writes().empty());
  EXPECT_THROW(journal.append(5, batch(5, {3})), std::logic_error);
  // A closed round cannot be closed again, even with another closing.
  EXPECT_THROW(journal.close(5, WriteJournal::Closing::kAbandoned), std::logic_error);
  journal.append(6, batch(6, {3}));
  // Round 6 is open here and round 7 has no writes. Closing 7 drops the writes of 6, and 7 is what
  // lastClosed gives.
  journal.close(7, WriteJournal::Closing::kAbandoned);  // a later round closes the open one with it
  EXPECT_TRUE(journal.writes().empty());
  EXPECT_EQ(journal.lastClosed(), (WriteJournal::Closed{7, WriteJournal::Closing::kAbandoned}));
}

// A round closed as handed out keeps its writes, across a reopen, and
// takes none, until it is confirmed, released, or a later round's write
// comes; closing it drops those of an earlier round handed out.
TEST_F(WriteJournalTest, KeepsAHandedOutRoundsWritesUntilConfirmedReleasedOrALaterRoundsCome) {
  // Each way of ending the hold, with the last closing and the writes expected after it.
  // Confirming turns round 5's closing into published, while releasing drops the writes and leaves
  // the closing as handed out.
  const struct {
    const char *what;
    std::function<void(WriteJournal &)> end;
    WriteJournal::Closed closed;
    Held after;
  } ends[] = {
      {"confirmed", [](WriteJournal &j) { j.confirm(5); }, {5, kPublished}, {}},
      {"released", [](WriteJournal &j) { j.release(); }, {5, kHandedOut}, {}},
      {"a later round's writes", [](WriteJournal &j) { j.append(6, batch(6, {3})); }, {5, kHandedOut},
       expected(6, {3})},
      {"a later round handed out", [](WriteJournal &j) { j.close(6, kHandedOut); }, {6, kHandedOut}, {}},
  };
  for (const auto &c : ends) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(state());
    {
      const StateFolder folder(state());
      WriteJournal journal(folder, kShape);
      journal.append(5, batch(5, {1, 2}));
      journal.close(5, kHandedOut);
      EXPECT_TRUE(journal.keepsHandedOut());
    }
    const StateFolder folder(state());
    WriteJournal journal(folder, kShape);
    // The kept writes follow the header as whole records, so the reopen must not take them for a
    // tail to cut.
    EXPECT_EQ(journal.cutBytes(), 0u);
    EXPECT_TRUE(journal.keepsHandedOut());
    EXPECT_EQ(held(journal), expected(5, {1, 2}));
    // The round is closed although its writes are still there, so it can neither gain a write nor
    // lose some through retain.
    EXPECT_THROW(journal.append(5, batch(5, {3})), std::logic_error);
    EXPECT_THROW(journal.retain([](const JournalWrite &) { return false; }), std::logic_error);
    journal.append(6, {});  // no write yet of a later round
    EXPECT_TRUE(journal.keepsHandedOut());
    c.end(journal);
    // Run on the journal in hand and then on a second one read from the same folder, so that the
    // state in memory and the state in the file are held to the same result.
    const auto ended = [&](const WriteJournal &seen) {
      EXPECT_FALSE(seen.keepsHandedOut());
      EXPECT_EQ(seen.lastClosed(), c.closed);
      EXPECT_EQ(held(seen), c.after);
    };
    ended(journal);
    ended(WriteJournal(folder, kShape));
  }
}

// The header keeps the most recent closings, oldest first, a bounded
// number of them, across a reopen.
TEST_F(WriteJournalTest, KeepsTheMostRecentClosingsOnly) {
  // Three rounds more than the header keeps, so rounds 0, 1 and 2 must drop out.
  const size_t closed = WriteJournal::kKeptClosings + 3;
  {
    const StateFolder folder(state());
    WriteJournal journal(folder, kShape);
    for (uint64_t round = 0; round < closed; ++round) {
      journal.append(round, batch(round, {1}));
      // The closing alternates with the round's parity, so an entry paired with the wrong round
      // would show.
      journal.close(round, round % 2 == 0 ? kPublished : WriteJournal::Closing::kAbandoned);
    }
  }
  const StateFolder folder(state());
  const WriteJournal journal(folder, kShape);
  ASSERT_EQ(journal.closings().size(), WriteJournal::kKeptClosings);
  for (size_t i = 0; i < journal.closings().size(); ++i) {
    // The oldest closing kept is round 3, so entry i belongs to round 3 + i.
    const uint64_t round = closed - WriteJournal::kKeptClosings + i;
    EXPECT_EQ(journal.closings()[i],
              (WriteJournal::Closed{round, round % 2 == 0 ? kPublished : WriteJournal::Closing::kAbandoned}));
  }
}

TEST_F(WriteJournalTest, RetainsTheWritesKeptAcrossAReopen) {
  {
    const StateFolder folder(state());
    WriteJournal journal(folder, kShape);
    journal.append(1, batch(1, {1, 2}));
    journal.append(1, batch(1, {1, 3}));
    // The predicate returns true for the writes to keep. Writer 1 has a write in both batches and
    // both go, while the others keep their order.
    journal.retain([](const JournalWrite &write) { return write.writer != 1; });
    EXPECT_EQ(held(journal), expected(1, {2, 3}));
    // Appending must still work after the retain, and the new write must follow the kept ones.
    journal.append(1, batch(1, {4}));
  }
  const StateFolder folder(state());
  EXPECT_EQ(held(WriteJournal(folder, kShape)), expected(1, {2, 3, 4}));
}

// The open round's writes rebuild only a table of their shape; a journal
// without any takes the new shape.
TEST_F(WriteJournalTest, KeepsItsWritesForTheirTableShapeOnly) {
  // Differs from kShape in the first number; the shape {8, 161} below differs in the second, so
  // either one alone is enough for a refusal.
  const TableShape other{16, 160};
  {
    const StateFolder folder(state());
    WriteJournal(folder, kShape).append(1, batch(1, {1}));
    EXPECT_THROW(WriteJournal(folder, other), std::runtime_error);
    EXPECT_THROW(WriteJournal(folder, TableShape{8, 161}), std::runtime_error);
    // The refused opens left the journal usable under its own shape. Closing the round removes its
    // writes, and with them the tie to that shape.
    WriteJournal(folder, kShape).close(1, kPublished);
    WriteJournal(folder, other).append(2, batch(2, {1}));
  }
  const StateFolder folder(state());
  // The journal now holds writes for the other shape, so the first one is refused in its turn.
  EXPECT_THROW(WriteJournal(folder, kShape), std::runtime_error);
  EXPECT_EQ(held(WriteJournal(folder, other)), expected(2, {1}));
}

TEST_F(WriteJournalTest, MakesItsFilesForTheUserAloneAndFollowsNoLink) {
  {
    const StateFolder folder(state());
    WriteJournal(folder, kShape).append(1, batch(1, {1}));
  }
  EXPECT_EQ(modeOf(state()), 0700u);
  EXPECT_EQ(modeOf(journalFile()), 0600u);

  // Lies outside the state folder, so it outlasts the clean-up between cases and shows whether
  // anything was written through a link.
  const std::string elsewhere = root_ + "/elsewhere";
  setFileBytes(elsewhere, {'x'});
  struct Case {
    const char *what;
    std::function<void()> arrange;
  };
  // Each case starts from an empty folder of mode 0700 and spoils one thing. The target of the
  // folder link is itself given mode 0700, so that the link is the one reason to refuse it.
  const std::vector<Case> refused = {
      {"a journal that is a link", [&] { std::filesystem::create_symlink(elsewhere, journalFile()); }},
      {"a journal open to others", [&] { setFileBytes(journalFile(), {}), chmod(journalFile().c_str(), 0644); }},
      {"a journal that is a folder", [&] { std::filesystem::create_directory(journalFile()); }},
      {"a folder that is a link",
       [&] {
         std::filesystem::remove_all(state());
         std::filesystem::create_directory(root_ + "/real");
         chmod((root_ + "/real").c_str(), 0700);
         std::filesystem::create_symlink(root_ + "/real", state());
       }},
      {"a folder open to others", [&] { chmod(state().c_str(), 0755); }},
      {"a folder that is a file", [&] { std::filesystem::remove_all(state()), setFileBytes(state(), {}); }},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(state());
    // Removing the state path when it is a link removes the link and not its target, so the target
    // needs its own removal.
    std::filesystem::remove_all(root_ + "/real");
    std::filesystem::create_directory(state());
    // The mode that create_directory gives depends on the umask, so it is set outright.
    chmod(state().c_str(), 0700);
    c.arrange();
    // The folder is opened inside the check, so the refusal may come from StateFolder or from
    // WriteJournal.
    EXPECT_THROW(WriteJournal(StateFolder(state()), kShape), std::runtime_error);
    EXPECT_EQ(fileBytes(elsewhere), Bytes{'x'});
  }

  // A stale new journal left as a link (a crash, or someone else's doing)
  // is replaced, never written through.
  std::filesystem::remove_all(state());
  const StateFolder folder(state());
  WriteJournal journal(folder, kShape);
  std::filesystem::create_symlink(elsewhere, state() + "/journal.new");
  // Closing makes the journal write its file anew even though no round is open, and so brings the
  // link's name into use.
  journal.close(0, kPublished);
  EXPECT_EQ(fileBytes(elsewhere), Bytes{'x'});
  // The journal is a file of its own with mode 0600, not the planted link renamed into place.
  EXPECT_EQ(modeOf(journalFile()), 0600u);
}

}  // namespace
