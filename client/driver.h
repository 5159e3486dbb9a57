// The client program: start-up, the handshake with the leader, then the
// rounds (rounds.h).
#ifndef CLIENT_DRIVER_H
#define CLIENT_DRIVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "posting/common/byte_source.h"
#include "posting/common/endpoint.h"
#include "posting/common/protocol.h"
#include "posting/records/keystream.h"
#include "rounds.h"
#include "settings.h"
#include "tls_connection.h"
#include "write_faults.h"

namespace posting::client {

// Topics a client is to subscribe to in the rounds.
constexpr int neededSubscriptions = 10;

// Environment variables: the leader's "host:port" (default
// kDefaultLeaderEndpoint) and a PEM file of extra trusted authorities. The
// followers' pinned keys are named by kFollowerKeysVariable (key_pins.h).
constexpr const char *kEndpointVariable = "LEADER_ENDPOINT";
constexpr const char *kExtraCaVariable = "LEADER_CA_FILE";
// The seconds within which a client whose connection to a service that
// goes on is lost tries to connect again (0: it does not), at most
// kMostReconnectSeconds.
constexpr const char *kReconnectVariable = "LEADER_RECONNECT_SECONDS";
constexpr int kDefaultReconnectSeconds = 30;
constexpr int kMostReconnectSeconds = 3600;

using SharedSecret = common::SharedSecret;

// The phase number in myBytes, read most significant byte first (network
// order): 00 00 01 02 is 258.
uint32_t byteToInt(const uint8_t myBytes[4]);

// One fresh random 32-byte secret for each of serverCount servers (none for a
// count of 0 or less), drawn in place so that no copy is left behind. Throws
// ClientError, with nothing of them left, when the random source fails.
std::vector<SharedSecret> createSharedSecret(int64_t serverCount);

// Overwrites every secret with zeros (OPENSSL_cleanse).
void wipeSecrets(std::vector<SharedSecret> &secrets);

// Runs the client with its command line and returns the exit status: 0 after
// the usage line (any argument count but four) or when the leader ends the
// session with DONE (or the connection ends after the client said it
// leaves); 2, with the reason on standard error, when the settings
// are rejected, the key pair cannot be made, the connection cannot be made or
// verified, a read or write fails, a follower's key is not pinned or too
// weak, the leader's key streams or session differ from the settings (the
// message names the follower count, or each parameter that differs), or the
// leader breaks the protocol (see runRounds). After the handshake it prints
// the topics by name; posts are read from standard input, which it never
// waits for (when it is a terminal, standard error says how lines are
// taken). The private key is released (and so wiped) once its public part
// has been sent. Prints nothing secret. makeFaults, for test programs only,
// makes the faults of the writes (it may throw ClientError); without it the
// writes are as they are made.
using MakeWriteFaults = std::function<std::unique_ptr<WriteFaults>()>;
int runClient(int argc, const char *const argv[], const MakeWriteFaults &makeFaults = {});

// One connection to the leader, its handshake done: what the leader sent
// in it, and the reader of what follows.
struct Connection {
  std::vector<std::string> topicList;
  std::vector<records::RsaPublicKey> serverPublicKeys;
  std::unique_ptr<TlsConnection> tls;
  std::unique_ptr<common::BufferedByteReader> in;
  uint32_t firstPhase = 0;
  LeaderLink link() { return {*in, *tls, *tls}; }
};

// Connects to the leader in context (verifyingContext) and runs the
// handshake with a key pair of its own: each connection has a new one, so
// that no key links two of them. Nothing is sealed for the client, so the
// private key has no use once its public part is sent; freeing it clears
// its private numbers. Throws ClientError (ConnectionLost when the first
// phase number cannot be read) as runClient reports it.
Connection connectToLeader(const Settings &settings, const common::Endpoint &leader, SSL_CTX *context);
// Its two steps: the handshake up to the client's key stream sent (the
// connection's firstPhase not yet set), then the wait for the first phase
// number, which comes when the leader's rounds begin.
Connection handshakeWithLeader(const Settings &settings, const common::Endpoint &leader, SSL_CTX *context);
void awaitFirstPhase(Connection &c, const Settings &settings);

}  // namespace posting::client

#endif
