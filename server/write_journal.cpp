#include "write_journal.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace posting::server {

using common::appendBigEndian;
using common::Bytes;
using common::loadBigEndian;

namespace {

const char kJournal[] = "journal";
const char kNewJournal[] = "journal.new";

constexpr size_t kLengthBytes = 4;
constexpr size_t kChecksumBytes = SHA256_DIGEST_LENGTH;
constexpr uint8_t kHeaderRecord = 'H';
constexpr uint8_t kWritesRecord = 'W';
constexpr uint8_t kMagic[8] = {'d', 'p', 'f', 'j', 'r', 'n', 'l', '2'};

// Wipes a buffer that held key shares when it goes out of scope.
struct WipedBytes {
  Bytes bytes;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// A record is framed around its payload: beginRecord keeps room for the
// length at the end of out and returns where the record starts; the payload
// is appended after it; endRecord fills in the length and appends the
// checksum.
size_t beginRecord(Bytes &out) {
  const size_t start = out.size();
  out.resize(start + kLengthBytes);
  return start;
}

void endRecord(Bytes &out, size_t start) {
  const size_t payload = out.size() - start - kLengthBytes;
  if (payload > UINT32_MAX) throw std::runtime_error("a journal record of " + std::to_string(payload) + " bytes");
  common::storeBigEndian(out.data() + start, payload, kLengthBytes);
  out.resize(out.size() + kChecksumBytes);
  SHA256(out.data() + start, kLengthBytes + payload, out.data() + out.size() - kChecksumBytes);
}

void appendHeader(Bytes &out, TableShape shape, const std::vector<WriteJournal::Closed> &closings) {
  const size_t start = beginRecord(out);
  out.push_back(kHeaderRecord);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  appendBigEndian(out, shape.rows, 4);
  appendBigEndian(out, shape.dataLen, 8);
  out.push_back(static_cast<uint8_t>(closings.size()));
  for (const WriteJournal::Closed &closed : closings) {
    out.push_back(static_cast<uint8_t>(closed.how));
    appendBigEndian(out, closed.round, 8);
  }
  endRecord(out, start);
}

// Whether a closing read from a header is one: a known outcome, and a
// round after those of the closings before it.
bool validClosing(const std::vector<WriteJournal::Closed> &before, uint8_t how, uint64_t round) {
  return how >= static_cast<uint8_t>(WriteJournal::Closing::kPublished) &&
         how <= static_cast<uint8_t>(WriteJournal::Closing::kHandedOut) &&
         (before.empty() || round > before.back().round);
}

// One record of writes, all of round.
void appendWrites(Bytes &out, uint64_t round, const std::vector<const JournalWrite *> &writes) {
  const size_t start = beginRecord(out);
  out.push_back(kWritesRecord);
  appendBigEndian(out, round, 8);
  appendBigEndian(out, writes.size(), 4);
  for (const JournalWrite *write : writes) {
    appendBigEndian(out, write->writer, 4);
    appendBigEndian(out, write->key.size(), 4);
    out.insert(out.end(), write->key.begin(), write->key.end());
  }
  endRecord(out, start);
}

std::vector<const JournalWrite *> pointersTo(const std::vector<JournalWrite> &writes) {
  std::vector<const JournalWrite *> pointers;
  for (const JournalWrite &write : writes) pointers.push_back(&write);
  return pointers;
}

// Reads the fields of one record's payload in order; every read past its
// end fails, and so does the payload once any has.
class PayloadReader {
 public:
  PayloadReader(const uint8_t *at, size_t n) : at_(at), left_(n) {}
  uint64_t number(size_t n) {
    const uint8_t *field = take(n);
    return field ? loadBigEndian(field, n) : 0;
  }
  const uint8_t *take(size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      return nullptr;
    }
    const uint8_t *field = at_;
    at_ += n;
    left_ -= n;
    return field;
  }
  bool ok() const { return ok_; }
  // Whether every read succeeded and nothing is left.
  bool whole() const { return ok_ && left_ == 0; }

