// Feeds arbitrary bytes, up to the first zero byte (as the environment holds
// them), to the reader of the DPF_PRG_KEY setting. It must take exactly the
// texts of 32 hex digits, in either case, and give the bytes they spell.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/cipher.h"

namespace {

bool isKeyText(const std::string &text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  unsigned char key[16];
  const bool read = dpf::parsePrgKeySetting(text.c_str(), key);
  if (read != isKeyText(text)) std::abort();
  if (!read) return 0;
  for (size_t i = 0; i < sizeof key; ++i)
    if (key[i] != std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16)) std::abort();
  return 0;
}
