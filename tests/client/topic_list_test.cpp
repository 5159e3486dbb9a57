// Finding, decoding and receiving the topic list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunk_source.h"
#include "posting/common/client_error.h"
#include "posting/common/topic_list.h"
#include "refusal.h"

using namespace posting;

namespace {

using common::JsonValueScanner;
using State = JsonValueScanner::State;
using Topics = std::vector<std::string>;

// The pointer borrows the string's buffer, so it is good only while s lives unchanged; length has
// to be passed separately from s.size().
const uint8_t *bytesOf(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

struct ScanCase {
  std::string text;
  State state;
  // Counted from the start of text, so leading whitespace is included: five blanks plus the ten
  // bytes of ["a", "b"] give 15. For Incomplete it is the whole text.
  size_t valueEnd;  // bytes that belong to the value
};

// The scanner only looks for where a value ends, not whether it is valid: "[}" is Complete after 2
// bytes, since one opener and one closer balance. Brackets inside strings do not count, and an
// escaped quote does not end a string. A value that starts with neither a bracket, a brace nor a
// quote is Undelimited.
const ScanCase kScanCases[] = {
    {"[]", State::Complete, 2},
    {"  \r\n\t[\"a\", \"b\"]tail", State::Complete, 15},
    {"[\"a\\\"]\", \"b\"]xx", State::Complete, 13},
    {"[\"[\", \"]\", \"{\"]!", State::Complete, 15},
    {"[\"\\\\\"]]", State::Complete, 6},
    {"[[1, [2]], {\"k\": [3]}]{}", State::Complete, 22},
    {"{\"a\": \"]\"} [", State::Complete, 10},
    {"\"top\\\"level\" x", State::Complete, 12},
    {"[}", State::Complete, 2},
    {"", State::Incomplete, 0},
    {"   ", State::Incomplete, 3},
    {"[\"a\", [", State::Incomplete, 7},
    {"[\"unterminated]", State::Incomplete, 15},
    {"[\"a\\", State::Incomplete, 4},
    {"GET / HTTP/1.1", State::Undelimited, 0},
    {"  42", State::Undelimited, 2},
    {"null", State::Undelimited, 0},
    {"]", State::Undelimited, 0},
};

TEST(JsonValueScanner, FindsTheEndOfOneValue) {
  for (const ScanCase &c : kScanCases) {
    JsonValueScanner scanner;
    const size_t used = scanner.feed(bytesOf(c.text), c.text.size());
    EXPECT_EQ(scanner.state(), c.state) << c.text;
    // The byte count is compared only where an end was found or more input is wanted; for
    // Undelimited just the state matters.
    if (c.state != State::Undelimited) {
      EXPECT_EQ(used, c.valueEnd) << c.text;
    }
  }
}

// Each call gets one byte, so nesting depth, being inside a string and a pending backslash must
// all survive between calls.
TEST(JsonValueScanner, GivesTheSameEndWhenFedByteByByte) {
  for (const ScanCase &c : kScanCases) {
    JsonValueScanner scanner;
    size_t used = 0;
    // Stopping once the state leaves Incomplete makes the sum the end of the value. Empty text
    // never enters the loop and stays Incomplete with 0 bytes.
    for (size_t i = 0; i < c.text.size() && scanner.state() == State::Incomplete; ++i)
      used += scanner.feed(bytesOf(c.text) + i, 1);
    EXPECT_EQ(scanner.state(), c.state) << c.text;
    if (c.state != State::Undelimited) {
      EXPECT_EQ(used, c.valueEnd) << c.text;
    }
  }
}

TEST(JsonValueScanner, IgnoresBytesAfterTheValue) {
  JsonValueScanner scanner;
  const std::string text = "[1]";
  ASSERT_EQ(scanner.feed(bytesOf(text), text.size()), 3u);
  // The same text would be a value to a fresh scanner; a finished one takes 0 bytes of it.
  EXPECT_EQ(scanner.feed(bytesOf(text), text.size()), 0u);
  EXPECT_EQ(scanner.state(), State::Complete);
}

TEST(DecodeTopicList, KeepsOnlyArraysOfStrings) {
  // An empty result stands both for "[]" and for text that is refused. One element that is no
  // string discards the whole list: ["a", 1] does not yield "a".
  const struct {
    std::string text;
    Topics topics;
  } cases[] = {
      {"[]", {}},
      {" [\"news\", \"sport\"] ", {"news", "sport"}},
      {"[\"\", \"a\\\"b\", \"\\u00e9\"]", {"", "a\"b", "\xc3\xa9"}},
      {"[\"a\", 1]", {}},
      {"[\"a\", [\"b\"]]", {}},
      {"[\"a\", null]", {}},
      {"{\"a\": \"b\"}", {}},
      {"\"news\"", {}},
      {"[\"a\",]", {}},
      {"[\"a\" \"b\"]", {}},
      {"[\"\xff\"]", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto &c : cases) EXPECT_EQ(common::decodeTopicList(bytesOf(c.text), c.text.size()), c.topics) << c.text;
}

// A leader's list must reach every client whole: exactly one array of
// strings, nothing after it that a client would drop or take for the next
// message, within the bound.
TEST(CheckTopicList, AcceptsOnlyWhatAClientReadsWhole) {
  // The 4 bytes are two brackets and two quotes, so this list is exactly kTopicListBound bytes
  // long.
  const std::string longest = "[\"" + std::string(common::kTopicListBound - 4, 'x') + "\"]";
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"[]", ""},
      {" [\"news\", \"sport\"]", ""},
      {longest, ""},
      {"[\"news\"] ", "has bytes after its JSON value, which a client would drop"},
      {"[news, sport]", "is not a JSON array of strings"},
      {"[\"a\", 1]", "is not a JSON array of strings"},
      {"{\"a\": \"b\"}", "is not a JSON array of strings"},
      {"\"news\"", "is not a JSON array of strings"},
      {"[\"a\"", "is not a JSON array of strings"},
      {"", "is not a JSON array of strings"},
      {"[\"" + std::string(common::kTopicListBound, 'x') + "\"]", "is longer than 1 MiB, the most a client reads"},
  };
  // An empty problem means the list is accepted. The message is cut to 40 bytes to keep the
  // bound-sized lists out of a failure report.
  for (const auto &c : cases)
    EXPECT_EQ(testing_support::refusalOf([&] { common::checkTopicList(c.text); }), c.problem) << c.text.substr(0, 40);
}

TEST(ReceiveTopicList, FollowsAListOverSeveralReads) {
  // The cuts fall after leading whitespace, inside both strings and before the closing bracket.
  ChunkSource source({" ", "[\"ne", "ws\", \"sp", "ort\"", "]"});
  EXPECT_EQ(common::receiveTopicList(source), (Topics{"news", "sport"}));
  EXPECT_EQ(source.chunksLeft(), 0u);
}

TEST(ReceiveTopicList, DiscardsTheRestOfTheLastReadOnly) {
  ChunkSource source({"[\"a\"]trailing bytes", "next"});
  EXPECT_EQ(common::receiveTopicList(source), Topics{"a"});
  EXPECT_EQ(source.reads(), 1);
  EXPECT_EQ(source.chunksLeft(), 1u);
}

// The first byte already rules out a list, so the result is empty and the valid list in the second
// chunk is never read.
TEST(ReceiveTopicList, StopsAtTextThatIsNoList) {
  ChunkSource source({"hello leader", "[\"a\"]"});
  EXPECT_EQ(common::receiveTopicList(source), Topics{});
  EXPECT_EQ(source.reads(), 1);
}

TEST(ReceiveTopicList, FailsWhenTheStreamEndsFirst) {
  // The stream ends before any byte, after whitespace alone, and inside an open array.
  for (std::deque<std::string> chunks : {std::deque<std::string>{}, {"  "}, {"[\"a\", "}}) {
    ChunkSource source(chunks);
    try {
      common::receiveTopicList(source);
      ADD_FAILURE() << "no error";
    } catch (const common::ClientError &error) {
      // The source's own end text must survive in the error, which a bare check for the exception
      // type would not show.
      EXPECT_NE(std::string(error.what()).find(ChunkSource::kEndText), std::string::npos) << error.what();
    }
  }
}

TEST(ReceiveTopicList, EnforcesTheBound) {
  // A list whose closing bracket is the bound's last byte is read; one byte
  // more and the stream is given up.
  const std::string body(common::kTopicListBound - 4, 'x');
  // The two chunks hold 1002 bytes and the rest, so the bound must apply to their sum rather than
  // to one read.
  ChunkSource fits({"[\"" + body.substr(0, 1000), body.substr(1000) + "\"]"});
  EXPECT_EQ(common::receiveTopicList(fits), Topics{body});

  ChunkSource tooLong({"[\"" + body + "x\"]"});
  EXPECT_THROW(common::receiveTopicList(tooLong), common::ClientError);
}

TEST(ReceiveTopicList, SurvivesDeepNesting) {
  // Half the bound opens and half closes, so the text just fits and is a complete value. It is no
  // array of strings, hence the empty result, reached without exhausting the stack on the nesting.
  const size_t depth = common::kTopicListBound / 2;
  ChunkSource source({std::string(depth, '[') + std::string(depth, ']')});
  EXPECT_EQ(common::receiveTopicList(source), Topics{});
}

}  // namespace
