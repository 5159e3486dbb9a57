/*
 * Parses endpoint text, connects to it over TCP and binds a TLS object to the same host. Parsing
 * decides once whether the host is an address or a name, and hostIsAddress then steers both later
 * steps: whether the resolver may look the host up, and which kind of identity the certificate
 * must show.
 */
#include "endpoint.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "client_error.h"
#include "openssl_ptr.h"
#include "printable.h"

namespace posting::common {

namespace {

bool isAddressOf(int family, const std::string &host) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(family, host.c_str(), address) == 1;
}

bool isValidPort(const std::string &port, int lowestPort) {
  // Allowing digits only keeps out signs and spaces, and the cap of five characters keeps
  // std::stoi within int.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int value = std::stoi(port);
  return value >= lowestPort && value <= 65535;
}

struct AddrInfoFree {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

}  // namespace

Endpoint endpointFromText(const std::string &text, int lowestPort) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:4441"
  // splits into "[::1]" and "4441". If the port is left out, "[::1]" splits into "[:" and "1]",
  // and the missing closing bracket is reported.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw ClientError("expected host:port");
  Endpoint endpoint;
  endpoint.port = text.substr(colon + 1);
  endpoint.host = text.substr(0, colon);
  if (!endpoint.host.empty() && endpoint.host.front() == '[') {
    if (endpoint.host.back() != ']') throw ClientError("expected [address]:port");
    endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    if (!isAddressOf(AF_INET6, endpoint.host)) throw ClientError("not an IPv6 address in brackets");
    endpoint.hostIsAddress = true;
  } else {
    // "::1:4441" arrives here with host "::1"; it is refused because the same text could be read
    // as an address without a port.
    if (endpoint.host.find(':') != std::string::npos) throw ClientError("put an IPv6 address in brackets");
    endpoint.hostIsAddress = isAddressOf(AF_INET, endpoint.host);
  }
  // Reached by text such as ":4441"; empty brackets have already failed as an IPv6 address.
  if (endpoint.host.empty()) throw ClientError("no host");
  if (!isValidPort(endpoint.port, lowestPort))
    throw ClientError("the port must be a number from " + std::to_string(lowestPort) + " to 65535");
  return endpoint;
}

Endpoint parseEndpoint(const std::string &text) {
  try {
    return endpointFromText(text, 1);
  } catch (const ClientError &refusal) {
    throw ClientError("bad leader endpoint \"" + printable(text) + "\": " + refusal.what());
  }
}

std::string endpointText(const Endpoint &endpoint) {
  return endpoint.host.find(':') == std::string::npos ? endpoint.host + ":" + endpoint.port
                                                      : "[" + endpoint.host + "]:" + endpoint.port;
}

void setSocketDeadline(int fd, int seconds) {
  timeval limit{};
  limit.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

SocketFd connectTcp(const Endpoint &peer, int seconds, const std::string &peerName) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is always numeric, so no service lookup is made, and a literal address is converted
  // without asking a name server.
  hints.ai_flags = AI_NUMERICSERV | (peer.hostIsAddress ? AI_NUMERICHOST : 0);
  addrinfo *found = nullptr;
  if (int rc = getaddrinfo(peer.host.c_str(), peer.port.c_str(), &hints, &found))
    throw ClientError("cannot resolve " + peerName + " " + endpointText(peer) + ": " + gai_strerror(rc));
  // Owns the list from here on, so it is freed on the successful return as well as on the throw.
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);
  std::string lastError = "no address";
  for (const addrinfo *a = addresses.get(); a; a = a->ai_next) {
    SocketFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    // Set before connect because the send timeout limits connecting too. Each address gets the
    // full time: three silent ones at 30 seconds can take 90.
    setSocketDeadline(fd.get(), seconds);
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    // Overwritten on each failure, so the final message gives the reason of the last address
    // tried.
    lastError = std::strerror(errno);
  }
  throw ClientError("cannot connect to " + peerName + " " + endpointText(peer) + ": " + lastError);
}

void requirePeerIdentity(SSL *ssl, const Endpoint &peer) {
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An address is matched against the certificate's IP entries and sends no SNI, which carries
  // host names only. For a name, length 0 means the string ends at its terminator.
  const bool set = peer.hostIsAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, peer.host.c_str()) == 1
                                      : X509_VERIFY_PARAM_set1_host(param, peer.host.c_str(), 0) == 1 &&
                                            SSL_set_tlsext_host_name(ssl, peer.host.c_str()) == 1;
  if (!set)
    throw ClientError("cannot set up TLS for " + endpointText(peer) + ": " + takeOpenSslErrors("unknown error"));
}

}  // namespace posting::common
