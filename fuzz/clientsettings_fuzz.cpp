// Feeds arbitrary bytes to what the client reads from its command line and
// environment: LEADER_ENDPOINT (parseEndpoint) and its four arguments
// (settingsFromArguments), and what it says about them (the problems that
// keep the rounds from running, the differences from a leader's session).
// Input: texts separated by zero bytes, as the environment and the command
// line hold them: the endpoint, then the four arguments (missing ones are
// empty), then the session's parameters (24 bytes, zero-padded).
// An endpoint that parses must be host:port again, with an IPv6 address in
// brackets; an argument's value must be what strtoll gives for a number
// written as digits (at its limits past them) and 0 for anything else; and
// every message must be one line without control bytes.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "posting/client/settings.h"
#include "posting/common/client_error.h"
#include "posting/common/endpoint.h"
#include "posting/common/post_row.h"
#include "posting/common/protocol.h"
#include "refusal.h"

using namespace posting;

namespace {

constexpr size_t kTexts = 1 + client::kSettingCount;

bool oneLine(const std::string &message) {
  return std::none_of(message.begin(), message.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool isAddress(int family, const std::string &host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, host.c_str(), address) == 1;
}

void checkEndpoint(const std::string &text) {
  common::Endpoint endpoint;
  try {
    endpoint = common::parseEndpoint(text);
  } catch (const common::ClientError &error) {
    if (!oneLine(error.what())) std::abort();
    return;
  }
  const bool bracketed = endpoint.host.find(':') != std::string::npos;
  if (endpoint.host.empty() || (bracketed && !isAddress(AF_INET6, endpoint.host))) std::abort();
  if (endpoint.hostIsAddress != (bracketed || isAddress(AF_INET, endpoint.host))) std::abort();
  if (endpoint.port.empty() || endpoint.port.find_first_not_of("0123456789") != std::string::npos ||
      endpoint.port.size() > 5 || std::stoi(endpoint.port) < 1 || std::stoi(endpoint.port) > 65535)
    std::abort();
  const std::string host = bracketed ? "[" + endpoint.host + "]" : endpoint.host;
  if (host + ":" + endpoint.port != text) std::abort();
}

// What an argument's text must give: strtoll's value, saturated, for an
// optional sign and one or more digits; 0 for anything else.
int64_t expectedSetting(const std::string &text) {
  const size_t digits = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return 0;
  errno = 0;
  return std::strtoll(text.c_str(), nullptr, 10);
}

void checkSettings(const std::vector<std::string> &arguments, const common::SessionParameters &session) {
  const char *texts[client::kSettingCount];
  for (int i = 0; i < client::kSettingCount; ++i) {
    texts[i] = arguments[i].c_str();
    if (client::settingFromText(texts[i]) != expectedSetting(arguments[i])) std::abort();
  }
  const int64_t followers = expectedSetting(arguments[0]);
  client::Settings settings;
  try {
    settings = client::settingsFromArguments(texts);
  } catch (const common::ClientError &error) {
    if ((followers >= -1 && followers < INT64_MAX) || !oneLine(error.what())) std::abort();
    return;
  }
  if (followers < -1 || followers == INT64_MAX || settings.serverAmount != followers + 1 ||
      settings.dataLen != expectedSetting(arguments[1]) || settings.numThreads != expectedSetting(arguments[2]) ||
      settings.dbSize != expectedSetting(arguments[3]))
    std::abort();
  for (int argument = 0; argument < client::kSettingCount; ++argument)
    if (!oneLine(client::argumentOrigin(settings, static_cast<client::Argument>(argument)))) std::abort();
  const std::string refusal = testing_support::refusalOf([&] { client::checkRoundSettings(settings); });
  if (!oneLine(refusal) || !oneLine(client::sessionMismatch(settings, session))) std::abort();
  if (refusal.empty() && (settings.serverAmount < 2 || settings.dbSize < 1 || settings.dbSize > common::kMaxRows ||
                          settings.dataLen < static_cast<int64_t>(common::smallestRowBytes()) ||
                          settings.dataLen > common::kMaxDataLen))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (texts.size() < kTexts) {
    const auto *begin = data + at, *end = std::find(begin, data + size, 0);
    texts.emplace_back(begin, end);
    at = std::min(size, static_cast<size_t>(end - data) + 1);
  }
  std::vector<uint8_t> parameters(data + at, data + std::min(size, at + common::kSessionParametersBytes));
  parameters.resize(common::kSessionParametersBytes, 0);

  checkEndpoint(texts[0]);
  checkSettings(std::vector<std::string>(texts.begin() + 1, texts.end()),
                common::decodeSessionParameters(parameters.data()));
  return 0;
}
