/*
 * Serves exact byte counts out of a buffer that is refilled from the source only once it is empty.
 */
#include "byte_source.h"

#include <algorithm>
#include <cstring>

namespace posting::common {

BufferedByteReader::BufferedByteReader(ByteSource &source, size_t bufferBytes)
    : source_(source), buffer_(bufferBytes) {}

bool BufferedByteReader::readExact(uint8_t *out, size_t n) {
  while (n > 0) {
    if (begin_ == end_) {
      begin_ = 0;
      // A return of 0 leaves both indices at 0, a valid empty buffer; bytes already copied to out
      // are not put back.
      end_ = source_.readSome(buffer_.data(), buffer_.size());
      if (end_ == 0) return false;
    }
    size_t take = std::min(n, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    out += take;
    n -= take;
  }
  return true;
}

void BufferedByteReader::peek(uint8_t *out, size_t n) const {
  std::memcpy(out, buffer_.data() + begin_, std::min(n, buffered()));
}

}  // namespace posting::common
