// A peer's address as configured: "host:port" or "[IPv6 address]:port";
// connecting to it over TCP, and the name its TLS certificate must bear.
// The client dials the leader this way, and the leader its follower.
#ifndef COMMON_ENDPOINT_H
#define COMMON_ENDPOINT_H

#include <openssl/ssl.h>

#include <string>

#include "socket_fd.h"

namespace posting::common {

constexpr const char *kDefaultLeaderEndpoint = "127.0.0.1:4441";

struct Endpoint {
  std::string host;     // a name or an address, without brackets
  std::string port;     // decimal, lowestPort to 65535
  bool hostIsAddress;   // an IPv4 or IPv6 address rather than a name
};

// The parts of text, an endpoint with a port from lowestPort (0 or 1) to
// 65535. Throws ClientError saying why text is none: it has no port, the
// port is no such number, the host is empty, or an IPv6 address stands
// without brackets (or a bracketed host is no IPv6 address).
Endpoint endpointFromText(const std::string &text, int lowestPort);

// The leader's endpoint in text, ports from 1; throws ClientError ("bad
// leader endpoint", showing text as printable() does, then the reason of
// endpointFromText).
Endpoint parseEndpoint(const std::string &text);

// endpoint as text again: "host:port", an IPv6 address in brackets.
std::string endpointText(const Endpoint &endpoint);

// A TCP connection to the first of the endpoint's addresses that takes one,
// within seconds each; reads and writes on it then time out after seconds
// too, until setSocketDeadline changes that. peer names it in errors ("the
// leader"). Throws ClientError when the name does not resolve or no address
// takes the connection.
SocketFd connectTcp(const Endpoint &peer, int seconds, const std::string &peerName);

// Makes the socket's reads and writes time out after seconds (0: never).
void setSocketDeadline(int fd, int seconds);

// Requires the peer's certificate on ssl to be valid for the endpoint's
// host: its IP address, or its name (then also sent as SNI). Throws
// ClientError when OpenSSL cannot be set up so.
void requirePeerIdentity(SSL *ssl, const Endpoint &peer);

}  // namespace posting::common

#endif
