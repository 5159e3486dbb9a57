// Server B: the follower, a service of its own operator. It holds its own
// RSA key (made once into its state folder, kept across restarts) and its
// share of the table (its accepted writes journaled in the state folder,
// so that a restart on it resumes the round with a leader that holds it
// too: durable_share.h), and sees only what the leader relays: each client's
// wrapped secret, sealed keys B, audit seeds and sealed proof shares B. It
// opens them itself, checks and evaluates each key B at every row, answers
// the sketch proof and applies a write's data shares when the leader's
// verdict accepts it (follower_service.h). It listens for its leader's link
// over mutual TLS, serves one leader at a time, each only when its session's
// parameters are the follower's own (leader_links.h), and goes on when a
// leader goes away.
//
//   posting_follower --listen HOST:PORT --state DIR --cert F --key F
//                    --leader-ca F --rows N --data-len N [options]
//   posting_follower --fingerprint --state DIR
//
// posting_follower --help lists the options with their defaults
// (posting_follower_options.cpp), among them those of the follower that
// posting_leader starts for development (--keys-on-stdin, --throwaway-key);
// its test build adds the test fault --exit-on (server_faults.h).
//
// It prints "listening HOST:PORT" once it listens, then one line per event
// and per failure to open or check what a client sent, prefixed
// "follower: "; what keeps it from starting goes to standard error,
// prefixed "posting_follower: ". Exit status: 0 when it ends as asked (its
// standard input ended, with --keys-on-stdin), 2 when it cannot start.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "handed_identity.h"
#include "posting/common/key_pins.h"
#include "posting/common/rsa_key.h"
#include "posting/server/board_http.h"
#include "posting/server/follower_key.h"
#include "posting/server/follower_service.h"
#include "posting/server/leader_acceptor.h"
#include "posting/server/leader_links.h"
#include "posting/server/server_link.h"
#include "posting/server/sharded_job.h"
#include "posting/server/state_folder.h"
#include "posting/server/tls_peer.h"
#include "posting_follower_options.h"
#include "server_faults.h"

using namespace posting;
using namespace posting::tools;

namespace {

void report(const std::string &line) {
  std::printf("follower: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string fingerprintOf(EVP_PKEY *key) { return common::keyFingerprint(common::publicKeyOf(key)); }

common::PkeyPtr rsaKey(const FollowerOptions &o) {
  if (o.throwawayKey) return common::generateRsaKeyPair();
  return server::followerKey(server::StateFolder(o.stateDir));
}

common::SslCtxPtr linkContext(const FollowerOptions &o) {
  server::TlsIdentity identity;
  if (o.keysOnStdin) readHandedIdentity(STDIN_FILENO, "standard input", identity);
  else server::readIdentity(o.certFile, o.keyFile, o.leaderCaFile, identity);
  return server::serverContext(identity);
}

// GET /metrics on --metrics: plain HTTP on loopback, else HTTPS with the
// link's certificate.
std::unique_ptr<server::BoardHttp> metricsServer(const FollowerOptions &o, const server::FollowerMetrics &metrics) {
  if (!o.metrics) return nullptr;
  server::TlsIdentity identity;
  const bool plain = server::isLoopbackAddress(o.metrics->host);
  if (!plain) server::readIdentity(o.certFile, o.keyFile, "", identity);
  auto made = std::make_unique<server::BoardHttp>(*o.metrics, plain ? nullptr : &identity,
                                                  server::HttpContent{nullptr, [&metrics] { return metrics.text(); }});
  std::printf("metrics %s\n", made->url().c_str());
  std::fflush(stdout);
  return made;
}

void serve(const FollowerOptions &o, std::unique_ptr<server::TableShare> share) {
  initializeCipher();
  if (!ctx) throw std::runtime_error("cannot make the PRG context (see DPF_PRG_KEY)");
  const common::SslCtxPtr context = linkContext(o);
  server::FollowerService follower(o.rows, o.dataLen, o.threads, o.minWriters, rsaKey(o), report,
                                   std::move(share), o.topicsDigest, o.stateDir);
  server::FollowerMetrics metrics;
  follower.countInto(metrics);
  server::LeaderLinks links(follower, o.dataLen, o.handshakeSeconds, report, server_faults::followerRequests(report));
  const server::Listener listener = server::listenOn(o.listen);
  std::printf("listening %s\n", listener.address.c_str());
  std::fflush(stdout);
  const std::unique_ptr<server::BoardHttp> metricsHttp = metricsServer(o, metrics);
  server::acceptLeaders(links, context.get(), listener.fd.get(), o.handshakeSeconds,
                        o.keysOnStdin ? STDIN_FILENO : -1);
}

}  // namespace

int main(int argc, char **argv) {
  const FollowerOptions o = parseFollowerOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // Outlives the follower's share, which its other ranks serve.
  std::unique_ptr<server::ShardedJob> job;
  try {
    if (o.fingerprint) {
      std::printf("%s\n", fingerprintOf(server::followerKey(server::StateFolder(o.stateDir)).get()).c_str());
      return 0;
    }
    if (o.sharded) {
      job = std::make_unique<server::ShardedJob>();
      if (!job->serves()) {
        job->holdRows(o.threads, report);
        return 0;
      }
    }
    serve(o, job ? job->share(o.rows, o.dataLen, o.threads) : nullptr);
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "posting_follower: %s\n", error.what());
    return 2;
  }
}
