#include "board_round.h"

#include <ctime>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "post_row.h"

namespace devserver {

namespace {

using Json = nlohmann::ordered_json;

// Text from a post goes out as JSON whatever its bytes: quotes, controls
// and markup escaped or kept as text, bytes that are not UTF-8 replaced.
std::string jsonText(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string isoTime(int64_t unixTime) {
  const std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Json summaryOf(const BoardRound &r) {
  return {{"round", r.record.round},   {"time", isoTime(r.record.unixTime)},
          {"writers", r.record.writers}, {"rows", r.rows},
          {"dataLen", r.dataLen},       {"rowsInUse", r.rowsInUse},
          {"garbledRows", r.garbledRows}, {"posts", r.posts}};
}

}  // namespace

std::shared_ptr<const BoardRound> boardRound(RoundRecord record, size_t dataLen) {
  auto r = std::make_shared<BoardRound>();
  const protocol::Bytes &table = *record.table;
  r->dataLen = dataLen;
  r->rows = table.size() / dataLen;
  std::map<std::string, std::vector<lib::Tweet>> byTopic;
  for (size_t at = 0; at + dataLen <= table.size(); at += dataLen) {
    lib::Tweet post;
    switch (protocol::decodeRow(table.data() + at, dataLen, post)) {
      case protocol::RowContent::Empty:
        continue;
      case protocol::RowContent::Garbled:
        ++r->garbledRows;
        break;
      case protocol::RowContent::Post:
        ++r->posts;
        byTopic[post.TopicPointer].push_back(std::move(post));
        break;
    }
    ++r->rowsInUse;
  }
  r->record = std::move(record);
  Json topics = Json::array();
  for (const auto &[topic, posts] : byTopic) {
    Json texts = Json::array();
    for (const lib::Tweet &post : posts) texts.push_back({{"text", post.Text}, {"roundPosted", post.RoundPosted}});
    topics.push_back({{"topic", topic}, {"posts", std::move(texts)}});
  }
  Json summary = summaryOf(*r);
  r->summaryJson = jsonText(summary);
  summary["topics"] = std::move(topics);
  r->postsJson = jsonText(summary);
  return r;
}

bool parseRoundNumber(const std::string &text, uint64_t &round) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  round = value;
  return true;
}

}  // namespace devserver
