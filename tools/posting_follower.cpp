// Server B of the development deployment: the follower. It holds its own RSA
// key and its share of the table, and sees only what the leader relays: each
// client's wrapped secret, sealed keys B, audit seeds and sealed proof shares
// B. It opens them itself, checks and evaluates each key B at every row,
// answers the sketch proof and applies a write's data shares when the
// leader's verdict accepts it (follower_service.h). The leader starts it
// (posting_leader); it connects back over mutual TLS, trusting only the
// deployment's authority, and ends when the leader closes the link.
//
//   posting_follower --leader-port N --cert F --key F --ca F --rows N
//                    --data-len N [--threads N] [--min-writers N]
//                    [--fingerprint-out F] [--exit-on REQUEST]
//
//   --min-writers N    hand out the table only when the writes of at least
//                      N clients went into it (default 2)
//   --fingerprint-out F  publish the SHA-256 fingerprint of the follower's
//                      RSA public key (key_pins.h), the one line that
//                      clients pin in FOLLOWER_KEYS_FILE: written to the new
//                      file F (mode 0600, never through an existing path)
//                      before the follower connects to the leader
//   --exit-on REQUEST  fault for tests: end at once, with status 3, when a
//                      request of this kind arrives (secret, key, proof,
//                      verdict or table), before handling it
//
// Failures to open or check what a client sent are reported on standard
// output, prefixed "follower: "; the exit status is 0 when the leader closed
// the link and 2 on any other failure.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "byte_source.h"
#include "follower_service.h"
#include "frames.h"
#include "key_folder.h"
#include "key_pins.h"
#include "protocol.h"
#include "rsa_key.h"
#include "server_link.h"
#include "tls_peer.h"

namespace {

using protocol::Bytes;

struct Options {
  int leaderPort = 0;
  std::string certFile, keyFile, caFile;
  int rows = 0;
  size_t dataLen = 0;
  int threads = 1;
  int minWriters = 2;
  std::string fingerprintFile;
  int exitOn = 0;  // a LinkRequest type, 0: none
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
    else if (name == "--min-writers") o.minWriters = std::stoi(value);
    else if (name == "--fingerprint-out") o.fingerprintFile = value;
    else if (name == "--exit-on") o.exitOn = devserver::linkRequestNamed(value);
    else usage("unknown option " + name);
    if (name == "--exit-on" && o.exitOn == 0) usage("unknown request " + value);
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

void send(devserver::TlsPeer &leader, const Bytes &payload) {
  Bytes frame;
  protocol::appendFrame(frame, payload.data(), payload.size());
  leader.writeAll(frame.data(), frame.size());
}

// Serves requests until the leader closes the link.
void serve(const Options &o, devserver::TlsPeer &leader, devserver::FollowerService &follower) {
  client::BufferedByteReader in(leader);
  Bytes request;
  size_t declared = 0;
  for (;;) {
    switch (protocol::readFrame(in, devserver::kLinkHeaderBytes, devserver::maxLinkRequestBytes(o.dataLen), request,
                                declared)) {
      case protocol::FrameStatus::Ended:
        return;
      case protocol::FrameStatus::OutOfBounds:
        throw std::runtime_error("the leader sent a request of " + std::to_string(declared) + " bytes");
      case protocol::FrameStatus::Ok:
        if (request[0] == o.exitOn) {
          report("ending at a request of type " + std::to_string(o.exitOn) + ", as asked");
          _exit(3);
        }
        if (const std::optional<Bytes> answer = follower.handle(request)) send(leader, *answer);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    initializeCipher();
    if (!ctx) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
    client::PkeyPtr key = client::generateRsaKeyPair();
    if (!o.fingerprintFile.empty())
      writePrivateFile(o.fingerprintFile, client::keyFingerprint(client::publicKeyOf(key.get())) + "\n");
    devserver::FollowerService follower(o.rows, o.dataLen, o.threads, o.minWriters, std::move(key), report);
    const client::SslCtxPtr context = devserver::linkClientContext(o.certFile, o.keyFile, o.caFile);
    const std::unique_ptr<devserver::TlsPeer> leader =
        devserver::TlsPeer::connectToLoopback(context.get(), o.leaderPort);
    send(*leader, follower.keyStream());
    serve(o, *leader, follower);
    return 0;
  } catch (const std::exception &error) {
    report(error.what());
    return 2;
  }
}
