// Posts as the user gives them and sees them: the topic of an input line, the
// topics a client reads, and the post that a cover write encodes
// (printable.h shows a post's text on one line).
#ifndef CLIENT_POSTS_H
#define CLIENT_POSTS_H

#include <cstddef>
#include <string>
#include <vector>

#include "posting/common/printable.h"

namespace posting::client {

struct PostLine {
  std::string topic;
  std::string text;
};

// The post that one input line (without its newline) asks for. A line
// "topic: text" whose part before the first ": " is in topicList posts text
// under that topic; any other line is posted whole under topicList[0], or
// under "" when the list is empty.
PostLine parsePostLine(const std::string &line, const std::vector<std::string> &topicList);

// The topics whose posts a client reads: the first limit topics of
// topicList (all of them when it has fewer).
std::vector<std::string> subscriptionsOf(const std::vector<std::string> &topicList, size_t limit);

// The longest text that a post under topic fits into a row of dataLen bytes
// in every round (empty when no text does). A cover write
// encodes such a post under the topic "", so that it costs what a post that
// fills its row does.
std::string longestText(size_t dataLen, const std::string &topic);

}  // namespace posting::client

#endif
