// A source of bytes that the decoders pull from exactly as far as they need.
#ifndef LIB_BYTE_READER_H
#define LIB_BYTE_READER_H

#include <cstddef>
#include <cstdint>

namespace wire {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads exactly n bytes into out. Returns false at the end of the stream or
  // on an error (what is then in out is undefined); never reads more than n.
  virtual bool readExact(uint8_t *out, size_t n) = 0;
};

}  // namespace wire

#endif
