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
//                    --data-len N [options]
//
// posting_follower --help lists the options with their defaults
// (posting_follower_options.cpp), among them --fingerprint-out, which
// publishes the key's fingerprint that clients pin, and the test fault
// --exit-on.
//
// Failures to open or check what a client sent are reported on standard
// output, prefixed "follower: "; the exit status is 0 when the leader closed
// the link and 2 on any other failure.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "byte_source.h"
#include "follower_service.h"
#include "frames.h"
#include "key_folder.h"
#include "key_pins.h"
#include "posting_follower_options.h"
#include "protocol.h"
#include "rsa_key.h"
#include "server_link.h"
#include "sharded_job.h"
#include "tls_peer.h"

namespace {

using protocol::Bytes;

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
void serve(const FollowerOptions &o, devserver::TlsPeer &leader, devserver::FollowerService &follower) {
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
  const FollowerOptions o = parseFollowerOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // Outlives the follower's share, which its other ranks serve.
  std::unique_ptr<devserver::ShardedJob> job;
  try {
    if (o.sharded) {
      job = std::make_unique<devserver::ShardedJob>();
      if (!job->serves()) {
        job->holdRows(o.threads, report);
        return 0;
      }
    }
    initializeCipher();
    if (!ctx) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
    client::PkeyPtr key = client::generateRsaKeyPair();
    if (!o.fingerprintFile.empty())
      writePrivateFile(o.fingerprintFile, client::keyFingerprint(client::publicKeyOf(key.get())) + "\n");
    devserver::FollowerService follower(o.rows, o.dataLen, o.threads, o.minWriters, std::move(key), report,
                                        job ? job->share(o.rows, o.dataLen, o.threads) : nullptr);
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
