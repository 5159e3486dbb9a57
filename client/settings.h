// The client's four command-line settings, and what keeps them from running
// rounds with a leader.
#ifndef CLIENT_SETTINGS_H
#define CLIENT_SETTINGS_H

#include <array>
#include <cstdint>
#include <string>

#include "posting/common/protocol.h"

namespace posting::client {

// Printed, with a newline, when the argument count is wrong. It names the
// arguments as the program has always announced them; the order in which they
// are read is that of Settings below.
constexpr const char *kUsageLine = "try again with: followerAmount, numThreads, dataLength, numRows";
// Written on standard error after the usage line: the order in which the
// arguments are read.
constexpr const char *kArgumentOrderLine =
    "the arguments are read in this order: followerAmount dataLength numThreads numRows";
constexpr int kSettingCount = 4;

// The arguments, in the order they are read.
enum Argument { kFollowersArgument, kDataLenArgument, kThreadsArgument, kRowsArgument };

struct Settings {
  int64_t serverAmount = 0;  // followers plus the leader: first argument + 1
  int64_t dataLen = 0;       // second argument
  int64_t numThreads = 0;    // third argument
  int64_t dbSize = 0;        // fourth argument
  std::array<std::string, kSettingCount> typed;  // the arguments as typed, by Argument
};

// One argument as a signed 64-bit integer. The whole text must be an optional
// "+" or "-" followed by one or more decimal digits; anything else (including
// "", " 1", "12abc" and "0x10") counts as 0. A number beyond the signed 64-bit
// range gives the nearest limit. Never fails, never prints.
int64_t settingFromText(const char *text);

// The settings from the four arguments that follow the program name, in the
// order serverAmount, dataLen, numThreads, dbSize. Throws ClientError when the
// follower count is below -1 (a negative number of servers) or so large that
// serverAmount would not fit in 64 bits.
Settings settingsFromArguments(const char *const arguments[kSettingCount]);

// Where a setting came from, for messages: "(the fourth argument)", or
// "(the fourth argument, typed "1k")" when what was typed is not the value's
// decimal (not a number, out of range, or written another way).
std::string argumentOrigin(const Settings &settings, Argument argument);

// Throws ClientError saying what keeps the rounds from running with these
// settings: a follower at least, then common::checkRoundSettings. The text
// names each setting with its argument (argumentOrigin).
void checkRoundSettings(const Settings &settings);

// One line naming, with both values and its argument, each of the session's
// parameters that differs from these settings; "" when all agree.
std::string sessionMismatch(const Settings &settings, const common::SessionParameters &session);

}  // namespace posting::client

#endif
