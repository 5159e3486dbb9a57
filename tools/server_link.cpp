/*
 * Builds a request as a type byte, the client in four big-endian bytes, then the body parts,
 * unseparated.
 */
#include "server_link.h"

namespace devserver {

protocol::Bytes linkRequest(LinkRequest type, uint32_t client, std::initializer_list<protocol::Bytes> body) {
  protocol::Bytes request{type};
  protocol::appendBigEndian(request, client, 4);
  for (const protocol::Bytes &part : body) request.insert(request.end(), part.begin(), part.end());
  return request;
}

}  // namespace devserver
