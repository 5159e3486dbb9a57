/*
 * Converts a post to and from its self-describing encoding and holds the process-wide map of
 * posts. Both directions share one record type, whose field order also fixes the positions of the
 * values inside a decoded item list.
 */
#include "records.h"

#include "byte_reader.h"
#include "wire_decoder.h"
#include "wire_encoder.h"

namespace posting::records {

TopicPosts dbR;

namespace {

// Positions in value.items; the order must stay that of the fields in tweetType and of the values
// in encodeTweet.
enum TweetField { kTopicPointer, kTextPointer, kTopics, kText, kRoundPosted };

const TypeRef &tweetType() {
  static const TypeRef type = [] {
    const TypeRef &text = basicType(Kind::Text);
    const TypeRef &integer = basicType(Kind::Int);
    return recordType("Tweet", {{"TopicPointer", text},
                                {"TextPointer", integer},
                                {"Topics", listType(text)},
                                {"Text", text},
                                {"RoundPosted", integer}});
  }();
  return type;
}

}  // namespace

bool operator==(const Tweet &a, const Tweet &b) {
  return a.TopicPointer == b.TopicPointer && a.TextPointer == b.TextPointer && a.Topics == b.Topics &&
         a.Text == b.Text && a.RoundPosted == b.RoundPosted;
}

std::vector<uint8_t> encodeTweet(const Tweet &tweet) {
  std::vector<Value> topics;
  for (const std::string &topic : tweet.Topics) topics.push_back(textValue(topic));
  const Value value = itemsValue({textValue(tweet.TopicPointer), intValue(tweet.TextPointer),
                                  itemsValue(std::move(topics)), textValue(tweet.Text),
                                  intValue(tweet.RoundPosted)});
  std::vector<uint8_t> out;
  // A new Encoder for each post keeps every encoding independent of the ones written before it.
  Encoder().encode(tweetType(), value, out);
  return out;
}

bool decodeTweet(const uint8_t *data, size_t len, Tweet &out, std::string &why) {
  BufferReader in(data, len);
  Value value;
  // Passing len as the message limit refuses a length larger than the whole input before a buffer
  // is sized for it.
  if (readStream(in, *tweetType(), len, value, why) != StreamStatus::Ok) return false;
  out = Tweet();
  out.TopicPointer = value.items[kTopicPointer].text;
  out.TextPointer = value.items[kTextPointer].integer;
  for (const Value &topic : value.items[kTopics].items) out.Topics.push_back(topic.text);
  out.Text = value.items[kText].text;
  out.RoundPosted = value.items[kRoundPosted].integer;
  return true;
}

}  // namespace posting::records
