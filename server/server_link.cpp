/*
 * Turns request names into type bytes and builds request payloads, header first.
 */
#include "server_link.h"

namespace devserver {

int linkRequestNamed(const std::string &name) {
  const std::pair<const char *, LinkRequest> names[] = {
      {"secret", kLinkSecret}, {"key", kLinkKey}, {"proof", kLinkProof}, {"verdict", kLinkVerdict}, {"table", kLinkTable},
      {"topics", kLinkTopics}};
  for (const auto &[text, type] : names)
    if (name == text) return type;
  // Types start at 1, so 0 cannot be mistaken for one.
  return 0;
}

protocol::Bytes linkRequest(LinkRequest type, uint32_t client, std::initializer_list<protocol::Bytes> body) {
  protocol::Bytes request{type};
  // A kLinkKey request for client 258 starts with bytes 2, 0, 0, 1, 2.
  protocol::appendBigEndian(request, client, 4);
  for (const protocol::Bytes &part : body) request.insert(request.end(), part.begin(), part.end());
  return request;
}

}  // namespace devserver
