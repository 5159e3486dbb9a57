#include "driver.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client_error.h"
#include "dpf/dpf.h"
#include "key_pins.h"
#include "keystream.h"
#include "line_input.h"
#include "rsa_key.h"
#include "rounds.h"
#include "settings.h"
#include "tls_connection.h"
#include "topic_list.h"

namespace client {

namespace {

std::string environmentOr(const char *name, const std::string &fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

std::vector<wire::RsaPublicKey> receiveServerKeys(wire::ByteReader &in, const ByteSource &leaderConn,
                                                  int64_t serverAmount) {
  std::vector<wire::RsaPublicKey> serverPublicKeys;
  for (int64_t server = 0; server < serverAmount; ++server) {
    wire::RsaPublicKey key;
    std::string why;
    // An unreadable key stays empty; only a stream that cannot be followed
    // ends the handshake.
    if (wire::readKeyStream(in, key, why) == wire::StreamStatus::Broken) {
      const std::string cause = leaderConn.failure().empty() ? "" : " (" + leaderConn.failure() + ")";
      throw ClientError("cannot read the key stream of server " + std::to_string(server) + ": " + why + cause);
    }
    serverPublicKeys.push_back(std::move(key));
  }
  return serverPublicKeys;
}

uint32_t receiveFirstPhase(wire::ByteReader &in, const ByteSource &leaderConn) {
  uint8_t phaseBytes[4];
  if (!in.readExact(phaseBytes, sizeof phaseBytes))
    throw ClientError("cannot read the first phase number: " + leaderConn.failure());
  return byteToInt(phaseBytes);
}

size_t countReadable(const std::vector<wire::RsaPublicKey> &keys) {
  size_t readable = 0;
  for (const wire::RsaPublicKey &key : keys) readable += key.modulus.empty() ? 0 : 1;
  return readable;
}

int startUp(const char *const arguments[kSettingCount]) {
  ClientState state;
  state.settings = settingsFromArguments(arguments);
  const Fault fault = faultFromEnvironment();
  initializeCipher();
  // The library has said why (a malformed DPF_PRG_KEY, most likely).
  if (!ctx) throw ClientError("cannot make the PRG context: no write could be made");
  PkeyPtr clientPrivateKey = generateRsaKeyPair();

  // A leader that goes away must end the program through a failed write,
  // not through the signal.
  std::signal(SIGPIPE, SIG_IGN);
  TlsConnection leaderConn(parseEndpoint(environmentOr(kEndpointVariable, kDefaultLeaderEndpoint)),
                           environmentOr(kExtraCaVariable, ""));
  state.topicList = receiveTopicList(leaderConn);
  BufferedByteReader fromLeader(leaderConn);
  state.serverPublicKeys = receiveServerKeys(fromLeader, leaderConn, state.settings.serverAmount);
  state.followerKeysFile = environmentOr(kFollowerKeysVariable, "");
  const std::vector<uint8_t> clientKeyStream = wire::encodeKeyStream(publicKeyOf(clientPrivateKey.get()));
  leaderConn.writeAll(clientKeyStream.data(), clientKeyStream.size());
  // Nothing is sealed for the client, so its private key has no further
  // use; freeing it clears its private numbers.
  clientPrivateKey.reset();
  const uint32_t firstPhase = receiveFirstPhase(fromLeader, leaderConn);

  std::printf("handshake done: %zu topics, %zu server keys (%zu readable), first phase %u\n",
              state.topicList.size(), state.serverPublicKeys.size(), countReadable(state.serverPublicKeys),
              static_cast<unsigned>(firstPhase));
  std::fflush(stdout);
  ReadyFdLines input(STDIN_FILENO);
  runRounds(state, firstPhase, {fromLeader, leaderConn, leaderConn}, input, fault);
  return 0;
}

}  // namespace

uint32_t byteToInt(const uint8_t myBytes[4]) {
  return uint32_t{myBytes[0]} << 24 | uint32_t{myBytes[1]} << 16 | uint32_t{myBytes[2]} << 8 | myBytes[3];
}

std::vector<SharedSecret> createSharedSecret(int64_t serverCount) {
  std::vector<SharedSecret> secrets(static_cast<size_t>(std::max<int64_t>(serverCount, 0)));
  for (SharedSecret &secret : secrets) {
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
      wipeSecrets(secrets);
      throw ClientError("cannot draw a shared secret: " + takeOpenSslErrors("random source failed"));
    }
  }
  return secrets;
}

void wipeSecrets(std::vector<SharedSecret> &secrets) {
  for (SharedSecret &secret : secrets) OPENSSL_cleanse(secret.data(), secret.size());
}

int runClient(int argc, const char *const argv[]) {
  if (argc != kSettingCount + 1) {
    std::puts(kUsageLine);
    return 0;
  }
  try {
    return startUp(argv + 1);
  } catch (const std::exception &error) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}

}  // namespace client
