// The programs' command lines, parsed with CLI11. --help prints the usage and
// every option with its default, and ends the program with status 0; a value
// that is not a number, out of range, not one of those allowed or followed by
// other characters ("12x") ends it with status 2 and one line on standard
// error naming the option and the value.
#ifndef TOOLS_OPTIONS_H
#define TOOLS_OPTIONS_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace posting::tools::options {

// Sets app up as every program's is: the help shows each option's default,
// and an option given twice takes its last value.
void configure(CLI::App &app);

// Parses the command line into app's options, or ends the program: with
// status 0 after --help, with status 2 and one line on a refused value.
void parseOrExit(CLI::App &app, int argc, char **argv);

// Ends the program as a refused value does, with "NAME: why" on standard
// error and status 2: for checks across options, after parseOrExit.
[[noreturn]] void refuse(const CLI::App &app, const std::string &why);

// Decimal whole numbers from least to most; the help shows them as
// "least..most".
CLI::Validator inRange(int64_t least, int64_t most);
// Whole numbers of at least least, up to the largest int; shown as ">= least".
CLI::Validator atLeast(int64_t least);
// A TCP port number, 0 to 65535.
CLI::Validator port();
// An endpoint, "host:port" or "[IPv6 address]:port" (common::endpointFromText),
// with a port from lowestPort to 65535.
CLI::Validator endpoint(int lowestPort);

// A topic list as a leader sends it (common::checkTopicList); a refused
// one is shown on one line, its first 40 bytes at most.
CLI::Validator topicList();

// Ends the program as refuse does, naming --rows and --data-len, when the
// rounds cannot run with rows and dataLen (common::checkRoundSettings).
void requireRoundSettings(const CLI::App &app, int64_t rows, int64_t dataLen);

// Values that known accepts, shown in the help as description; any other
// is refused as "value V is not " + expected.
CLI::Validator accepted(const std::string &description, const std::string &expected,
                        const std::function<bool(const std::string &)> &known);

}  // namespace posting::tools::options

#endif
