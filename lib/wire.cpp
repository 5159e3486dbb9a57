/*
 * Reads and writes the basic units of the binary encoding: numbers, floats, byte runs, texts, big
 * integers and length-prefixed messages. Almost everything rests on the unsigned number, which
 * signed numbers and floats are mapped onto and which prefixes runs and messages with their
 * length. Reader works over bytes in memory and keeps a reason for failure, while readMessage
 * pulls from a ByteReader.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace posting::records {

namespace {

constexpr size_t kMaxNumberBytes = 8;
constexpr uint8_t kBigIntVersion = 1;

// How many bytes follow the first byte of an unsigned number; false for a
// count byte that announces more than eight.
bool followingBytes(uint8_t first, size_t &count) {
  if (first < 0x80) {
    count = 0;
    return true;
  }
  // The count is stored negated in one byte: 0xFE gives 256 - 254 = 2 bytes, and 0xF8 gives the
  // largest accepted count, 8. 0x80 to 0xF7 are refused.
  count = 256 - first;
  return count <= kMaxNumberBytes;
}

}  // namespace

void putUnsigned(std::vector<uint8_t> &out, uint64_t u) {
  if (u < 0x80) {
    out.push_back((uint8_t)u);
    return;
  }
  uint8_t bytes[kMaxNumberBytes];
  size_t count = 0;
  // Fills the buffer from its end, so the bytes come out most significant first without leading
  // zeros. 300 is 0x012C: count becomes 2 and the output is FE 01 2C.
  for (; u != 0; u >>= 8) bytes[kMaxNumberBytes - 1 - count++] = (uint8_t)u;
  out.push_back((uint8_t)(256 - count));
  out.insert(out.end(), bytes + kMaxNumberBytes - count, bytes + kMaxNumberBytes);
}

// The lowest bit holds the sign, and negative numbers are complemented first so that small ones
// stay short: 3 becomes 6, -3 becomes 5.
void putSigned(std::vector<uint8_t> &out, int64_t n) {
  const uint64_t bits = (uint64_t)n;
  putUnsigned(out, n < 0 ? (~bits << 1) | 1 : bits << 1);
}

void putFloat(std::vector<uint8_t> &out, double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Swapping the bytes moves the often-zero low end of the fraction to the top, where putUnsigned
  // drops it: 1.0 is 0x3FF0000000000000, swapped 0xF03F, written FE F0 3F.
  putUnsigned(out, __builtin_bswap64(bits));
}

void putBytes(std::vector<uint8_t> &out, const uint8_t *data, size_t len) {
  putUnsigned(out, len);
  out.insert(out.end(), data, data + len);
}

void putText(std::vector<uint8_t> &out, const std::string &text) {
  putBytes(out, (const uint8_t *)text.data(), text.size());
}

void putMessage(std::vector<uint8_t> &out, const std::vector<uint8_t> &body) {
  putBytes(out, body.data(), body.size());
}

std::vector<uint8_t> encodeBigInt(const std::vector<uint8_t> &magnitude, bool negative) {
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) start++;
  std::vector<uint8_t> out(1 + magnitude.size() - start);
  // The version sits above the sign bit, so the first byte is 2, or 3 for a negative number. Zero
  // is that byte alone.
  out[0] = (uint8_t)(kBigIntVersion << 1 | (negative ? 1 : 0));
  std::copy(magnitude.begin() + start, magnitude.end(), out.begin() + 1);
  return out;
}

bool decodeBigInt(const std::vector<uint8_t> &encoded, std::vector<uint8_t> &magnitude, bool &negative) {
  magnitude.clear();
  negative = false;
  // No bytes at all read as zero, with an empty magnitude.
  if (encoded.empty()) return true;
  if (encoded[0] >> 1 != kBigIntVersion) return false;
  negative = encoded[0] & 1;
  size_t start = 1;
  while (start < encoded.size() && encoded[start] == 0) start++;
  magnitude.assign(encoded.begin() + start, encoded.end());
  // Zero has no sign here, even if its sign bit was set.
  if (magnitude.empty()) negative = false;
  return true;
}

// Keeps the first reason, so a later failure cannot hide the cause; returning false lets callers
// fail in one statement.
bool Reader::fail(const std::string &why) {
  if (why_.empty()) why_ = why;
  return false;
}

bool Reader::readUnsigned(uint64_t &u) {
  if (at_ == end_) return fail("truncated number");
  const uint8_t first = *at_++;
  size_t count;
  if (!followingBytes(first, count)) return fail("malformed number");
  if (count == 0) {
    u = first;
    return true;
  }
  if (count > remaining()) return fail("truncated number");
  u = 0;
  for (size_t i = 0; i < count; i++) u = u << 8 | *at_++;
  return true;
}

bool Reader::readSigned(int64_t &n) {
  uint64_t u;
  if (!readUnsigned(u)) return false;
  n = (int64_t)((u & 1) ? ~(u >> 1) : u >> 1);
  return true;
}

bool Reader::readFloat(double &x) {
  uint64_t u;
  if (!readUnsigned(u)) return false;
  const uint64_t bits = __builtin_bswap64(u);
  std::memcpy(&x, &bits, sizeof x);
  return true;
}

bool Reader::readCount(uint64_t &n, size_t minItemBytes) {
  if (!readUnsigned(n)) return false;
  // Dividing avoids the overflow that n * minItemBytes could hit with a huge count. minItemBytes
  // must not be zero.
  if (n > remaining() / minItemBytes)
    return fail("count " + std::to_string(n) + " beyond the " + std::to_string(remaining()) + " bytes left");
  return true;
}

// Hands out a pointer into the reader's own bytes, not a copy, so data is usable only as long as
// they are.
bool Reader::readByteRun(const uint8_t *&data, size_t &len) {
  uint64_t n;
  if (!readCount(n, 1)) return false;
  data = at_;
  len = (size_t)n;
  at_ += len;
  return true;
}

bool Reader::readText(std::string &text) {
  const uint8_t *data;
  size_t len;
  if (!readByteRun(data, len)) return false;
  text.assign((const char *)data, len);
  return true;
}

bool Reader::skipByteRun() {
  const uint8_t *data;
  size_t len;
  return readByteRun(data, len);
}

// Reads the length byte by byte, because a ByteReader cannot take back bytes read too far.
bool readMessage(ByteReader &in, size_t maxLength, std::vector<uint8_t> &body, std::string &why) {
  uint8_t byte;
  if (!in.readExact(&byte, 1)) {
    why = "the stream ended before a message";
    return false;
  }
  size_t count;
  if (!followingBytes(byte, count)) {
    why = "malformed message length";
    return false;
  }
  uint64_t length = count == 0 ? byte : 0;
  for (size_t i = 0; i < count; i++) {
    if (!in.readExact(&byte, 1)) {
      why = "the stream ended inside a message length";
      return false;
    }
    length = length << 8 | byte;
  }
  // Must come before the resize, or a few bytes of input could demand a huge allocation.
  if (length > maxLength) {
    why = "message length " + std::to_string(length) + " beyond the limit of " + std::to_string(maxLength);
    return false;
  }
  body.resize((size_t)length);
  if (length != 0 && !in.readExact(body.data(), body.size())) {
    why = "the stream ended inside a message";
    return false;
  }
  return true;
}

}  // namespace posting::records
