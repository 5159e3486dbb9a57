/*
 * Splits the configured leader address into host and port by its text alone: inet_pton recognises
 * literal addresses, and no name is looked up. parseEndpoint throws at the first rule broken, so a
 * returned Endpoint has passed them all.
 */
#include "endpoint.h"

#include <arpa/inet.h>

#include "client_error.h"
#include "posts.h"

namespace client {

namespace {

bool isAddressOf(int family, const std::string &host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, host.c_str(), address) == 1;
}

bool isValidPort(const std::string &port) {
  // At most five digits reach std::stoi, so it cannot overflow; 99999 gets past this line and
  // fails the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::stoi(port);
  return value >= 1 && value <= 65535;
}

}  // namespace

Endpoint parseEndpoint(const std::string &text) {
  const auto fail = [&](const std::string &why) -> Endpoint {
    throw ClientError("bad leader endpoint \"" + printable(text) + "\": " + why);
  };
  // The last colon starts the port: "[::1]:4441" splits into "[::1]" and "4441", while a bare
  // "::1" leaves the host ":", which is refused below.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("expected host:port");
  Endpoint endpoint;
  endpoint.port = text.substr(colon + 1);
  endpoint.host = text.substr(0, colon);
  if (!endpoint.host.empty() && endpoint.host.front() == '[') {
    if (endpoint.host.back() != ']') return fail("expected [address]:port");
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    if (!isAddressOf(AF_INET6, endpoint.host)) return fail("not an IPv6 address in brackets");
    endpoint.hostIsAddress = true;
  } else {
    if (endpoint.host.find(':') != std::string::npos) return fail("put an IPv6 address in brackets");
    endpoint.hostIsAddress = isAddressOf(AF_INET, endpoint.host);
  }
  if (endpoint.host.empty()) return fail("no host");
  if (!isValidPort(endpoint.port)) return fail("the port must be a number from 1 to 65535");
  return endpoint;
}

}  // namespace client
