/*
 * Turns the four argument texts into numbers and explains what stands between them and the rounds.
 * Parsing is lenient, so judgement comes later: settingsFromArguments refuses only follower counts
 * outside its range, checkRoundSettings tests the limits, and sessionMismatch compares with the
 * leader's session. Each text is kept beside its number, and argumentOrigin uses both to point a
 * message at the argument behind it.
 */
#include "settings.h"

#include <limits>
#include <string>

#include "posting/common/client_error.h"
#include "posts.h"

namespace posting::client {

namespace {

constexpr const char *kOrdinals[kSettingCount] = {"first", "second", "third", "fourth"};

// Takes off the one added for the leader, so messages show the follower count as given: "3" is
// held as serverAmount 4 and comes back as 3.
int64_t valueOf(const Settings &settings, Argument argument) {
  switch (argument) {
    case kFollowersArgument:
      return settings.serverAmount - 1;
    case kDataLenArgument:
      return settings.dataLen;
    case kThreadsArgument:
      return settings.numThreads;
    case kRowsArgument:
      break;
  }
  return settings.dbSize;
}

// A negative setting must be ruled out before the cast, which would turn -1 into
// 18446744073709551615 and let it match that count.
bool sameValue(int64_t mine, uint64_t theirs) { return mine >= 0 && static_cast<uint64_t>(mine) == theirs; }

// Runs check; what it refuses is thrown again with origin after its text.
template <typename Check>
void checkWithOrigin(const std::string &origin, const Check &check) {
  try {
    check();
  } catch (const common::ClientError &refusal) {
    throw common::ClientError(std::string(refusal.what()) + " " + origin);
  }
}

}  // namespace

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
    // Later characters are still checked once the limit is reached, so a long number ending in a
    // letter counts as 0, not as the limit.
    if (saturated) continue;
    int digit = *text - '0';
    // Moving the digit and the factor to the limit's side keeps the test itself from overflowing.
    // With 922337203685477580 so far, a 7 gives that same bound and is taken, reaching the maximum
    // exactly; an 8 gives 922337203685477579 and saturates.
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
  // Checked before the 1 is added below, which would overflow at the maximum; larger numbers land
  // here too, since they saturate.
  if (followerAmount < -1 || followerAmount == std::numeric_limits<int64_t>::max())
    throw common::ClientError("followerAmount must be between -1 and " +
                              std::to_string(std::numeric_limits<int64_t>::max() - 1) + ", not " + arguments[0] +
                              " (the first argument)");
  Settings settings;
  settings.serverAmount = followerAmount + 1;
  settings.dataLen = settingFromText(arguments[1]);
  settings.numThreads = settingFromText(arguments[2]);
  settings.dbSize = settingFromText(arguments[3]);
  for (int i = 0; i < kSettingCount; ++i) settings.typed[i] = arguments[i];
  return settings;
}

std::string argumentOrigin(const Settings &settings, Argument argument) {
  const std::string which = std::string("the ") + kOrdinals[argument] + " argument";
  const std::string &typed = settings.typed[argument];
  // "1k" is held as 0 and "+5" as 5, so both are quoted; a plain "5" is not.
  if (typed == std::to_string(valueOf(settings, argument))) return "(" + which + ")";
  return "(" + which + ", typed \"" + common::printable(typed) + "\")";
}

void checkRoundSettings(const Settings &settings) {
  if (settings.serverAmount < 2)
    throw common::ClientError("the rounds need a follower: followerAmount must be at least 1, not " +
                              std::to_string(settings.serverAmount - 1) + " " +
                              argumentOrigin(settings, kFollowersArgument));
  // Rows and data length are tested singly before the pair, so one bad argument is blamed by
  // itself.
  checkWithOrigin(argumentOrigin(settings, kRowsArgument), [&] { common::checkRows(settings.dbSize); });
  checkWithOrigin(argumentOrigin(settings, kDataLenArgument), [&] { common::checkDataLen(settings.dataLen); });
  checkWithOrigin("(the fourth and second arguments)",
              [&] { common::checkTable(settings.dbSize, settings.dataLen); });
}

std::string sessionMismatch(const Settings &settings, const common::SessionParameters &session) {
  const struct {
    const char *name;
    Argument argument;
    uint64_t leader;
  } parameters[] = {{"followerAmount", kFollowersArgument, session.followers},
                    {"dataLength", kDataLenArgument, session.dataLen},
                    {"numRows", kRowsArgument, session.rows}};
  std::string differences;
  for (const auto &p : parameters) {
    const int64_t mine = valueOf(settings, p.argument);
    if (sameValue(mine, p.leader)) continue;
    // One entry reads: numRows 0 here (the fourth argument, typed "1k"), 1000 at the leader.
    differences += (differences.empty() ? "" : "; ") + std::string(p.name) + " " + std::to_string(mine) + " here " +
                   argumentOrigin(settings, p.argument) + ", " + std::to_string(p.leader) + " at the leader";
  }
  return differences.empty() ? "" : "these settings differ from the leader's session: " + differences;
}

}  // namespace posting::client
