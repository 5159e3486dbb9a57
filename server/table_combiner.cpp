#include "table_combiner.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace posting::server {

namespace {

// Fewer bytes than this a thread are not worth starting one for.
constexpr size_t kMinBytesPerThread = size_t{8} << 20;

// XORs n bytes from `from` into `into`, eight at a time; true when the
// result has a nonzero byte.
bool xorBytes(uint8_t *into, const uint8_t *from, size_t n) {
  uint64_t any = 0;
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t a, b;
    std::memcpy(&a, into + i, sizeof a);
    std::memcpy(&b, from + i, sizeof b);
    a ^= b;
    std::memcpy(into + i, &a, sizeof a);
    any |= a;
  }
  for (; i < n; ++i) any |= (into[i] ^= from[i]);
  return any != 0;
}

}  // namespace

TableCombiner::TableCombiner(std::vector<uint8_t> &table, size_t dataLen, int threads)
    : table_(table), dataLen_(dataLen), threads_(std::max(threads, 1)) {
  if (dataLen == 0) throw std::logic_error("a table of rows of no bytes");
}

// The part's head up to the next row boundary, its whole rows on the
// threads, then its tail: the row it ends in goes on with the next part.
void TableCombiner::xorPart(size_t offset, const uint8_t *part, size_t n) {
  if (offset != next_ || n > table_.size() - offset)
    throw std::logic_error("a part of the table out of order");
  uint8_t *into = table_.data() + offset;
  const size_t intoRow = offset % dataLen_;
  const size_t head = intoRow == 0 ? 0 : std::min(n, dataLen_ - intoRow);
  rowInUse_ = xorBytes(into, part, head) || rowInUse_;
  if (head > 0 && intoRow + head == dataLen_) {
    rowsInUse_ += rowInUse_;
    rowInUse_ = false;
  }
  const size_t rows = (n - head) / dataLen_;
  rowsInUse_ += xorRows(into + head, part + head, rows);
  const size_t tail = head + rows * dataLen_;
  rowInUse_ = xorBytes(into + tail, part + tail, n - tail) || rowInUse_;
  next_ = offset + n;
}

// Whole rows, split among the threads; the rows in use among them.
size_t TableCombiner::xorRows(uint8_t *into, const uint8_t *from, size_t rows) const {
  const size_t byBytes = std::max<size_t>(1, rows * dataLen_ / kMinBytesPerThread);
  const size_t threads = std::min(static_cast<size_t>(threads_), byBytes);
  std::vector<size_t> inUse(threads, 0);
  const auto combine = [&](size_t t) {
    size_t count = 0;
    for (size_t row = rows * t / threads; row < rows * (t + 1) / threads; ++row)
      count += xorBytes(into + row * dataLen_, from + row * dataLen_, dataLen_);
    inUse[t] = count;
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(combine, t);
    } catch (const std::system_error &) {
      combine(t);  // no thread to be had: this one does the part
    }
  }
  combine(0);
  for (auto &helper : helpers) helper.join();
  size_t total = 0;
  for (size_t count : inUse) total += count;
  return total;
}

}  // namespace posting::server
