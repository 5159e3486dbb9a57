// Server B of the development deployment: the follower. It holds its own RSA
// key and its share of the table, and sees only what the leader relays: each
// client's wrapped secret, sealed keys B, audit seeds and sealed proof shares
// B. It opens them itself, evaluates each key B at every row, answers the
// sketch proof and applies a write's data shares when the leader's verdict
// accepts it. The leader starts it (posting_leader); it connects back over
// mutual TLS, trusting only the deployment's authority, and ends when the
// leader closes the link.
//
//   posting_follower --leader-port N --cert F --key F --ca F --rows N
//                    --data-len N [--threads N]
//
// Failures to open or check what a client sent are reported on standard
// output, prefixed "follower: "; the exit status is 0 when the leader closed
// the link and 2 on any other failure.
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "byte_source.h"
#include "frames.h"
#include "keystream.h"
#include "protocol.h"
#include "rsa_key.h"
#include "sealing.h"
#include "server_link.h"
#include "server_share.h"
#include "tls_peer.h"

namespace {

using protocol::Bytes;

struct Options {
  int leaderPort = 0;
  std::string certFile, keyFile, caFile;
  int rows = 0;
  size_t dataLen = 0;
  int threads = 1;
};

[[noreturn]] void usage(const std::string &why) {
  std::fprintf(stderr, "posting_follower: %s\nsee the top of tools/posting_follower.cpp for the options\n",
               why.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--leader-port") o.leaderPort = std::stoi(value);
    else if (name == "--cert") o.certFile = value;
    else if (name == "--key") o.keyFile = value;
    else if (name == "--ca") o.caFile = value;
    else if (name == "--rows") o.rows = std::stoi(value);
    else if (name == "--data-len") o.dataLen = std::stoul(value);
    else if (name == "--threads") o.threads = std::stoi(value);
    else usage("unknown option " + name);
  }
  if (o.leaderPort <= 0 || o.certFile.empty() || o.keyFile.empty() || o.caFile.empty())
    usage("--leader-port, --cert, --key and --ca are required");
  const std::string problem = protocol::roundSettingsProblem(o.rows, static_cast<int64_t>(o.dataLen));
  if (!problem.empty()) usage(problem);
  return o;
}

void report(const std::string &line) {
  std::printf("follower: %s\n", line.c_str());
  std::fflush(stdout);
}

class Follower {
 public:
  Follower(const Options &o, devserver::TlsPeer &leader, client::PkeyPtr privateKey)
      : o_(o), leader_(leader), in_(leader), privateKey_(std::move(privateKey)), share_(o.rows, o.dataLen, o.threads) {}

  void sendKeyStream() {
    const Bytes stream = wire::encodeKeyStream(client::publicKeyOf(privateKey_.get()));
    send(stream);
  }

  // Serves requests until the leader closes the link.
  void serve() {
    Bytes request;
    size_t declared = 0;
    for (;;) {
      switch (protocol::readFrame(in_, devserver::kLinkHeaderBytes, devserver::maxLinkRequestBytes(o_.dataLen), request,
                                  declared)) {
        case protocol::FrameStatus::Ended:
          return;
        case protocol::FrameStatus::OutOfBounds:
          throw std::runtime_error("the leader sent a request of " + std::to_string(declared) + " bytes");
        case protocol::FrameStatus::Ok:
          handle(request);
      }
    }
  }

 private:
  void handle(const Bytes &request) {
    const uint32_t client = static_cast<uint32_t>(protocol::loadBigEndian(request.data() + 1, 4));
    const uint8_t *body = request.data() + devserver::kLinkHeaderBytes;
    const size_t bodyLen = request.size() - devserver::kLinkHeaderBytes;
    switch (request[0]) {
      case devserver::kLinkSecret:
        return takeSecret(client, body, bodyLen);
      case devserver::kLinkKey:
        return takeKey(client, body, bodyLen);
      case devserver::kLinkProof:
        return answerProof(client, body, bodyLen);
      case devserver::kLinkVerdict:
        if (bodyLen != 1) break;
        share_.settle(body[0] == protocol::kAccepted);
        return;
      case devserver::kLinkTable:
        send(share_.table());
        share_.clearTable();
        return;
    }
    throw std::runtime_error("the leader sent a malformed request of type " + std::to_string(request[0]));
  }

