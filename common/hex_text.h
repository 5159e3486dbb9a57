// Bytes as lowercase hexadecimal text, and back: fingerprints and digests
// as operators read and give them.
#ifndef COMMON_HEX_TEXT_H
#define COMMON_HEX_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace posting::common {

// The n bytes at bytes as 2n lowercase hex digits.
std::string lowerHex(const uint8_t *bytes, size_t n);

// Reads text, exactly 2n hex digits in either case, into the n bytes at
// out; false, with out unspecified, for any other text.
bool readHex(const std::string &text, uint8_t *out, size_t n);

}  // namespace posting::common

#endif
