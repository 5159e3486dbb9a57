/*
 * Encodes one Tweet as a self-contained run of messages and decodes it from a buffer that may hold
 * more bytes behind it. Both directions use the same record type. Its field order, the enum's
 * order and the order of the values in the encoder must agree, while the names are what a reader
 * pairs sent fields by.
 */
#include "records.h"

#include "byte_reader.h"
#include "wire_decoder.h"
#include "wire_encoder.h"

namespace lib {

TopicPosts dbR;

namespace {

enum TweetField { kTopicPointer, kTextPointer, kTopics, kText, kRoundPosted };

const wire::TypeRef &tweetType() {
  using wire::Kind;
  static const wire::TypeRef type = [] {
    const wire::TypeRef &text = wire::basicType(Kind::Text);
    const wire::TypeRef &integer = wire::basicType(Kind::Int);
    return wire::recordType("Tweet", {{"TopicPointer", text},
                                      {"TextPointer", integer},
                                      {"Topics", wire::listType(text)},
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
  std::vector<wire::Value> topics;
  for (const std::string &topic : tweet.Topics) topics.push_back(wire::textValue(topic));
  const wire::Value value = wire::itemsValue({wire::textValue(tweet.TopicPointer), wire::intValue(tweet.TextPointer),
                                              wire::itemsValue(std::move(topics)), wire::textValue(tweet.Text),
                                              wire::intValue(tweet.RoundPosted)});
  std::vector<uint8_t> out;
  wire::Encoder().encode(tweetType(), value, out);
  return out;
}

bool decodeTweet(const uint8_t *data, size_t len, Tweet &out, std::string &why) {
  wire::BufferReader in(data, len);
  wire::Value value;
  // No message inside the buffer can be longer than the buffer, so len serves as the message limit
  // and a larger declared length is refused before its body is allocated. Reading stops at the
  // value's end, so padding is not looked at.
  if (wire::readStream(in, *tweetType(), len, value, why) != wire::StreamStatus::Ok) return false;
  out = Tweet();
  // items has one entry per local field even if the sender left some out, so these indexes hold
  // after an Ok.
  out.TopicPointer = value.items[kTopicPointer].text;
  out.TextPointer = value.items[kTextPointer].integer;
  for (const wire::Value &topic : value.items[kTopics].items) out.Topics.push_back(topic.text);
  out.Text = value.items[kText].text;
  out.RoundPosted = value.items[kRoundPosted].integer;
  return true;
}

}  // namespace lib
