// The throw-away link identity that the development leader hands the
// follower it starts, over a pipe that is the follower's standard input:
// three frames (4-byte length, then the PEM text): the follower's
// certificate chain, its private key, and the authority it trusts for the
// leader. No file ever holds the key.
#ifndef TOOLS_HANDED_IDENTITY_H
#define TOOLS_HANDED_IDENTITY_H

#include "posting/server/tls_peer.h"

namespace posting::tools {

// Writes the identity to fd. Throws std::runtime_error when the pipe fails.
void handIdentity(int fd, const server::TlsIdentity &identity);

// Reads an identity that handIdentity wrote from fd, named source in
// errors. Throws std::runtime_error when fd ends before it or a frame is
// longer than PEM text can be here.
void readHandedIdentity(int fd, const std::string &source, server::TlsIdentity &identity);

}  // namespace posting::tools

#endif
