// The shared records and the self-contained encoding of a post.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "posting/records/records.h"
#include "posting/records/wire_encoder.h"
#include "wire_bytes.h"

using namespace posting;

namespace {

using wire_bytes::Bytes;

records::Tweet fullTweet() {
  records::Tweet t;
  t.TopicPointer = "sports";
  t.TextPointer = -42;
  // An empty entry, one with a two-byte character, and one of 300 bytes, whose length no longer
  // fits the one-byte form of a number.
  t.Topics = {"sports", "", "caf\xc3\xa9", std::string(300, 'x')};
  // The length is given because the text holds a zero byte: 4 + 1 + 4 = 9. Without it the string
  // would end at "with".
  t.Text = std::string("with\0zero", 9);
  // 2^40 does not fit in 32 bits, so a narrowed field would show.
  t.RoundPosted = 1LL << 40;
  return t;
}

TEST(Records, SharedStateStartsEmpty) {
  // Holds only while nothing else in the same process has filled dbR before this test runs.
  EXPECT_TRUE(records::dbR.empty());
  EXPECT_EQ(records::wordSize, 8);
}

TEST(Records, TweetsRoundTripFromAFreshState) {
  records::Tweet sparse;
  sparse.Text = "only text";
  for (const records::Tweet &tweet : {fullTweet(), records::Tweet(), sparse}) {
    const Bytes bytes = records::encodeTweet(tweet);
    // Starts full, so any field that decoding an emptier tweet fails to reset would make the
    // comparison fail.
    records::Tweet back = fullTweet();
    std::string why;
    ASSERT_TRUE(records::decodeTweet(bytes.data(), bytes.size(), back, why)) << why;
    EXPECT_TRUE(back == tweet);
  }
}

TEST(Records, DecodingIgnoresPaddingAndRefusesTruncationAndOtherRecords) {
  Bytes bytes = records::encodeTweet(fullTweet());
  // The length is taken before the padding is added, so that the loop below cuts only into the
  // encoding itself.
  const size_t length = bytes.size();
  bytes.resize(length + 100, 0);
  records::Tweet back;
  std::string why;
  ASSERT_TRUE(records::decodeTweet(bytes.data(), bytes.size(), back, why)) << why;
  EXPECT_TRUE(back == fullTweet());
  for (size_t cut = 0; cut < length; cut++)
    EXPECT_FALSE(records::decodeTweet(bytes.data(), cut, back, why)) << cut;

  // The record has the right name but shares no field with a tweet, and the name alone is not
  // enough.
  Bytes other;
  records::Encoder().encode(records::recordType("Tweet", {{"Likes", records::basicType(records::Kind::Int)}}),
                            records::itemsValue({records::intValue(3)}), other);
  EXPECT_FALSE(records::decodeTweet(other.data(), other.size(), back, why));
  EXPECT_NE(why.find("no field in common"), std::string::npos) << why;
}

}  // namespace
