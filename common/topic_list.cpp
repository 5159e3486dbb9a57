/*
 * Finds the end of a JSON value in a byte stream and decodes it as a list of strings. The receiver
 * reads in chunks and passes each to the scanner, which keeps its place between calls; once the
 * value closes, the buffered bytes go to the JSON parser. The checker runs the same scanner and
 * parser over a whole text, but throws where the decoder would return an empty list.
 */
#include "topic_list.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "client_error.h"

namespace posting::common {

namespace {

bool isJsonWhiteSpace(uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r'; }

constexpr size_t kReadSize = 16384;  // one TLS record's largest payload

}  // namespace

// Brackets inside strings do not count: in ["a]"] the first ] is skipped and the last brings the
// depth to 0. Both bracket kinds share one depth, so [} also ends the scan and is left for the
// parser to refuse.
bool JsonValueScanner::scanByte(uint8_t byte) {
  if (!started_) {
    if (isJsonWhiteSpace(byte)) return false;
    started_ = true;
    if (byte == '"') {
      inString_ = true;
    } else if (byte == '[' || byte == '{') {
      depth_ = 1;
    } else {
      state_ = State::Undelimited;
      return true;
    }
    return false;
  }
  if (inString_) {
    if (escaped_) {
      escaped_ = false;
    } else if (byte == '\\') {
      escaped_ = true;
    } else if (byte == '"') {
      inString_ = false;
    }
  } else if (byte == '"') {
    inString_ = true;
  } else if (byte == '[' || byte == '{') {
    ++depth_;
  } else if (byte == ']' || byte == '}') {
    --depth_;
  }
  // A top-level string never raises the depth, so its closing quote completes the value here.
  if (!inString_ && depth_ == 0) {
    state_ = State::Complete;
    return true;
  }
  return false;
}

size_t JsonValueScanner::feed(const uint8_t *data, size_t n) {
  if (state_ != State::Incomplete) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (scanByte(data[i])) return state_ == State::Complete ? i + 1 : i;
  }
  return n;
}

std::vector<std::string> decodeTopicList(const uint8_t *text, size_t n) {
  // With exceptions off, bad JSON gives a discarded value, which is no array.
  const nlohmann::json value = nlohmann::json::parse(text, text + n, nullptr, false);
  if (!value.is_array()) return {};
  std::vector<std::string> tmpTopicList;
  tmpTopicList.reserve(value.size());
  for (const nlohmann::json &element : value) {
    if (!element.is_string()) return {};
    tmpTopicList.push_back(element.get<std::string>());
  }
  return tmpTopicList;
}

void checkTopicList(const std::string &text) {
  if (text.size() > kTopicListBound)
    throw ClientError("is longer than " + std::to_string(kTopicListBound >> 20) + " MiB, the most a client reads");
  JsonValueScanner scanner;
  const size_t used = scanner.feed(reinterpret_cast<const uint8_t *>(text.data()), text.size());
  // Even a trailing newline is refused. Text that is incomplete or undelimited passes here and
  // fails the parse below.
  if (scanner.state() == JsonValueScanner::State::Complete && used != text.size())
    throw ClientError("has bytes after its JSON value, which a client would drop");
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const bool strings = value.is_array() && std::all_of(value.begin(), value.end(),
                                                       [](const nlohmann::json &e) { return e.is_string(); });
  if (!strings) throw ClientError("is not a JSON array of strings");
}

std::vector<std::string> receiveTopicList(ByteSource &leaderConn) {
  std::vector<uint8_t> recTopicList;
  JsonValueScanner scanner;
  while (recTopicList.size() < kTopicListBound) {
    const size_t start = recTopicList.size();
    // The buffer grows before the read and is trimmed to what arrived afterwards, so the next
    // chunk follows without a gap.
    recTopicList.resize(std::min(start + kReadSize, kTopicListBound));
    const size_t got = leaderConn.readSome(recTopicList.data() + start, recTopicList.size() - start);
    if (got == 0) throw ClientError("cannot read the topic list: " + leaderConn.failure());
    const size_t used = scanner.feed(recTopicList.data() + start, got);
    switch (scanner.state()) {
      case JsonValueScanner::State::Complete:
        // The scanner counts from this chunk's start: with start 16384 and used 10, the value ends
        // at 16394.
        return decodeTopicList(recTopicList.data(), start + used);
      case JsonValueScanner::State::Undelimited:
        return {};
      case JsonValueScanner::State::Incomplete:
        recTopicList.resize(start + got);
        break;
    }
  }
  // Reached only when the buffer is full and the value still open; one ending exactly at the bound
  // has already been returned.
  throw ClientError("the topic list is longer than " + std::to_string(kTopicListBound >> 20) +
                    " MiB; the stream cannot be followed past it");
}

}  // namespace posting::common
