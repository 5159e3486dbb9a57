/*
 * Builds the board's form of a round and answers reads of its table. A finished round's record is
 * first reduced to its non-zero rows; from there it takes the same path as a round read from a
 * file, which decodes the rows, counts them and renders the JSON once. The result is shared as
 * const, so readers need no lock. copyTable puts the zero rows back as it copies.
 */
#include "board_round.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "posting/common/post_row.h"

namespace posting::server {

namespace {

using Json = nlohmann::ordered_json;

// Text from a post goes out as JSON whatever its bytes: quotes, controls
// and markup escaped or kept as text, bytes that are not UTF-8 replaced.
std::string jsonText(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Always UTC: 0 gives "1970-01-01T00:00:00Z".
std::string isoTime(int64_t unixTime) {
  const std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Json summaryOf(const BoardRound &r) {
  return {{"round", r.round},         {"time", isoTime(r.unixTime)},
          {"writers", r.writers},     {"rows", r.rows},
          {"dataLen", r.dataLen},     {"rowsInUse", r.rowsInUse.size()},
          {"garbledRows", r.garbledRows}, {"posts", r.posts}};
}

}  // namespace

std::shared_ptr<const BoardRound> boardRound(BoardRound kept) {
  auto r = std::make_shared<BoardRound>(std::move(kept));
  // The map sorts topics by their bytes; within a topic, posts stay in row order.
  std::map<std::string, std::vector<records::Tweet>> byTopic;
  for (size_t i = 0; i < r->rowsInUse.size(); ++i) {
    records::Tweet post;
    switch (common::decodeRow(r->inUseBytes.data() + i * r->dataLen, r->dataLen, post)) {
      case common::RowContent::Empty:
        break;
      case common::RowContent::Garbled:
        ++r->garbledRows;
        break;
      case common::RowContent::Post:
        ++r->posts;
        byTopic[post.TopicPointer].push_back(std::move(post));
        break;
    }
  }
  Json topics = Json::array();
  for (const auto &[topic, posts] : byTopic) {
    Json texts = Json::array();
    for (const records::Tweet &post : posts) texts.push_back({{"text", post.Text}, {"roundPosted", post.RoundPosted}});
    topics.push_back({{"topic", topic}, {"posts", std::move(texts)}});
  }
  Json summary = summaryOf(*r);
  // Rendered before the topics are added, so the summary holds only counts and the round's
  // particulars.
  r->summaryJson = jsonText(summary);
  summary["topics"] = std::move(topics);
  r->postsJson = jsonText(summary);
  return r;
}

std::shared_ptr<const BoardRound> boardRound(const RoundRecord &record, size_t dataLen) {
  BoardRound kept;
  kept.round = record.round;
  kept.unixTime = record.unixTime;
  kept.writers = record.writers;
  kept.dataLen = dataLen;
  // dataLen must not be 0. Bytes after the last whole row would be ignored.
  kept.rows = record.table->size() / dataLen;
  for (size_t row = 0; row < kept.rows; ++row) {
    const uint8_t *at = record.table->data() + row * dataLen;
    // Dropping these rows loses nothing, as copyTable fills with zeros whatever is not listed.
    // Going through rows in order keeps rowsInUse ascending.
    if (std::all_of(at, at + dataLen, [](uint8_t b) { return b == 0; })) continue;
    kept.rowsInUse.push_back(static_cast<uint32_t>(row));
    kept.inUseBytes.insert(kept.inUseBytes.end(), at, at + dataLen);
  }
  return boardRound(std::move(kept));
}

void BoardRound::copyTable(size_t offset, size_t n, uint8_t *out) const {
  std::fill_n(out, n, 0);
  // Starts at the first row in use that can overlap the range. With dataLen 100, offset 250 and n
  // 100 that is row 2 or later: row 2 gives its bytes 50 to 99 to the start of out, row 3 its
  // bytes 0 to 49 to out + 50.
  const auto first = std::lower_bound(rowsInUse.begin(), rowsInUse.end(), offset / dataLen);
  for (auto row = first; row != rowsInUse.end() && *row * dataLen < offset + n; ++row) {
    const size_t rowStart = *row * dataLen;
    const size_t from = std::max(rowStart, offset), to = std::min(rowStart + dataLen, offset + n);
    const uint8_t *bytes = inUseBytes.data() + static_cast<size_t>(row - rowsInUse.begin()) * dataLen;
    std::copy(bytes + (from - rowStart), bytes + (to - rowStart), out + (from - offset));
  }
}

bool parseRoundNumber(const std::string &text, uint64_t &round) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and passes, a 6 is refused. round is left untouched on refusal.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  round = value;
  return true;
}

}  // namespace posting::server
