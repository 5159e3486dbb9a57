/*
 * Turns input lines into posts, cuts the topic list to a limit, and finds the longest text for a
 * row by measuring encoded rows.
 */
#include "posts.h"

#include <algorithm>
#include <limits>

#include "posting/common/post_row.h"

namespace posting::client {

PostLine parsePostLine(const std::string &line, const std::vector<std::string> &topicList) {
  // Only the first ": " is tried: with "a" the sole topic, "a: b: c" posts "b: c", and "x: hi" is
  // posted whole under "a".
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

std::string longestText(size_t dataLen, const std::string &topic) {
  records::Tweet post;
  post.TopicPointer = topic;
  post.RoundPosted = std::numeric_limits<int64_t>::max();
  // Measured with an empty text: for dataLen 100 and an overhead of 20, the first try is 80
  // characters.
  const size_t overhead = common::rowBytesFor(post);
  // The length fields grow with the text, so a few bytes may have to go.
  post.Text.assign(dataLen > overhead ? dataLen - overhead : 0, 'c');
  while (!post.Text.empty() && common::rowBytesFor(post) > dataLen) post.Text.pop_back();
  return post.Text;
}

}  // namespace posting::client
