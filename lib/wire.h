// Primitives of the self-describing binary encoding: unsigned and signed
// numbers, floating-point numbers, byte strings, texts, big integers, the
// reader that takes them from a message body held in memory, and the framing
// of messages (a length, then the body).
#ifndef LIB_WIRE_H
#define LIB_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "byte_reader.h"

namespace posting::records {

// Appends u: below 128 the single byte u; otherwise a count byte (the number
// of bytes that follow, negated, as a signed byte: 0xFF for 1 ... 0xF8 for 8),
// then u big-endian without leading zero bytes.
void putUnsigned(std::vector<uint8_t> &out, uint64_t u);

// Appends n as the unsigned number 2n when n >= 0 and 2(-n-1)+1 when n < 0.
void putSigned(std::vector<uint8_t> &out, int64_t n);

// Appends x as the unsigned number whose bytes are x's 64-bit IEEE pattern
// reversed (so that small integral values take few bytes).
void putFloat(std::vector<uint8_t> &out, double x);

// Appends the byte count as an unsigned number, then the bytes.
void putBytes(std::vector<uint8_t> &out, const uint8_t *data, size_t len);
void putText(std::vector<uint8_t> &out, const std::string &text);

// Appends one message: the body's length as an unsigned number, then the body.
void putMessage(std::vector<uint8_t> &out, const std::vector<uint8_t> &body);

// The external encoding of a big integer: one byte holding the format version
// 1 shifted left by one, plus 1 if the number is negative, then the magnitude
// big-endian. Leading zero bytes of magnitude are dropped.
std::vector<uint8_t> encodeBigInt(const std::vector<uint8_t> &magnitude, bool negative);

// Parses the external encoding of a big integer (no bytes at all mean zero).
// Returns false on an unknown format version; the magnitude comes back
// without leading zero bytes (empty for zero).
bool decodeBigInt(const std::vector<uint8_t> &encoded, std::vector<uint8_t> &magnitude, bool &negative);

// Reads primitives from a message body held in memory, never past its end.
// Every read returns false at the end of the body or on a malformed value and
// keeps the first failure's reason in why(); decoders report their own
// failures through fail() so that one reason travels back. Not thread-safe.
class Reader {
 public:
  // The bytes must outlive the reader.
  Reader(const uint8_t *data, size_t len) : at_(data), end_(data + len) {}

  bool readUnsigned(uint64_t &u);
  bool readSigned(int64_t &n);
  bool readFloat(double &x);
  // Reads a count of items of which each takes at least minItemBytes bytes;
  // fails when the rest of the body cannot hold that many, so a declared
  // count never exceeds what is really there.
  bool readCount(uint64_t &n, size_t minItemBytes);
  // Reads a byte count and points data at that many bytes of the body.
  bool readByteRun(const uint8_t *&data, size_t &len);
  bool readText(std::string &text);
  bool skipByteRun();

  size_t remaining() const { return (size_t)(end_ - at_); }
  // Records why (unless a reason is already kept) and returns false.
  bool fail(const std::string &why);
  const std::string &why() const { return why_; }

 private:
  const uint8_t *at_;
  const uint8_t *end_;
  std::string why_;
};

// Reads one message from in: its length byte by byte, then exactly the body,
// and nothing more. Returns false (why says so) when in ends or fails, when
// the length is malformed, or when it exceeds maxLength; body is then
// undefined. Allocates at most maxLength bytes whatever the length declared.
bool readMessage(ByteReader &in, size_t maxLength, std::vector<uint8_t> &body, std::string &why);

}  // namespace posting::records

#endif
