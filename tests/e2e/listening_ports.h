// The TCP ports that a process and its descendants listen on, as any local
// user can find them in /proc: what a squatter would connect to; and the
// descendants themselves.
#ifndef TESTS_E2E_LISTENING_PORTS_H
#define TESTS_E2E_LISTENING_PORTS_H

#include <sys/types.h>

#include <set>

// The processes descended from root (not root itself).
std::set<pid_t> descendantsOf(pid_t root);

// Whether the process pid has ended (or is left unreaped) within seconds.
bool endsWithin(pid_t pid, int seconds);

// The ports on which root or a process descended from it has a TCP socket
// (IPv4 or IPv6) listening.
std::set<int> listeningPortsOf(pid_t root);

#endif
