/*
 * Splits input lines into topic and text, picks the leading topics and escapes text for display;
 * the functions share no state.
 */
#include "posts.h"

#include <algorithm>
#include <cstdio>

namespace client {

PostLine parsePostLine(const std::string &line, const std::vector<std::string> &topicList) {
  // Later separators stay in the text: with "news" listed, "news: a: b" posts "a: b" under "news".
  const size_t colon = line.find(": ");
  if (colon != std::string::npos) {
    const std::string topic = line.substr(0, colon);
    if (std::find(topicList.begin(), topicList.end(), topic) != topicList.end()) return {topic, line.substr(colon + 2)};
  }
  return {topicList.empty() ? "" : topicList.front(), line};
}

std::vector<std::string> subscriptionsOf(const std::vector<std::string> &topicList, size_t limit) {
  return {topicList.begin(), topicList.begin() + static_cast<long>(std::min(limit, topicList.size()))};
}

std::string printable(const std::string &text) {
  std::string shown;
  for (const char c : text) {
    // Where plain char is signed, bytes from 0x80 up would be negative and wrongly count as below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f) {
      // Room for four characters and the terminating null: a newline becomes \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace client
