// The shared records and the self-contained encoding of a post.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/records.h"
#include "lib/wire_encoder.h"
#include "wire_bytes.h"

namespace {

using wire_bytes::Bytes;

// Uses values that are easy to get wrong: a negative number, an empty topic, non-ASCII text, and a
// topic whose length needs more than one byte.
lib::Tweet fullTweet() {
  lib::Tweet t;
  t.TopicPointer = "sports";
  t.TextPointer = -42;
  t.Topics = {"sports", "", "caf\xc3\xa9", std::string(300, 'x')};
  // Without the explicit length 9 the string would end at the zero byte.
  t.Text = std::string("with\0zero", 9);
  t.RoundPosted = 1LL << 40;
  return t;
}

// Holds only as long as no test that ran earlier in the same process has filled dbR.
TEST(Records, SharedStateStartsEmpty) {
  EXPECT_TRUE(lib::dbR.empty());
  EXPECT_EQ(lib::wordSize, 8);
}

TEST(Records, TweetsRoundTripFromAFreshState) {
  lib::Tweet sparse;
  sparse.Text = "only text";
  for (const lib::Tweet &tweet : {fullTweet(), lib::Tweet(), sparse}) {
    const Bytes bytes = lib::encodeTweet(tweet);
    // Starting from a filled tweet shows that fields absent from the bytes are reset, not kept.
    lib::Tweet back = fullTweet();
    std::string why;
    ASSERT_TRUE(lib::decodeTweet(bytes.data(), bytes.size(), back, why)) << why;
    EXPECT_TRUE(back == tweet);
  }
}

TEST(Records, DecodingIgnoresPaddingAndRefusesTruncationAndOtherRecords) {
  Bytes bytes = lib::encodeTweet(fullTweet());
  const size_t length = bytes.size();
  bytes.resize(length + 100, 0);
  lib::Tweet back;
  std::string why;
  ASSERT_TRUE(lib::decodeTweet(bytes.data(), bytes.size(), back, why)) << why;
  EXPECT_TRUE(back == fullTweet());
  // Each shorter length must fail, zero included.
  for (size_t cut = 0; cut < length; cut++)
    EXPECT_FALSE(lib::decodeTweet(bytes.data(), cut, back, why)) << cut;

  Bytes other;
  // The record name matches but no field does, so the name alone must not be enough.
  wire::Encoder().encode(wire::recordType("Tweet", {{"Likes", wire::basicType(wire::Kind::Int)}}),
                         wire::itemsValue({wire::intValue(3)}), other);
  EXPECT_FALSE(lib::decodeTweet(other.data(), other.size(), back, why));
  EXPECT_NE(why.find("no field in common"), std::string::npos) << why;
}

}  // namespace
