#include "board_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devserver {

namespace {

constexpr uint8_t kKind[8] = {'B', 'O', 'A', 'R', 'D', 'v', '1', 0};
constexpr size_t kHeaderBytes = sizeof kKind + 8 + 8 + 8 + 4 + 4;
constexpr const char *kPrefix = "round-";
constexpr const char *kPartSuffix = ".part";

std::string fileName(uint64_t round) { return kPrefix + std::to_string(round); }

// The round that name is the file of: "round-" and a round number, nothing
// else.
bool roundOfName(const std::string &name, uint64_t &round) {
  const size_t prefix = std::strlen(kPrefix);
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

std::vector<RoundRecord> BoardFolder::load(std::vector<std::string> &skipped) const {
  std::vector<RoundRecord> records;
  for (const std::string &name : folder_.names()) {
    RoundRecord record;
    uint64_t round = 0;
    std::string why = "it is no round's file";
    if (roundOfName(name, round) && read(name, record, why) && record.round == round) {
      records.push_back(std::move(record));
      continue;
    }
    if (why.empty()) why = "it holds another round";
    skipped.push_back("board: removed " + folder_.path() + "/" + name + ": " + why);
    folder_.remove(name);
  }
  std::sort(records.begin(), records.end(), [](const auto &a, const auto &b) { return a.round < b.round; });
  return records;
}

bool BoardFolder::read(const std::string &name, RoundRecord &record, std::string &why) const {
  client::SocketFd file = folder_.openFile(name);
  struct stat st {};
  const size_t tableBytes = rows_ * dataLen_;
  if (file.get() < 0 || fstat(file.get(), &st) != 0) {
    why = "it cannot be read";
    return false;
  }
  if (static_cast<size_t>(st.st_size) != kHeaderBytes + tableBytes) {
    why = "it is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(kHeaderBytes + tableBytes);
    return false;
  }
  protocol::Bytes bytes(kHeaderBytes + tableBytes);
  if (pread(file.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    why = "it cannot be read";
    return false;
  }
  const uint8_t *at = bytes.data() + sizeof kKind;
  if (!std::equal(kKind, kKind + sizeof kKind, bytes.data()) ||
      protocol::loadBigEndian(at + 24, 4) != rows_ || protocol::loadBigEndian(at + 28, 4) != dataLen_) {
    why = "it is of another kind or another table's shape";
    return false;
  }
  record.round = protocol::loadBigEndian(at, 8);
  record.unixTime = static_cast<int64_t>(protocol::loadBigEndian(at + 8, 8));
  record.writers = protocol::loadBigEndian(at + 16, 8);
  record.table = std::make_shared<const protocol::Bytes>(bytes.begin() + static_cast<long>(kHeaderBytes), bytes.end());
  why.clear();
  return true;
}

void BoardFolder::keep(const RoundRecord &record) const {
  protocol::Bytes bytes(kHeaderBytes);
  std::copy(kKind, kKind + sizeof kKind, bytes.begin());
  uint8_t *at = bytes.data() + sizeof kKind;
  protocol::storeBigEndian(at, record.round, 8);
  protocol::storeBigEndian(at + 8, static_cast<uint64_t>(record.unixTime), 8);
  protocol::storeBigEndian(at + 16, record.writers, 8);
  protocol::storeBigEndian(at + 24, rows_, 4);
  protocol::storeBigEndian(at + 28, dataLen_, 4);
  bytes.insert(bytes.end(), record.table->begin(), record.table->end());
  const std::string name = fileName(record.round);
  const std::string part = name + kPartSuffix;
  const client::SocketFd file = folder_.createFile(part);
  if (!writeSynced(file.get(), bytes.data(), bytes.size(), 0))
    throw std::runtime_error("cannot write " + folder_.path() + "/" + part + ": " + std::strerror(errno));
  folder_.replace(part, name);
}

void BoardFolder::forget(uint64_t round) const { folder_.remove(fileName(round)); }

}  // namespace devserver
