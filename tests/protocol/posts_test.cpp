// Input lines and output lines: the topic of a line, the topics read, how
// texts are shown, and the post a cover write encodes.
#include <gtest/gtest.h>

#include <limits>

#include "posting/client/posts.h"
#include "posting/common/post_row.h"

using namespace posting;

namespace {

using Strings = std::vector<std::string>;

TEST(PostLine, TakesTheTopicBeforeTheFirstColonAndSpaceWhenItIsListed) {
  // The third topic contains the separator itself. Since a line is cut at its first colon and
  // space, "a: b: c" yields the unlisted "a", and the whole line goes to the first topic, news.
  const Strings topics = {"news", "sport", "a: b"};
  const struct {
    std::string line;
    Strings topicList;
    std::string topic, text;
  } cases[] = {
      {"sport: goal", topics, "sport", "goal"},
      {"news: a: b", topics, "news", "a: b"},
      {"news: ", topics, "news", ""},
      {"weather: sunny", topics, "news", "weather: sunny"},
      {"sport:goal", topics, "news", "sport:goal"},
      {"a: b: c", topics, "news", "a: b: c"},
      {"", topics, "news", ""},
      {"sport: goal", {}, "", "sport: goal"},
  };
  // A line whose prefix is not a listed topic keeps its full text. With no topics at all, the
  // topic is left empty.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const client::PostLine post = client::parsePostLine(c.line, c.topicList);
    EXPECT_EQ(post.topic, c.topic);
    EXPECT_EQ(post.text, c.text);
  }
}

TEST(PostLine, SubscribesToTheFirstTopicsUpToTheLimit) {
  Strings twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("t" + std::to_string(i));
  // Of twelve topics the first ten remain, in their order; a list shorter than the limit comes
  // back whole.
  EXPECT_EQ(client::subscriptionsOf(twelve, 10), Strings(twelve.begin(), twelve.begin() + 10));
  EXPECT_EQ(client::subscriptionsOf({"a", "b"}, 10), (Strings{"a", "b"}));
  EXPECT_EQ(client::subscriptionsOf({}, 10), Strings());
}

TEST(PostLine, ShowsEveryTextOnOneLine) {
  EXPECT_EQ(common::printable("plain text: caf\xc3\xa9"), "plain text: caf\xc3\xa9");
  EXPECT_EQ(common::printable(std::string("a\nb\r\tc\x7f\\d\0", 10)), "a\\x0ab\\x0d\\x09c\\x7f\\\\d\\x00");
}

// The longest text fits in every round and one byte more does not in the
// last: a cover write's post fills its row as a post can.
TEST(PostLine, TheLongestTextFillsTheRowInEveryRound) {
  for (const size_t dataLen : {size_t{161}, size_t{255}, size_t{3000}, size_t{65536}}) {
    for (const std::string &topic : {std::string(), std::string("news"), std::string(32, 't')}) {
      SCOPED_TRACE(std::to_string(dataLen) + " bytes, topic of " + std::to_string(topic.size()));
      records::Tweet post;
      post.TopicPointer = topic;
      post.Text = client::longestText(dataLen, topic);
      EXPECT_LE(common::rowBytesFor(post), dataLen);
      post.RoundPosted = std::numeric_limits<int64_t>::max();
      EXPECT_LE(common::rowBytesFor(post), dataLen);
      post.Text += 'c';
      EXPECT_GT(common::rowBytesFor(post), dataLen);
    }
  }
  EXPECT_EQ(client::longestText(100, ""), "") << "no post fits 100 bytes";
}

}  // namespace
