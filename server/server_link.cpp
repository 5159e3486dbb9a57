#include "server_link.h"

#include <algorithm>

namespace devserver {

using protocol::Bytes;

int linkRequestNamed(const std::string &name) {
  const std::pair<const char *, LinkRequest> names[] = {
      {"secret", kLinkSecret}, {"key", kLinkKey}, {"proof", kLinkProof}, {"verdict", kLinkVerdict}, {"table", kLinkTable},
      {"session", kLinkSession}};
  for (const auto &[text, type] : names)
    if (name == text) return type;
  return 0;
}

Bytes linkRequest(LinkRequest type, uint32_t client, std::initializer_list<protocol::Bytes> body) {
  Bytes request{type};
  protocol::appendBigEndian(request, client, 4);
  for (const Bytes &part : body) request.insert(request.end(), part.begin(), part.end());
  return request;
}

Bytes linkSessionRequest(const LinkSession &session) {
  Bytes body;
  protocol::appendBigEndian(body, session.rows, 4);
  protocol::appendBigEndian(body, session.dataLen, 4);
  body.insert(body.end(), session.topics.begin(), session.topics.end());
  return linkRequest(kLinkSession, 0, {body});
}

bool readLinkSession(const uint8_t *body, size_t n, LinkSession &session) {
  if (n != kLinkSessionBodyBytes) return false;
  session.rows = static_cast<uint32_t>(protocol::loadBigEndian(body, 4));
  session.dataLen = static_cast<uint32_t>(protocol::loadBigEndian(body + 4, 4));
  std::copy_n(body + 8, session.topics.size(), session.topics.begin());
  return true;
}

Bytes linkRefusal(const std::string &why) {
  const size_t n = std::min(why.size(), kMaxLinkOpeningBytes - 1);
  Bytes answer(1 + n, kLinkRefused);
  std::copy_n(why.begin(), n, answer.begin() + 1);
  return answer;
}

}  // namespace devserver
