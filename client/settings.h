// The client's four command-line settings.
#ifndef CLIENT_SETTINGS_H
#define CLIENT_SETTINGS_H

#include <cstdint>

namespace client {

// Printed, with a newline, when the argument count is wrong. It names the
// arguments as the program has always announced them; the order in which they
// are read is that of Settings below.
constexpr const char *kUsageLine = "try again with: followerAmount, numThreads, dataLength, numRows";
constexpr int kSettingCount = 4;

struct Settings {
  int64_t serverAmount = 0;  // followers plus the leader: first argument + 1
  int64_t dataLen = 0;       // second argument
  int64_t numThreads = 0;    // third argument
  int64_t dbSize = 0;        // fourth argument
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

}  // namespace client

#endif