 private:
  const uint8_t *at_;
  size_t left_;
  bool ok_ = true;
};

// The payload of the record at offset of the n bytes at file, or nothing
// when it is cut short or fails its checksum; next is where the record
// after it starts.
std::optional<PayloadReader> recordAt(const uint8_t *file, size_t n, size_t offset, size_t &next) {
  if (n - offset < kLengthBytes) return std::nullopt;
  const size_t length = loadBigEndian(file + offset, kLengthBytes);
  if (n - offset - kLengthBytes < length + kChecksumBytes) return std::nullopt;
  uint8_t checksum[kChecksumBytes];
  SHA256(file + offset, kLengthBytes + length, checksum);
  if (CRYPTO_memcmp(checksum, file + offset + kLengthBytes + length, kChecksumBytes) != 0) return std::nullopt;
  next = offset + kLengthBytes + length + kChecksumBytes;
  return PayloadReader(file + offset + kLengthBytes, length);
}

Bytes readAll(int fd, const std::string &where) {
  struct stat st {};
  if (fstat(fd, &st) != 0) throw std::runtime_error("cannot read " + where + ": " + std::strerror(errno));
  Bytes bytes(static_cast<size_t>(st.st_size));
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("cannot read " + where + ": " + std::strerror(got < 0 ? errno : EIO));
    done += static_cast<size_t>(got);
  }
  return bytes;
}

}  // namespace

JournalWrite::~JournalWrite() { OPENSSL_cleanse(key.data(), key.size()); }

WriteJournal::WriteJournal(const StateFolder &folder, TableShape shape)
    : folder_(folder), shape_(shape), fd_(folder.openFile(kJournal)) {
  if (fd_.get() < 0) {
    rewrite({}, {});
    return;
  }
  const TableShape had = read();
  if (had == shape_) return;
  if (!writes_.empty())
    throw std::runtime_error("the journal in " + folder_.path() + " holds round " + std::to_string(writes_[0].round) +
                             "'s writes for a table of " + std::to_string(had.rows) + " rows of " +
                             std::to_string(had.dataLen) + " bytes, not this server's " + std::to_string(shape_.rows) +
                             " rows of " + std::to_string(shape_.dataLen));
  rewrite(closings_, {});
}

// The header, then every record of writes up to the first that is cut
// short, fails its checksum or does not parse (a write of another round
// than the open one, or than the last closed when it was handed out, among
// them): the journal is cut there.
TableShape WriteJournal::read() {
  const std::string where = folder_.path() + "/" + kJournal;
  const WipedBytes file{readAll(fd_.get(), where)};
  const Bytes &bytes = file.bytes;
  size_t next = 0;
  std::optional<PayloadReader> header = recordAt(bytes.data(), bytes.size(), 0, next);
  TableShape shape;
  if (header) {
    const bool typed = header->number(1) == kHeaderRecord;
    const uint8_t *magic = header->take(sizeof kMagic);
    shape.rows = static_cast<uint32_t>(header->number(4));
    shape.dataLen = header->number(8);
    const uint64_t count = header->number(1);
    bool valid = count <= kKeptClosings;
    for (uint64_t i = 0; i < count && valid && header->ok(); ++i) {
      const uint8_t how = static_cast<uint8_t>(header->number(1));
      const uint64_t round = header->number(8);
      valid = validClosing(closings_, how, round);
      closings_.push_back({round, static_cast<Closing>(how)});
    }
    if (!typed || !magic || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || !header->whole() || !valid)
      header.reset();
  }
  if (!header) throw std::runtime_error(where + " is no journal of this server's, or its header is damaged");
  if (!closings_.empty()) closed_ = closings_.back();

  size_t end = next;
  while (std::optional<PayloadReader> record = recordAt(bytes.data(), bytes.size(), end, next)) {
    std::vector<JournalWrite> batch;
    const bool typed = record->number(1) == kWritesRecord;
    const uint64_t round = record->number(8);
    const uint64_t count = record->number(4);
    for (uint64_t i = 0; i < count && record->ok(); ++i) {
      const uint32_t writer = static_cast<uint32_t>(record->number(4));
      const size_t keyLen = record->number(4);
      const uint8_t *key = record->take(keyLen);
      if (key && keyLen > 0) batch.emplace_back(round, writer, Bytes(key, key + keyLen));
    }
    const bool handedOut = closed_ && round == closed_->round && closed_->how == Closing::kHandedOut;
    const bool held =
        (handedOut || !closed_ || round > closed_->round) && (writes_.empty() || writes_[0].round == round);
    if (!typed || !record->whole() || batch.empty() || batch.size() != count || !held) break;
    std::move(batch.begin(), batch.end(), std::back_inserter(writes_));
    end = next;
  }
  keepsHandedOut_ = closed_ && !writes_.empty() && writes_[0].round == closed_->round;
  end_ = static_cast<off_t>(end);
  cutBytes_ = bytes.size() - end;
  if (cutBytes_ != 0 && (ftruncate(fd_.get(), end_) != 0 || fdatasync(fd_.get()) != 0))
    throw std::runtime_error("cannot cut the torn tail off " + where + ": " + std::strerror(errno));
  return shape;
}

