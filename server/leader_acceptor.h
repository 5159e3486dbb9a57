// The follower's listening socket for its leaders' links: every
// connection's TLS handshake runs on a thread of its own within the
// handshake deadline, so a peer that says nothing or speaks slowly holds up
// no other; the authenticated ones go on to LeaderLinks on the same thread.
#ifndef SERVER_LEADER_ACCEPTOR_H
#define SERVER_LEADER_ACCEPTOR_H

#include <openssl/ssl.h>

#include "leader_links.h"

namespace posting::server {

// The most connections in their TLS handshake at once; more are closed as
// they come, with one line per burst of them.
constexpr size_t kMaxLeaderHandshakes = 64;

// Accepts connections on listener until endFd (-1: none) reads as ended
// (end of file or an error), each handshake within handshakeSeconds (0: no
// limit); those whose handshake fails are reported and closed. Returns once
// every connection is closed, the served link cut off with links.close().
void acceptLeaders(LeaderLinks &links, SSL_CTX *context, int listener, int handshakeSeconds, int endFd = -1);

}  // namespace posting::server

#endif
