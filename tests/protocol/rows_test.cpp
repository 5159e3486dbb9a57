// Posts as rows: the layout, what fits, and how empty and garbled rows are
// told from posts.
#include <gtest/gtest.h>

#include <limits>

#include "posting/common/client_error.h"
#include "posting/common/post_row.h"
#include "posting/common/protocol.h"
#include "posting/records/records.h"
#include "test_support.h"

using namespace posting;

namespace {

using Bytes = std::vector<uint8_t>;

// Fields not set here keep the defaults of records::Tweet, and the exact sizes checked below, such
// as 117 bytes, depend on them.
records::Tweet post(const std::string &topic, const std::string &text, int64_t round = 0) {
  records::Tweet t;
  t.TopicPointer = topic;
  t.Text = text;
  t.RoundPosted = round;
  return t;
}

// Uses EXPECT_TRUE because the ASSERT macros need a function that returns void; if the post does
// not fit, the test is marked failed but goes on.
Bytes rowOf(const records::Tweet &t, size_t dataLen) {
  Bytes row;
  EXPECT_TRUE(common::encodeRow(t, dataLen, row));
  return row;
}

common::RowContent decode(const Bytes &row, records::Tweet &out) {
  return common::decodeRow(row.data(), row.size(), out);
}

TEST(PostRow, HoldsLengthEncodingCheckAndZeroPadding) {
  const records::Tweet t = post("news", "hello", 3);
  const Bytes encoded = records::encodeTweet(t);
  const Bytes row = rowOf(t, 200);
  ASSERT_EQ(row.size(), 200u);
  // The length is big-endian and counts the encoding alone, not its own 2 bytes or the check: 130
  // bytes would read 0x00, 0x82.
  EXPECT_EQ(size_t{row[0]} << 8 | row[1], encoded.size());
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), row.begin() + 2));
  unsigned char *digest = nullptr;
  unsigned int digestLen = 0;
  // The digest covers the length field as well as the encoding, and the row keeps the first 8 of
  // its 32 bytes.
  digest_message(row.data(), 2 + encoded.size(), &digest, &digestLen);
  ASSERT_EQ(digestLen, 32u);
  EXPECT_EQ(testing_support::toHex(row.data() + 2 + encoded.size(), 8), testing_support::toHex(digest, 8));
  free(digest);
  // 10 is the fixed overhead: 2 bytes of length plus 8 of check.
  EXPECT_TRUE(
      std::all_of(row.begin() + static_cast<long>(10 + encoded.size()), row.end(), [](uint8_t b) { return b == 0; }));
}

TEST(PostRow, DecodesWhatItEncodes) {
  // Covers empty strings, a negative round, a round beyond 32 bits, and text with multi-byte and
  // control characters. Rows of 400 bytes leave room for the 200-byte text.
  const records::Tweet cases[] = {post("news", "hello"), post("", ""), post("sport", "caf\xc3\xa9 \x01\n\\", -5),
                                  post("t", std::string(200, 'x'), 1LL << 40)};
  for (const records::Tweet &t : cases) {
    SCOPED_TRACE(t.Text);
    records::Tweet back;
    EXPECT_EQ(decode(rowOf(t, 400), back), common::RowContent::Post);
    EXPECT_EQ(back, t);
  }
}

TEST(PostRow, FitsExactlyOrNotAtAll) {
  const records::Tweet t = post("news", "twelve bytes");
  const size_t needed = common::rowBytesFor(t);
  EXPECT_EQ(rowOf(t, needed).size(), needed);
  // Known content shows that a refused encode leaves the caller's row as it was, neither cleared
  // nor half written.
  Bytes row = {1, 2, 3};
  EXPECT_FALSE(common::encodeRow(t, needed - 1, row));
  EXPECT_EQ(row, (Bytes{1, 2, 3}));
  // The length field holds 16 bits, whatever the row's size.
  EXPECT_FALSE(common::encodeRow(post("n", std::string(70000, 'x')), 80000, row));
}

// The smallest data length the rounds take holds an empty post under every
// topic of up to 32 bytes in every round (the round field grows to 9 bytes),
// and no byte less does.
TEST(PostRow, TheSmallestRowHoldsAPostUnderANormalTopicInAnyRound) {
  const size_t smallest = common::smallestRowBytes();
  EXPECT_EQ(smallest, 161u);
  EXPECT_NO_THROW(common::checkDataLen(static_cast<int64_t>(smallest)));
  EXPECT_THROW(common::checkDataLen(static_cast<int64_t>(smallest) - 1), common::ClientError);
  const int64_t rounds[] = {0, 1, 63, 64, 1 << 20, std::numeric_limits<int64_t>::max()};
  Bytes row;
  for (size_t topicLength = 0; topicLength <= common::kLongestNormalTopic; ++topicLength)
    for (const int64_t round : rounds)
      EXPECT_TRUE(common::encodeRow(post(std::string(topicLength, 'n'), "", round), smallest, row))
          << topicLength << " bytes of topic in round " << round;
  // At the largest round the 161 bytes are used up: taking one from the row, or adding a 33rd to
  // the topic, makes the post too big.
  const std::string longest(common::kLongestNormalTopic, 'n');
  EXPECT_FALSE(common::encodeRow(post(longest, "", std::numeric_limits<int64_t>::max()), smallest - 1, row));
  EXPECT_FALSE(common::encodeRow(post(longest + "n", "", std::numeric_limits<int64_t>::max()), smallest, row));
  // An empty post of round 0 under no topic needed only 117.
  EXPECT_EQ(common::rowBytesFor(post("", "")), 117u);
}

TEST(PostRow, TellsEmptyAndGarbledRowsFromPosts) {
  const size_t dataLen = 160;
  const Bytes a = rowOf(post("news", "first"), dataLen), b = rowOf(post("news", "second"), dataLen);
  Bytes collided(dataLen);
  // Stands for two writes landing on one row, combined by XOR. Bytes the two posts share cancel
  // out, and neither post's check fits the mix.
  for (size_t i = 0; i < dataLen; ++i) collided[i] = a[i] ^ b[i];
  Bytes flippedText = a, flippedCheck = a, padded = a, noLength = a, overlong = a;
  // Byte 20 is 18 bytes into the encoding, after the 2-byte length, so the stored check no longer
  // matches.
  flippedText[20] ^= 0x10;
  const size_t encodedLen = size_t{a[0]} << 8 | a[1];
  flippedCheck[2 + encodedLen] ^= 0x01;
  padded.back() = 1;
  // The rest of the row stays as it was, so this must not pass for Empty, which needs zeros
  // throughout.
  noLength[0] = noLength[1] = 0;
  // The high byte alone makes the length at least 0xff00, or 65280, far past the 160-byte row.
  overlong[0] = 0xff;
  const struct {
    const char *what;
    Bytes row;
    common::RowContent content;
  } cases[] = {
      {"all zero, as a cover write leaves it", Bytes(dataLen), common::RowContent::Empty},
      {"a post", a, common::RowContent::Post},
      {"two posts in one row", collided, common::RowContent::Garbled},
      {"a bit of the post flipped", flippedText, common::RowContent::Garbled},
      {"a bit of the check flipped", flippedCheck, common::RowContent::Garbled},
      {"padding that is not zero", padded, common::RowContent::Garbled},
      {"length zero", noLength, common::RowContent::Garbled},
      {"length beyond the row", overlong, common::RowContent::Garbled},
      {"shorter than the overhead", Bytes{1, 2, 3}, common::RowContent::Garbled},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    records::Tweet out;
    EXPECT_EQ(decode(c.row, out), c.content);
  }
}

}  // namespace
