// A source of bytes that the decoders pull from exactly as far as they need.
#ifndef LIB_BYTE_READER_H
#define LIB_BYTE_READER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace posting::records {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads exactly n bytes into out. Returns false at the end of the stream or
  // on an error (what is then in out is undefined); never reads more than n.
  virtual bool readExact(uint8_t *out, size_t n) = 0;
};

// A ByteReader over bytes in memory that counts how many it has handed out.
// A read that asks for more than is left fails and consumes nothing. The
// bytes must outlive the reader. Not thread-safe.
class BufferReader : public ByteReader {
 public:
  BufferReader(const uint8_t *data, size_t len) : data_(data), len_(len) {}
  explicit BufferReader(const std::vector<uint8_t> &bytes) : BufferReader(bytes.data(), bytes.size()) {}

  bool readExact(uint8_t *out, size_t n) override {
    if (n > len_ - consumed_) return false;
    std::copy_n(data_ + consumed_, n, out);
    consumed_ += n;
    return true;
  }
  size_t consumed() const { return consumed_; }

 private:
  const uint8_t *data_;
  size_t len_;
  size_t consumed_ = 0;
};

}  // namespace posting::records

#endif
