// The leader's address as configured: "host:port" or "[IPv6 address]:port".
#ifndef CLIENT_ENDPOINT_H
#define CLIENT_ENDPOINT_H

#include <string>

namespace client {

constexpr const char *kDefaultLeaderEndpoint = "127.0.0.1:4441";

struct Endpoint {
  std::string host;     // a name or an address, without brackets
  std::string port;     // decimal, 1 to 65535
  bool hostIsAddress;   // an IPv4 or IPv6 address rather than a name
};

// Parses text; throws ClientError, showing text as printable() does, when it
// has no port, the port is not a number from 1 to 65535, the host is empty,
// or an IPv6 address stands without brackets (or a bracketed host is no IPv6
// address).
Endpoint parseEndpoint(const std::string &text);

}  // namespace client

#endif
