// Sources of bytes as the transport delivers them, a posting::records::ByteReader that
// reads exact counts from such a source through a buffer of its own, and
// sinks that take bytes to send.
#ifndef CLIENT_BYTE_SOURCE_H
#define CLIENT_BYTE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "posting/records/byte_reader.h"

namespace posting::common {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Waits for bytes and copies at most capacity (> 0) of those that have
  // arrived into out; a TLS connection returns at most one record per call.
  // Returns the count, or 0 at the end of the stream or on an error.
  virtual size_t readSome(uint8_t *out, size_t capacity) = 0;
  // Why the last readSome returned 0; empty while nothing failed.
  virtual std::string failure() const = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Sends all n bytes; throws ClientError when the connection fails.
  virtual void writeAll(const uint8_t *data, size_t n) = 0;
};

// Reads exact byte counts from a source. Bytes that arrive beyond the count
// asked for (the rest of a TLS record) stay in the buffer for the next call,
// so consecutive messages can share records. Not thread-safe.
class BufferedByteReader : public records::ByteReader {
 public:
  // bufferBytes: the most read from the source at once (by default a TLS
  // record's largest payload).
  explicit BufferedByteReader(ByteSource &source, size_t bufferBytes = kBufferSize);
  // False once the source ends or fails before n bytes have arrived.
  bool readExact(uint8_t *out, size_t n) override;
  // The bytes that have arrived and are not read yet: reading no more than
  // these never waits on the source.
  size_t buffered() const { return end_ - begin_; }
  // Copies the first n (at most buffered()) of them, leaving them unread.
  void peek(uint8_t *out, size_t n) const;

 private:
  static constexpr size_t kBufferSize = 16384;  // a TLS record's largest payload
  ByteSource &source_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
};

}  // namespace posting::common

#endif
