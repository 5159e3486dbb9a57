// Feeds arbitrary bytes to the reader of the followers' pins file
// (parsePinnedKeys) as the file's text. It must give pins of 64 lowercase hex
// digits, at most one a line, or refuse with ClientError naming a line of the
// text; and the same text with every line ended by "\r\n" must read the same
// (the same pins, or the same refusal).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "posting/common/client_error.h"
#include "posting/common/key_pins.h"

using namespace posting;

namespace {

const std::string kSource = "FOLLOWER_KEYS_FILE pins";

struct Reading {
  std::vector<std::string> pins;
  std::string refusal;  // empty when the text was read
};

Reading read(const std::string &text) {
  Reading reading;
  try {
    reading.pins = common::parsePinnedKeys(text, kSource);
  } catch (const common::ClientError &error) {
    reading.refusal = error.what();
  }
  return reading;
}

bool isPin(const std::string &pin) {
  return pin.size() == 64 && pin.find_first_not_of("0123456789abcdef") == std::string::npos;
}

size_t lineCount(const std::string &text) {
  size_t lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t end = text.find('\n', at);
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The line number a refusal names: "SOURCE, line N: ...".
size_t refusedLine(const std::string &refusal) {
  const std::string prefix = kSource + ", line ";
  if (refusal.rfind(prefix, 0) != 0) std::abort();
  const size_t digits = refusal.find_first_not_of("0123456789", prefix.size());
  if (digits == prefix.size() || digits == std::string::npos || refusal[digits] != ':') std::abort();
  return std::stoul(refusal.substr(prefix.size(), digits - prefix.size()));
}

std::string withCrlf(const std::string &text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const Reading reading = read(text);
  const size_t lines = lineCount(text);
  if (reading.refusal.empty()) {
    if (reading.pins.size() > lines) std::abort();
    for (const std::string &pin : reading.pins)
      if (!isPin(pin)) std::abort();
  } else {
    const size_t line = refusedLine(reading.refusal);
    if (line < 1 || line > lines) std::abort();
  }
  const Reading again = read(withCrlf(text));
  if (again.pins != reading.pins || again.refusal != reading.refusal) std::abort();
  return 0;
}
