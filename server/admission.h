// Admission of a session's clients on a listening socket, before the
// session or, for a service that goes on, while it runs: every
// connection's TLS handshake and the leader's handshake run on a thread of
// their own, each within its deadline, so a silent or slow connection holds
// up no other.
#ifndef SERVER_ADMISSION_H
#define SERVER_ADMISSION_H

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "leader_service.h"
#include "peer_connection.h"

namespace devserver {

// Raises the process's soft limit of open descriptors to its hard limit (a
// leader holds one per client); returns the limit now in force.
long raiseDescriptorLimit();

// What the program may put around each client's connection once TLS is up
// (a test seam), given the client's number.
using ConnectionSeam =
    std::function<std::unique_ptr<PeerConnection>(uint32_t client, std::unique_ptr<PeerConnection> connection)>;

// Accepts connections on listener until clients clients are admitted to
// leader or the end of admission comes, each within handshakeSeconds (0: no
// limit) of its connecting. Connections whose handshake fails are reported
// and closed. At the descriptor limit new connections are refused (closed at
// once), with one report line per burst of them, while those already open go
// on. Returns with admission closed and every connection still in its
// handshake closed; the number of clients admitted.
size_t admitClients(Leader &leader, SSL_CTX *context, int listener, size_t clients, int handshakeSeconds,
                    std::chrono::steady_clock::time_point end, const ConnectionSeam &seam = {});

// Admission for a service that goes on: accepts connections as above until
// the leader's admission closes (Leader::stop), each client joining at the
// next round's start; then the connections still in their handshake are
// closed.
void admitWhileOpen(Leader &leader, SSL_CTX *context, int listener, int handshakeSeconds,
                    const ConnectionSeam &seam = {});

}  // namespace devserver

#endif
