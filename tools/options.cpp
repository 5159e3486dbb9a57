/*
 * Sets up CLI11 for the programs and makes the validators for their options. A validator answers
 * with an empty string to accept a value, or with a refusal, which CLI11 throws as a ParseError
 * and parseOrExit passes to refuse. Endpoints, topic lists and round settings are judged by common
 * functions that throw ClientError, which refusalOf turns into such an answer.
 */
#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "posting/common/client_error.h"
#include "posting/common/endpoint.h"
#include "posting/common/printable.h"
#include "posting/common/protocol.h"
#include "posting/common/topic_list.h"

namespace posting::tools::options {

void configure(CLI::App &app) {
  // CLI11 copies these defaults into an option when it is added, so configure must run before the
  // first add_option.
  app.option_defaults()->always_capture_default()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.get_formatter()->column_width(40);
}

void parseOrExit(CLI::App &app, int argc, char **argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    // CallForHelp is itself a ParseError, so its handler has to stand first; otherwise --help
    // would end with status 2.
    std::fputs(app.help().c_str(), stdout);
    std::exit(0);
  } catch (const CLI::ParseError &error) {
    refuse(app, error.what());
  }
}

void refuse(const CLI::App &app, const std::string &why) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", app.get_name().c_str(), why.c_str(), app.get_name().c_str());
  std::exit(2);
}

namespace {

// The text of the ClientError that check throws, or "" when it throws none:
// a validator's answer.
template <typename Check>
std::string refusalOf(const Check &check) {
  try {
    check();
    return "";
  } catch (const common::ClientError &refusal) {
    // ClientError alone counts as an answer; another exception passes through to the caller.
    return refusal.what();
  }
}

// Decimal only, whole: "010" is ten, and "0x10", "12x" or " 7" no number.
// The text is rewritten in its plain form, so that CLI11's own conversion,
// which also reads octal and hexadecimal, sees the same number.
CLI::Validator wholeNumber(int64_t least, int64_t most, const std::string &description) {
  return CLI::Validator(
      [least, most](std::string &text) -> std::string {
        int64_t value = 0;
        const char *end = text.data() + text.size();
        // from_chars stops at the first character that does not fit, so the end must be checked
        // too: "12x" reads 12 but leaves the x. A number too large for int64_t sets ec and is
        // refused as well.
        const std::from_chars_result read = std::from_chars(text.data(), end, value);
        if (read.ec == std::errc() && read.ptr == end && value >= least && value <= most) {
          text = std::to_string(value);
          return "";
        }
        return "value " + text + " is not a whole number from " + std::to_string(least) + " to " +
               std::to_string(most);
      },
      description);
}

}  // namespace

CLI::Validator inRange(int64_t least, int64_t most) {
  return wholeNumber(least, most, std::to_string(least) + ".." + std::to_string(most));
}

CLI::Validator atLeast(int64_t least) {
  // The upper limit means that an accepted value converts to int without loss.
  return wholeNumber(least, std::numeric_limits<int>::max(), ">= " + std::to_string(least));
}

CLI::Validator port() { return inRange(0, 65535); }

CLI::Validator endpoint(int lowestPort) {
  return CLI::Validator(
      [lowestPort](std::string &text) -> std::string {
        // The endpoint parsed here is dropped; the option's own function parses the text again to
        // keep it.
        const std::string refusal = refusalOf([&] { common::endpointFromText(text, lowestPort); });
        return refusal.empty() ? "" : "value " + text + " is no endpoint: " + refusal;
      },
      "HOST:PORT");
}

CLI::Validator topicList() {
  constexpr size_t kShownBytes = 40;
  return CLI::Validator(
      [](std::string &text) -> std::string {
        const std::string refusal = refusalOf([&] { common::checkTopicList(text); });
        if (refusal.empty()) return "";
        // The cut comes before printable, so the limit counts bytes of the value as given: 45
        // bytes show as the first 40 and "...".
        const std::string shown = text.size() > kShownBytes ? text.substr(0, kShownBytes) + "..." : text;
        return "value " + common::printable(shown) + " " + refusal;
      },
      "JSON");
}

void requireRoundSettings(const CLI::App &app, int64_t rows, int64_t dataLen) {
  // Each number may be within its own range and the pair still be refused, which a validator on
  // one option cannot see.
  const std::string refusal = refusalOf([&] { common::checkRoundSettings(rows, dataLen); });
  if (!refusal.empty())
    refuse(app, "--rows " + std::to_string(rows) + " with --data-len " + std::to_string(dataLen) + ": " + refusal);
}

CLI::Validator accepted(const std::string &description, const std::string &expected,
                        const std::function<bool(const std::string &)> &known) {
  // Both are captured by copy, because the validator runs during parsing, after this call has
  // returned.
  return CLI::Validator(
      [known, expected](std::string &text) -> std::string {
        return known(text) ? "" : "value " + text + " is not " + expected;
      },
      description);
}

}  // namespace posting::tools::options
