#include "settings.h"

#include <limits>
#include <string>

#include "client_error.h"

namespace client {

int64_t settingFromText(const char *text) {
  bool negative = *text == '-';
  if (*text == '+' || *text == '-') ++text;
  if (*text == '\0') return 0;
  // Accumulate the magnitude towards the limit of the sign, so that the most
  // negative value needs no special case; past the limit stay on it.
  const int64_t limit = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  bool saturated = false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
    if (saturated) continue;
    int digit = *text - '0';
    if (negative ? value < (limit + digit) / 10 : value > (limit - digit) / 10) {
      value = limit;
      saturated = true;
    } else {
      value = value * 10 + (negative ? -digit : digit);
    }
  }
  return value;
}

Settings settingsFromArguments(const char *const arguments[kSettingCount]) {
  const int64_t followerAmount = settingFromText(arguments[0]);
  if (followerAmount < -1 || followerAmount == std::numeric_limits<int64_t>::max())
    throw ClientError("followerAmount must be between -1 and " +
                      std::to_string(std::numeric_limits<int64_t>::max() - 1) + ", not " + arguments[0]);
  Settings settings;
  settings.serverAmount = followerAmount + 1;
  settings.dataLen = settingFromText(arguments[1]);
  settings.numThreads = settingFromText(arguments[2]);
  settings.dbSize = settingFromText(arguments[3]);
  return settings;
}

}  // namespace client
