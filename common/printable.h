// Text from outside (posts, topics, settings, the environment) as it is
// shown on one line of output or in an error.
#ifndef COMMON_PRINTABLE_H
#define COMMON_PRINTABLE_H

#include <string>

namespace posting::common {

// text as it is shown on one output line: a backslash as "\\", other bytes
// below 0x20 and 0x7f as "\xNN" (two hex digits); every other byte as is.
std::string printable(const std::string &text);

}  // namespace posting::common

#endif
