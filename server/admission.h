// Admission of a session's clients on a listening socket, before the
// session or, for a service that goes on, while it runs: the connections'
// handshakes run on a few event loops (handshake_loop.h), each within its
// deadline and a bound of handshakes in flight, so a silent, slow or
// resetting connection holds up no other and costs no thread.
#ifndef SERVER_ADMISSION_H
#define SERVER_ADMISSION_H

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>

#include "handshake_loop.h"
#include "leader_service.h"

namespace posting::server {

// Raises the process's soft limit of open descriptors to its hard limit (a
// leader holds one per client); returns the limit now in force.
long raiseDescriptorLimit();

// Accepts connections on listener until clients clients are admitted to
// leader or the end of admission comes, each handshake within
// limits.seconds (0: no limit) of its connecting, at most limits.inFlight
// at once. Connections whose handshake fails are reported and closed.
// Connections refused for want of resources (descriptors, memory) are
// closed at once and counted, one report line per burst of them, while
// those already open go on. Returns with admission closed and every
// connection still in its handshake closed; the number of clients admitted.
size_t admitClients(Leader &leader, SSL_CTX *context, int listener, size_t clients, HandshakeLimits limits,
                    std::chrono::steady_clock::time_point end, const ConnectionSeam &seam = {});

// Admission for a service that goes on: accepts connections as above until
// the leader's admission closes (Leader::stop), each client joining at the
// next round's start; then the connections still in their handshake are
// closed.
void admitWhileOpen(Leader &leader, SSL_CTX *context, int listener, HandshakeLimits limits,
                    const ConnectionSeam &seam = {});

}  // namespace posting::server

#endif
