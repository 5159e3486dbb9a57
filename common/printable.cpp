/*
 * Escapes text byte by byte so that control characters cannot break up a line.
 */
#include "printable.h"

#include <cstdio>

namespace posting::common {

std::string printable(const std::string &text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for four characters, such as \x1b, and the terminating zero.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace posting::common
