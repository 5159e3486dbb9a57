/*
 * Drains OpenSSL's error queue into one line of text.
 */
#include "openssl_ptr.h"

#include <openssl/err.h>

namespace posting::common {

std::string takeOpenSslErrors(const std::string &fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once none is left.
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? fallback : text;
}

}  // namespace posting::common
