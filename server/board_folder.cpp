/*
 * Turns a round into one file and back. Writing gathers the header and the rows in use in memory,
 * puts them in a file under a part name and renames that file once it is synced. Loading goes
 * through the folder's names, checks each file against the table shape given to the constructor,
 * and passes what it read through boardRound, which works out the counts and JSON that the file
 * does not hold. Both directions count header offsets by hand, so a change of layout has to be
 * made in read and keep together.
 */
#include "board_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace posting::server {

namespace {

constexpr uint8_t kKind[8] = {'B', 'O', 'A', 'R', 'D', 'v', '2', 0};
// 44 bytes in all. After the 8 bytes of kind, the offsets used below are: round 0, time 8, writers
// 16, rows 24, data length 28, count of rows in use 32.
constexpr size_t kHeaderBytes = sizeof kKind + 8 + 8 + 8 + 4 + 4 + 4;
constexpr size_t kRowNumberBytes = 4;
constexpr const char *kPrefix = "round-";
// A name such as "round-7.part" fails roundOfName, because "7.part" is not all digits, so load
// removes what an interrupted keep left behind.
constexpr const char *kPartSuffix = ".part";

std::string fileName(uint64_t round) { return kPrefix + std::to_string(round); }

// The round that name is the file of: "round-" and a round number, nothing
// else.
bool roundOfName(const std::string &name, uint64_t &round) {
  const size_t prefix = std::strlen(kPrefix);
  // The comparison fails for a name shorter than the prefix, so substr is reached only with a
  // valid position. "round-07" is refused for its leading zero, which leaves each round a single
  // possible name.
  return name.compare(0, prefix, kPrefix) == 0 && parseRoundNumber(name.substr(prefix), round);
}

}  // namespace

namespace {

// The folder "board" in the state folder, which is made first when missing.
std::string boardFolderIn(const std::string &stateDir) {
  const StateFolder state(stateDir);
  return stateDir + "/board";
}

}  // namespace

BoardFolder::BoardFolder(const std::string &stateDir, size_t rows, size_t dataLen)
    : folder_(boardFolderIn(stateDir)), rows_(rows), dataLen_(dataLen) {}

void BoardFolder::load(const std::function<void(std::shared_ptr<const BoardRound>)> &take,
                       std::vector<std::string> &skipped) const {
  for (const std::string &name : folder_.names()) {
    BoardRound round;
    uint64_t number = 0;
    // Stands as the reason when the name does not parse. Once read has run, it holds read's
    // reason, or is empty after success, and then only a number differing from the name can have
    // failed the test.
    std::string why = "it is no round's file";
    if (roundOfName(name, number) && read(name, round, why) && round.round == number) {
      take(boardRound(std::move(round)));
      continue;
    }
    if (why.empty()) why = "it holds another round";
    skipped.push_back("board: removed " + folder_.path() + "/" + name + ": " + why);
    folder_.remove(name);
  }
}

bool BoardFolder::read(const std::string &name, BoardRound &round, std::string &why) const {
  const common::SocketFd file = folder_.openFile(name);
  struct stat st {};
  const size_t entryBytes = kRowNumberBytes + dataLen_;
  if (file.get() < 0 || fstat(file.get(), &st) != 0) {
    why = "it cannot be read";
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // The lower bound comes first because the subtraction would wrap below it, and the upper bound
  // limits the allocation that follows. With dataLen 100 an entry is 104 bytes: 252 bytes are a
  // header and two entries, 253 are refused.
  if (size < kHeaderBytes || size > kHeaderBytes + rows_ * entryBytes || (size - kHeaderBytes) % entryBytes != 0) {
    why = "it is " + std::to_string(size) + " bytes, no round's file of this table's shape";
    return false;
  }
  common::Bytes bytes(size);
  if (pread(file.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    why = "it cannot be read";
    return false;
  }
  const uint8_t *at = bytes.data() + sizeof kKind;
  const size_t count = (size - kHeaderBytes) / entryBytes;
  if (!std::equal(kKind, kKind + sizeof kKind, bytes.data()) || common::loadBigEndian(at + 24, 4) != rows_ ||
      common::loadBigEndian(at + 28, 4) != dataLen_ || common::loadBigEndian(at + 32, 4) != count) {
    why = "it is of another kind or another table's shape";
    return false;
  }
  round.round = common::loadBigEndian(at, 8);
  round.unixTime = static_cast<int64_t>(common::loadBigEndian(at + 8, 8));
  round.writers = common::loadBigEndian(at + 16, 8);
  round.rows = rows_;
  round.dataLen = dataLen_;
  for (const uint8_t *entry = bytes.data() + kHeaderBytes; entry < bytes.data() + size; entry += entryBytes) {
    const uint32_t row = static_cast<uint32_t>(common::loadBigEndian(entry, kRowNumberBytes));
    // Row numbers must rise strictly, which also rules out duplicates: BoardRound::copyTable finds
    // rows by binary search.
    if (row >= rows_ || (!round.rowsInUse.empty() && row <= round.rowsInUse.back())) {
      why = "its rows are out of order or beyond the table";
      return false;
    }
    round.rowsInUse.push_back(row);
    round.inUseBytes.insert(round.inUseBytes.end(), entry + kRowNumberBytes, entry + entryBytes);
  }
  why.clear();
  return true;
}

void BoardFolder::keep(const BoardRound &round) const {
  common::Bytes bytes(kHeaderBytes);
  std::copy(kKind, kKind + sizeof kKind, bytes.begin());
  uint8_t *at = bytes.data() + sizeof kKind;
  common::storeBigEndian(at, round.round, 8);
  common::storeBigEndian(at + 8, static_cast<uint64_t>(round.unixTime), 8);
  common::storeBigEndian(at + 16, round.writers, 8);
  common::storeBigEndian(at + 24, rows_, 4);
  common::storeBigEndian(at + 28, dataLen_, 4);
  common::storeBigEndian(at + 32, round.rowsInUse.size(), 4);
  for (size_t i = 0; i < round.rowsInUse.size(); ++i) {
    uint8_t number[kRowNumberBytes];
    common::storeBigEndian(number, round.rowsInUse[i], kRowNumberBytes);
    bytes.insert(bytes.end(), number, number + kRowNumberBytes);
    // Row bytes lie packed in the order of rowsInUse, so the round must have been made with this
    // folder's dataLen.
    const uint8_t *row = round.inUseBytes.data() + i * dataLen_;
    bytes.insert(bytes.end(), row, row + dataLen_);
  }
  const std::string name = fileName(round.round);
  const std::string part = name + kPartSuffix;
  const common::SocketFd file = folder_.createFile(part);
  if (!writeSynced(file.get(), bytes.data(), bytes.size(), 0))
    throw std::runtime_error("cannot write " + folder_.path() + "/" + part + ": " + std::strerror(errno));
  // Renaming comes only after the synced write, so the final name never stands for a partly
  // written file.
  folder_.replace(part, name);
}

void BoardFolder::forget(uint64_t round) const { folder_.remove(fileName(round)); }

}  // namespace posting::server
