// Command-line settings and the leader endpoint.
#include <gtest/gtest.h>

#include <limits>

#include "posting/client/settings.h"
#include "posting/common/client_error.h"
#include "posting/common/endpoint.h"
#include "refusal.h"

using namespace posting;

namespace {

// The ends of the int64_t range, where settingFromText saturates and where adding the leader to
// the follower count would overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The whole text must be one optional sign and then digits; a space, a second sign or a trailing
// letter makes it zero. Saturation applies only once all of the text has proved to be digits:
// twenty nines followed by x give 0, not kMax. The rows around the limits differ by one, so
// -9223372036854775808 is kMin exactly while -9223372036854775809 is clamped to it.
TEST(SettingFromText, ConvertsDecimalsSaturatesAndTakesTheRestAsZero) {
  const struct {
    const char *text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"99999999999999999999999999", kMax},
      {"-99999999999999999999999999", kMin},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"abc", 0},
      {"12abc", 0},
      {"99999999999999999999x", 0},
      {" 12", 0},
      {"12 ", 0},
      {"+-1", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"1.5", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(client::settingFromText(c.text), c.value) << '"' << c.text << '"';
}

TEST(SettingsFromArguments, ReadsInOrderWithTheLeaderAdded) {
  // The order is followers, data length, threads, rows. The leader is added to the first, so 2
  // followers make 3 servers.
  const char *const arguments[] = {"2", "100", "4", "1000"};
  const client::Settings s = client::settingsFromArguments(arguments);
  EXPECT_EQ(s.serverAmount, 3);
  EXPECT_EQ(s.dataLen, 100);
  EXPECT_EQ(s.numThreads, 4);
  EXPECT_EQ(s.dbSize, 1000);

  // -1 plus the leader is 0, which this step still accepts, as it does the zeros that "x" turns
  // into. Ranges are the business of checkRoundSettings.
  const char *const noFollowers[] = {"-1", "x", "x", "x"};
  EXPECT_EQ(client::settingsFromArguments(noFollowers).serverAmount, 0);
  const char *const notANumber[] = {"abc", "1", "1", "1"};
  EXPECT_EQ(client::settingsFromArguments(notANumber).serverAmount, 1);
}

TEST(SettingsFromArguments, RejectsFollowerCountsWithoutAServerCount) {
  // Adding one to -2 or to the minimum leaves a negative count, and adding one to the maximum
  // would overflow. Twenty nines saturate to the maximum first and so are refused the same way.
  for (const char *followers : {"-2", "-9223372036854775808", "9223372036854775807", "99999999999999999999"}) {
    const char *const arguments[] = {followers, "1", "1", "1"};
    EXPECT_THROW(client::settingsFromArguments(arguments), common::ClientError) << followers;
  }
  // The largest count that still has room for the leader: adding one gives exactly kMax.
  const char *const largest[] = {"9223372036854775806", "1", "1", "1"};
  EXPECT_EQ(client::settingsFromArguments(largest).serverAmount, kMax);
}

// The thread count is fixed at "1", since no caller here depends on it. Rows are passed third but
// become the fourth argument, which is the position the messages name.
client::Settings settingsOf(const char *followers, const char *dataLen, const char *rows) {
  const char *const arguments[] = {followers, dataLen, "1", rows};
  return client::settingsFromArguments(arguments);
}

// A setting the rounds cannot take is named with the argument it came from
// and, when that was not its decimal, with what was typed.
TEST(CheckRoundSettings, NamesTheArgumentAndWhatWasTyped) {
  // An empty problem means the settings pass. The rows sit on the limits: 161 passes and 160 does
  // not, and 16385 * 65536 is one row over 1073741824, which is 16384 * 65536. Text that converts
  // to zero, such as "1k" or "256 ", is quoted as typed, while a plain "0" is not, because the
  // number already shows it. Control bytes in the quoted text are escaped.
  const struct {
    const char *followers, *dataLen, *rows;
    std::string problem;
  } cases[] = {
      {"1", "256", "1000", ""},
      {"1", "161", "+1000", ""},
      {"0", "256", "1000", "the rounds need a follower: followerAmount must be at least 1, not 0 (the first argument)"},
      {"x", "256", "1000",
       "the rounds need a follower: followerAmount must be at least 1, not 0 (the first argument, typed \"x\")"},
      {"1", "256", "1k", "numRows must be from 1 to 2147483647, not 0 (the fourth argument, typed \"1k\")"},
      {"1", "256", "0", "numRows must be from 1 to 2147483647, not 0 (the fourth argument)"},
      {"1", "256", "99999999999",
       "numRows must be from 1 to 2147483647, not 99999999999 (the fourth argument)"},
      {"1", "256 ", "1000",
       "dataLength must be from 161 (room for a post under a topic of up to 32 bytes in any round) to 65536, not 0 "
       "(the second argument, typed \"256 \")"},
      {"1", "160", "1000",
       "dataLength must be from 161 (room for a post under a topic of up to 32 bytes in any round) to 65536, not "
       "160 (the second argument)"},
      {"1", "0x100\n", "1000",
       "dataLength must be from 161 (room for a post under a topic of up to 32 bytes in any round) to 65536, not 0 "
       "(the second argument, typed \"0x100\\x0a\")"},
      {"1", "65536", "16385",
       "numRows * dataLength must be at most 1073741824, not 16385 * 65536 (the fourth and second arguments)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.problem);
    const client::Settings settings = settingsOf(c.followers, c.dataLen, c.rows);
    // The whole message is compared, not just its start, so any change of wording must be made
    // here too.
    EXPECT_EQ(testing_support::refusalOf([&] { client::checkRoundSettings(settings); }), c.problem);
  }
}

TEST(SessionMismatch, NamesBothValuesOfEachParameterThatDiffers) {
  const client::Settings s = settingsOf("1", "200", "abc");
  const std::string prefix = "these settings differ from the leader's session: ";
  // The session's fields are the row count, the data length and the follower count, in that order.
  // "abc" converts to 0 rows, so a session with 0 rows matches and gives an empty line; what was
  // typed matters only once the values differ. Several differences are joined by semicolons in one
  // line.
  const struct {
    common::SessionParameters session;
    std::string line;
  } cases[] = {
      {{0, 200, 1}, ""},
      {{1000, 200, 1}, prefix + "numRows 0 here (the fourth argument, typed \"abc\"), 1000 at the leader"},
      {{0, 256, 2}, prefix + "followerAmount 1 here (the first argument), 2 at the leader; dataLength 200 here (the "
                             "second argument), 256 at the leader"},
  };
  for (const auto &c : cases) EXPECT_EQ(client::sessionMismatch(s, c.session), c.line);
  // A negative setting differs from every parameter.
  EXPECT_EQ(client::sessionMismatch(settingsOf("-1", "200", "0"), {0, 200, 0}),
            prefix + "followerAmount -1 here (the first argument), 0 at the leader");
}

// The brackets around an IPv6 address are dropped from the host, and the port stays text.
// hostIsAddress tells literal addresses from names, localhost being a name.
TEST(ParseEndpoint, AcceptsNamesAndAddresses) {
  const struct {
    const char *text;
    const char *host;
    const char *port;
    bool isAddress;
  } cases[] = {
      {"127.0.0.1:4441", "127.0.0.1", "4441", true},
      {"leader.example:443", "leader.example", "443", false},
      {"localhost:65535", "localhost", "65535", false},
      {"[::1]:4441", "::1", "4441", true},
      {"[2001:db8::7]:1", "2001:db8::7", "1", true},
  };
  for (const auto &c : cases) {
    const common::Endpoint e = common::parseEndpoint(c.text);
    EXPECT_EQ(e.host, c.host) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
    EXPECT_EQ(e.hostIsAddress, c.isAddress) << c.text;
  }
}

TEST(ParseEndpoint, RejectsMalformedText) {
  // Brackets are for IPv6 addresses only, so a name or an IPv4 address inside them is refused, and
  // a bare IPv6 address is refused because its last colon could belong to the address. The port
  // takes digits alone: "+1" fails here although a setting may carry a sign.
  for (const char *text : {"127.0.0.1", "", ":4441", "host:", "host:0", "host:65536", "host:12a", "host:+1",
                           "::1:4441", "[::1]4441", "[::1:4441", "[leader]:1", "[]:1", "[127.0.0.1]:1"})
    EXPECT_THROW(common::parseEndpoint(text), common::ClientError) << '"' << text << '"';
}

// Each reason is the end of the line an option's refusal shows; port 0
// (a free one) is for listening only.
TEST(EndpointFromText, SaysWhyTextIsNoEndpoint) {
  const struct {
    const char *text;
    // The lower bound decides both what is accepted and what the message says: "host:0" passes
    // from 0 but fails from 1, and the range in the text starts at the same number.
    int lowestPort;
    const char *refusal;
  } cases[] = {
      {"host:0", 0, ""},
      {"host:0", 1, "the port must be a number from 1 to 65535"},
      {"[::1]:65536", 0, "the port must be a number from 0 to 65535"},
      {"127.0.0.1", 0, "expected host:port"},
      {"[::1:4441", 0, "expected [address]:port"},
      {"[leader]:1", 0, "not an IPv6 address in brackets"},
      {"::1:4441", 0, "put an IPv6 address in brackets"},
      {":4441", 0, "no host"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(testing_support::refusalOf([&] { common::endpointFromText(c.text, c.lowestPort); }), c.refusal)
        << c.text << " from port " << c.lowestPort;
}

// The environment may hold any bytes: the refusal shows them escaped, on
// one line.
TEST(ParseEndpoint, ShowsTheTextItRefusesOnOneLine) {
  try {
    // The text has one colon, so the port is "1\" and fails as a number. The newline and the
    // escape byte come out as \x0a and \x1b, and the backslash is doubled so that a typed
    // backslash cannot be mistaken for the start of an escape.
    common::parseEndpoint("leader\n\x1b[2J:1\\");
    FAIL() << "a port of \"1\\\" was accepted";
  } catch (const common::ClientError &error) {
    EXPECT_STREQ(error.what(),
                 "bad leader endpoint \"leader\\x0a\\x1b[2J:1\\\\\": the port must be a number from 1 to 65535");
  }
}

}  // namespace