void WriteJournal::append(uint64_t round, std::vector<JournalWrite> writes) {
  usable();
  if ((closed_ && round <= closed_->round) || (!keepsHandedOut_ && !writes_.empty() && writes_[0].round != round))
    throw std::logic_error("writes of round " + std::to_string(round) + " do not belong in the journal's open round");
  if (writes.empty()) return;
  if (keepsHandedOut_) {
    rewrite(closings_, pointersTo(writes));
    writes_ = std::move(writes);
    keepsHandedOut_ = false;
    return;
  }
  WipedBytes record;
  appendWrites(record.bytes, round, pointersTo(writes));
  broken_ = true;  // until the record is whole and synced
  if (!writeSynced(fd_.get(), record.bytes.data(), record.bytes.size(), end_))
    throw std::runtime_error("cannot write the journal in " + folder_.path() + ": " + std::strerror(errno));
  broken_ = false;
  end_ += static_cast<off_t>(record.bytes.size());
  std::move(writes.begin(), writes.end(), std::back_inserter(writes_));
}

void WriteJournal::close(uint64_t round, Closing how) {
  usable();
  if ((closed_ && round <= closed_->round) || (!keepsHandedOut_ && !writes_.empty() && round < writes_[0].round))
    throw std::logic_error("round " + std::to_string(round) + " cannot be closed: it is not open");
  std::vector<Closed> closings = closings_;
  closings.push_back({round, how});
  if (closings.size() > kKeptClosings) closings.erase(closings.begin());
  const bool keeps = how == Closing::kHandedOut && !keepsHandedOut_ && !writes_.empty() && writes_[0].round == round;
  rewrite(closings, keeps ? pointersTo(writes_) : std::vector<const JournalWrite *>{});
  closings_ = std::move(closings);
  closed_ = closings_.back();
  keepsHandedOut_ = keeps;
  if (!keeps) writes_.clear();
}

void WriteJournal::confirm(uint64_t round) {
  usable();
  if (closings_.empty() || !(closings_.back() == Closed{round, Closing::kHandedOut})) return;
  std::vector<Closed> closings = closings_;
  closings.back().how = Closing::kPublished;
  rewrite(closings, keepsHandedOut_ ? std::vector<const JournalWrite *>{} : pointersTo(writes_));
  closings_ = std::move(closings);
  closed_ = closings_.back();
  if (keepsHandedOut_) writes_.clear();
  keepsHandedOut_ = false;
}

void WriteJournal::release() {
  usable();
  if (!keepsHandedOut_) return;
  rewrite(closings_, {});
  writes_.clear();
  keepsHandedOut_ = false;
}

void WriteJournal::retain(const std::function<bool(const JournalWrite &)> &keep) {
  usable();
  if (keepsHandedOut_)
    throw std::logic_error("the writes of round " + std::to_string(writes_[0].round) +
                           ", handed out, cannot be changed");
  std::vector<const JournalWrite *> kept;
  for (const JournalWrite &write : writes_)
    if (keep(write)) kept.push_back(&write);
  rewrite(closings_, kept);
  std::vector<JournalWrite> left;
  for (size_t i = 0, k = 0; i < writes_.size(); ++i)
    if (k < kept.size() && kept[k] == &writes_[i]) {
      left.push_back(std::move(writes_[i]));
      ++k;
    }
  writes_ = std::move(left);
}

// A whole new journal of the header and writes (one record each), made
// beside the old one, synced, and renamed over it: a crash leaves one or
// the other, whole.
void WriteJournal::rewrite(const std::vector<Closed> &closings, const std::vector<const JournalWrite *> &writes) {
  WipedBytes content;
  appendHeader(content.bytes, shape_, closings);
  for (const JournalWrite *write : writes) appendWrites(content.bytes, write->round, {write});
  broken_ = true;  // until the new journal is in place
  common::SocketFd file = folder_.createFile(kNewJournal);
  if (!writeSynced(file.get(), content.bytes.data(), content.bytes.size(), 0))
    throw std::runtime_error("cannot write " + folder_.path() + "/" + kNewJournal + ": " + std::strerror(errno));
  folder_.replace(kNewJournal, kJournal);
  broken_ = false;
  fd_ = std::move(file);
  end_ = static_cast<off_t>(content.bytes.size());
}

void WriteJournal::usable() const {
  if (broken_)
    throw std::runtime_error("the journal in " + folder_.path() +
                             " failed to write earlier: nothing more is accepted until a restart");
}

}  // namespace posting::server
