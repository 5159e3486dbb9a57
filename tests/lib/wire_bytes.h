// Helpers of the encoding tests: bytes from spaced hex, messages, streams.
#ifndef DPF_TESTS_LIB_WIRE_BYTES_H
#define DPF_TESTS_LIB_WIRE_BYTES_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "posting/records/wire.h"
#include "test_support.h"

namespace wire_bytes {

using Bytes = std::vector<uint8_t>;

// Bytes from hex digits; spaces are ignored.
inline Bytes hex(std::string digits) {
  std::string packed;
  for (char c : digits)
    if (c != ' ') packed += c;
  return testing_support::fromHex(packed);
}

inline std::string hexOf(const Bytes &bytes) { return testing_support::toHex(bytes.data(), bytes.size()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// One message (length, then body) from its body.
inline Bytes message(const Bytes &body) {
  Bytes out;
  posting::records::putMessage(out, body);
  return out;
}

inline Bytes message(const std::string &bodyHex) { return message(hex(bodyHex)); }

}  // namespace wire_bytes

#endif