  void takeSecret(uint32_t client, const uint8_t *wrapped, size_t n) {
    protocol::SharedSecret secret;
    channels_.erase(client);
    if (!client::unwrapSecret(privateKey_.get(), wrapped, n, secret)) {
      report("client " + std::to_string(client) + ": its secret does not unwrap; its writes will fail");
      return;
    }
    channels_.emplace(client, std::make_unique<protocol::SealedChannel>(secret, protocol::kServerB,
                                                                        protocol::kClientToServer));
    OPENSSL_cleanse(secret.data(), secret.size());
  }

  // Opens what client sealed for this place, or reports why not.
  bool openFrom(uint32_t client, protocol::SealPlace place, const uint8_t *sealed, size_t n, Bytes &opened,
                const char *what) {
    const auto channel = channels_.find(client);
    if (channel != channels_.end() && channel->second->open(place, sealed, n, opened)) return true;
    report("round " + std::to_string(place.round) + ", client " + std::to_string(client) + ": " + what +
           " does not open");
    return false;
  }

  void takeKey(uint32_t client, const uint8_t *body, size_t n) {
    share_.settle(false);
    if (n < protocol::kRoundBytes) throw std::runtime_error("the leader sent a key request without a round");
    const uint64_t round = protocol::loadBigEndian(body, protocol::kRoundBytes);
    Bytes key;
    if (!openFrom(client, {round, protocol::kSendKeys}, body + protocol::kRoundBytes, n - protocol::kRoundBytes, key,
                  "key B"))
      return;
    if (!share_.takeKey(key.data(), key.size()))
      report("round " + std::to_string(round) + ", client " + std::to_string(client) + ": key B is malformed");
  }

  void answerProof(uint32_t client, const uint8_t *body, size_t n) {
    if (n < protocol::kRoundBytes + protocol::kSeedBytes)
      throw std::runtime_error("the leader sent a proof request without a round and a seed");
    const uint64_t round = protocol::loadBigEndian(body, protocol::kRoundBytes);
    const uint8_t *seed = body + protocol::kRoundBytes;
    const size_t head = protocol::kRoundBytes + protocol::kSeedBytes;
    Bytes proof;
    Bytes reply{devserver::kAnswer};
    reply.resize(devserver::kProofAnswerBytes);
    if (!openFrom(client, {round, protocol::kSendProofs}, body + head, n - head, proof, "proof share B") ||
        !share_.answer(seed, proof.data(), proof.size(), reply.data() + 1))
      reply.assign(1, devserver::kNoAnswer);
    send(reply);
  }

  void send(const Bytes &payload) {
    Bytes frame;
    protocol::appendFrame(frame, payload.data(), payload.size());
    leader_.writeAll(frame.data(), frame.size());
  }

  const Options &o_;
  devserver::TlsPeer &leader_;
  client::BufferedByteReader in_;
  client::PkeyPtr privateKey_;
  devserver::ServerShare share_;
  std::map<uint32_t, std::unique_ptr<protocol::SealedChannel>> channels_;
};

}  // namespace

int main(int argc, char **argv) {
  const Options o = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    initializeCipher();
    client::PkeyPtr privateKey = client::generateRsaKeyPair();
    const client::SslCtxPtr context = devserver::linkClientContext(o.certFile, o.keyFile, o.caFile);
    const std::unique_ptr<devserver::TlsPeer> leader =
        devserver::TlsPeer::connectToLoopback(context.get(), o.leaderPort);
    Follower follower(o, *leader, std::move(privateKey));
    follower.sendKeyStream();
    follower.serve();
    return 0;
  } catch (const std::exception &error) {
    report(error.what());
    return 2;
  }
}
