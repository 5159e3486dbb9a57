// Records shared with the servers: the post record Tweet, the map dbR from a
// topic to its posts, and wordSize.
#ifndef LIB_RECORDS_H
#define LIB_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace posting::records {

// One post.
struct Tweet {
  std::string TopicPointer;
  int64_t TextPointer = 0;
  std::vector<std::string> Topics;
  std::string Text;
  int64_t RoundPosted = 0;  // the round in which the post was made
};

// Field-wise equality.
bool operator==(const Tweet &a, const Tweet &b);

// Posts by topic.
using TopicPosts = std::map<std::string, std::vector<Tweet>>;

// The process-wide posts by topic, empty when the program starts. Unguarded:
// callers serialise their access.
extern TopicPosts dbR;

constexpr int wordSize = 8;

// A self-contained encoding of tweet: the definitions of its record, then the
// value, so that a reader with no earlier state decodes it.
std::vector<uint8_t> encodeTweet(const Tweet &tweet);

// Decodes the encoding of one tweet from the start of the len bytes at data;
// bytes after it are ignored (a row may be padded). Fields that the encoding
// leaves out, or that it sends under other names, stay empty. Returns false
// (why says so) on bytes that are not such an encoding; out is then undefined.
// Allocates no more than len bytes for any one message.
bool decodeTweet(const uint8_t *data, size_t len, Tweet &out, std::string &why);

}  // namespace posting::records

#endif
