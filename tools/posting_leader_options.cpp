/*
 * Turns the leader's command line into a LeaderOptions. A few helpers register groups of options
 * on one CLI::App, each bound by reference to fields of the same LeaderOptions, so parsing fills
 * those fields directly and an option not given leaves its field as it was initialised. Rules on a
 * single value, and the pairs that need or exclude each other, are declared with the options and
 * checked during the parse. Rules that compare values of several options, or depend on the build,
 * run afterwards in parseLeaderOptions, once every field has its final value.
 */
#include "posting_leader_options.h"

#include "options.h"
#include "posting/common/post_row.h"
#include "posting/common/protocol.h"
#include "posting/server/sharded_job.h"
#include "server_faults.h"

namespace posting::tools {

namespace {

// The most rounds --keep-rounds takes.
constexpr int kMostKeptRounds = 10000;

// An option of a HOST:PORT, ports from lowestPort, into where.
CLI::Option *addEndpointOption(CLI::App &app, const std::string &name, std::optional<common::Endpoint> &where,
                               int lowestPort, const std::string &help) {
  // The callback keeps a reference to where, so where must outlive the parse, while lowestPort is
  // copied. The check comes before the callback, so only text that passed it reaches
  // endpointFromText. When the option is absent the callback does not run and where stays empty,
  // which callers read as "not asked for".
  return app
      .add_option_function<std::string>(
          name,
          [&where, lowestPort](const std::string &text) { where = common::endpointFromText(text, lowestPort); },
          help)
      ->check(options::endpoint(lowestPort));
}

void addSessionOptions(CLI::App &app, LeaderOptions &o) {
  // The default_str is only what --help prints; it sets nothing. The address used without --listen
  // or --port is the one o.listen starts with, so a change of default has to be made in both
  // places, and in --port's text below. The option is kept in a variable so that --port can
  // exclude it.
  CLI::Option *listen =
      app.add_option_function<std::string>(
             "--listen", [&o](const std::string &text) { o.listen = common::endpointFromText(text, 0); },
             "where to listen for clients: IPv4 or IPv6 address or a name, and a port (0: a free one), printed as "
             "\"port N\" once it listens")
          ->default_str("127.0.0.1:4441")
          ->check(options::endpoint(0));
  app.add_option_function<int>(
         "--port", [&o](int port) { o.listen = {"127.0.0.1", std::to_string(port), true}; },
         "short for --listen 127.0.0.1:N")
      ->default_str("4441")
      ->check(options::port())
      ->excludes(listen);
  app.add_option("--clients", o.clients,
                 "clients per session; with --rounds 0, a round starts at once when this many are present")
      ->check(options::atLeast(1));
  // 0 is a mode, not an empty session: it is the value the leader tests for to serve round after
  // round. It therefore has to pass this check, and its combination with --writes is judged after
  // the parse.
  app.add_option("--rounds", o.rounds,
                 "rounds; 0: round after round until SIGINT or SIGTERM, clients joining at any round's start and "
                 "leaving at any round's end")
      ->check(options::atLeast(0));
  // 0 is accepted here since it is refused only together with --rounds 0.
  app.add_option("--writes", o.writes, "WRITE phases per round")->check(options::atLeast(0));
  app.add_option("--rows", o.rows, "rows of the table")->check(options::inRange(1, common::kMaxRows));
  // The lower bound is computed from the row layout, so it follows a change of that layout; the
  // cast gives both bounds a signed type.
  app.add_option("--data-len", o.dataLen, "bytes per row")
      ->check(options::inRange(static_cast<int64_t>(common::smallestRowBytes()), common::kMaxDataLen));
  app.add_option("--threads", o.threads, "threads per server for evaluating a key")->check(options::atLeast(1));
  // The text is kept as given. The leader decodes it again when it opens the link, to send the
  // follower the list's digest.
  app.add_option("--topics", o.topics,
                 "the topic list, a JSON array of strings sent as is (at most 1 MiB, nothing after the array)")
      ->check(options::topicList());
  app.add_option("--min-writers", o.minWriters,
                 "a round's READ needs the accepted writes of at least this many clients; with fewer the session "
                 "ends without it (with --rounds 0, the round does, and its writes are dropped), and the follower "
                 "never hands out a table of fewer")
      ->check(options::atLeast(1));
  app.add_option("--stop-seconds", o.stopSeconds,
                 "with --rounds 0: after SIGINT or SIGTERM, the most the round under way takes before every client "
                 "gets DONE (its writes end then, its READ goes out if enough clients wrote)")
      ->check(options::atLeast(0));
  app.add_option("--client-seconds", o.clientSeconds,
                 "a client's deadline for each phase, from its phase number to its last message (0: none); a "
                 "client that takes longer is dropped")
      ->check(options::atLeast(0));
  app.add_option("--straggler-seconds", o.stragglerSeconds,
                 "once a client of a round is done writing, a client still to send its write's keys or proofs when "
                 "no other client's step has ended for this long is left out of the round (told so, nothing of its "
                 "write applied: it posts again); after the READ went out, a client that has not taken it when no "
                 "other has for this long is dropped (0: such clients are waited for)")
      ->check(options::atLeast(0));
  // Also limits the leader's own connection to its follower, which is made with this same value,
  // so a change here affects both sides of the leader.
  app.add_option("--handshake-seconds", o.handshakeSeconds,
                 "a client's deadline for the TLS handshake and the key exchange (0: none): a client run with more "
                 "followers than the deployment's waits for a key stream that never comes, and is told so when it "
                 "is dropped")
      ->check(options::atLeast(0));
  app.add_option("--write-seconds", o.writeSeconds,
                 "a round's write window, from the end of the round before (0: none): a client still busy when it "
                 "ends (in a write, or still reading the READ before) is dropped, one between writes skips the rest")
      ->check(options::atLeast(0));
}

void addAdmissionOptions(CLI::App &app, LeaderOptions &o) {
  app.add_option("--handshakes", o.handshakesInFlight,
                 "client handshakes (TLS and key exchange) in flight at once, on a few event loops; further "
                 "connections wait in the listen backlog until one ends")
      ->check(options::atLeast(1));
  // Unlike the deadlines above, 0 is not offered as "none": admission for a fixed number of rounds
  // ends at a point computed as now plus this many seconds.
  app.add_option("--admission-seconds", o.admissionSeconds,
                 "how long, from \"port N\", the leader waits for --clients clients to complete the handshake; "
                 "then it goes on with those it has (with --rounds 0: how long each round waits for --clients "
                 "clients before it starts with those present)")
      ->check(options::atLeast(1));
  // Only the lower bound is checked here. The upper one is --clients, which may come later on the
  // command line, so it waits until the parse is over.
  app.add_option("--min-clients", o.minClients,
                 "the fewest clients a session runs with; with fewer when admission ends the leader ends, status 2 "
                 "(with --rounds 0, a round waits until this many are present)")
      ->check(options::atLeast(1));
}

void addCertificateOptions(CLI::App &app, LeaderOptions &o) {
  // Has an effect only when the leader makes throw-away client certificates or starts its own
  // follower. With both --cert and --follower given, no such folder is made.
  app.add_option("--dir", o.dir,
                 "a new folder (it must not exist, not even as a symbolic link; its parent must) for what clients "
                 "need of the throw-away certificates (ca.pem) and the development follower's key fingerprint "
                 "(follower.fingerprint), mode 0700, removed at the end and on SIGINT or SIGTERM (default: a new "
                 "temporary folder); no private key is ever written");
  // May be given without --follower, so it declares no need here; the opposite direction is
  // enforced after the parse.
  app.add_option("--state", o.stateDir,
                 "the leader's state folder (made with mode 0700 when missing; refused when it is a symbolic link, "
                 "another user's or open to others), which journals its accepted writes, so that a restart on it "
                 "resumes the round; required with --follower");
  CLI::Option *cert = app.add_option("--cert", o.certFile,
                                     "the certificate chain (PEM) that clients verify (default: a throw-away one)");
  CLI::Option *key = app.add_option("--key", o.keyFile, "the private key (PEM) of --cert");
  // A need works in one direction only, so it is declared on both options: --cert without --key is
  // refused, and so is --key without --cert.
  cert->needs(key)->check(CLI::ExistingFile);
  key->needs(cert)->check(CLI::ExistingFile);
  // The lowest port is 1, not 0 as for the listening options, because the leader dials this
  // address and there is no free port to pick.
  CLI::Option *follower = addEndpointOption(app, "--follower", o.follower, 1,
                                            "the running follower to link to, over mutual TLS (its operator's: "
                                            "posting_follower --listen); default: none, a follower of its own is "
                                            "started for development");
  CLI::Option *link[] = {
      app.add_option("--link-ca", o.linkCaFile,
                     "the authorities (PEM) that the follower's link certificate must verify against; it must be "
                     "valid for the host of --follower"),
      app.add_option("--link-cert", o.linkCertFile,
                     "the leader's certificate chain (PEM) on the link, for client use, which the follower verifies"),
      app.add_option("--link-key", o.linkKeyFile, "the private key (PEM) of --link-cert")};
  // Each link option needs --follower and --follower needs each of them, so the four are given
  // together or not at all: --link-ca alone fails for want of --follower, and --follower with two
  // of the three fails for want of the third.
  for (CLI::Option *option : link) {
    option->check(CLI::ExistingFile)->needs(follower);
    follower->needs(option);
  }
}

void addBoardOptions(CLI::App &app, LeaderOptions &o) {
  // Kept in a variable because --keep-rounds and --keep-board mean nothing without a board and
  // need this option. --metrics does not, so it can be served with no board.
  CLI::Option *board = addEndpointOption(
      app, "--board", o.board, 0,
      "where to serve the board (every kept round, GET /, /api/rounds) and GET /metrics, read-only, on a port of its "
      "own (0: a free one), printed as \"board URL\": HTTPS with the certificate clients verify, or plain HTTP on a "
      "loopback address (behind a proxy); default: none");
  addEndpointOption(app, "--metrics", o.metrics, 0,
                    "where to serve GET /metrics apart from the board, on a port of its own (0: a free one), printed "
                    "as \"metrics URL\", HTTPS or plain HTTP as --board; default: on the board's port, if any");
  app.add_option("--keep-rounds", o.keepRounds,
                 "with --board: the rounds the board keeps, the newest (in the state folder's board/ with --state, "
                 "in memory otherwise)")
      ->check(options::inRange(1, kMostKeptRounds))
      ->needs(board);
  app.add_flag("--keep-board", o.keepBoard,
               "with --board: once the session has ended, keep serving the board until SIGINT or SIGTERM (then "
               "status 0)")
      ->needs(board);
}

// These options are registered in every build, so --help lists them even without MPI;
// parseLeaderOptions refuses their use there.
void addShardingOptions(CLI::App &app, LeaderOptions &o) {
  app.add_flag("--sharded", o.sharded,
               "run as one rank of an MPI job (mpirun -n R posting_leader ... --sharded): server A's table is split "
               "by row range over the R ranks, rank 0 is the leader, the others hold their rows and end with it "
               "(builds with MPI only)");
  app.add_option("--follower-ranks", o.followerRanks,
                 "start the follower as an MPI job of this many ranks (mpirun -n R --oversubscribe --bind-to none, with "
                 "--allow-run-as-root as root; mpirun from PATH) with --sharded; a sharded leader gives mpirun its "
                 "environment without its own job's OMPI_, PMIX_ and OPAL_ variables; default: 0, one process")
      ->check(options::atLeast(0));
}

}  // namespace

LeaderOptions parseLeaderOptions(int argc, char **argv) {
  // Declared before app, whose options hold references into it, so that it outlives them.
  LeaderOptions o;
  CLI::App app(
      "Server A: the leader and verifier. It links to its follower (server B) over mutual TLS, or starts one of "
      "its own for development, and serves clients. docs/operating.md describes it.",
      "posting_leader");
  options::configure(app);
  addSessionOptions(app, o);
  addAdmissionOptions(app, o);
  addCertificateOptions(app, o);
  addBoardOptions(app, o);
  addShardingOptions(app, o);
  server_faults::addLeaderFaultOptions(app);
  // The fields hold the user's values only from here on; the checks below must stay after it.
  options::parseOrExit(app, argc, argv);
  // The default of 0 follower ranks passes in any build; only asking for ranks or --sharded needs
  // MPI.
  if ((o.sharded || o.followerRanks > 0) && !server::shardingAvailable())
    options::refuse(app, "--sharded and --follower-ranks need a build with MPI");
  if (o.rounds == 0 && o.writes == 0)
    options::refuse(app, "--rounds 0 needs --writes of at least 1: a round without writers is never read");
  if (o.follower && o.followerRanks > 0)
    options::refuse(app, "--follower-ranks is for the follower it starts, not --follower");
  // The state folder is what lets the leader go on from its journalled writes when it links again
  // to a follower that failed.
  if (o.follower && o.stateDir.empty()) options::refuse(app, "--follower needs --state");
  // Compares final values, whether given or default. With --clients 3, --min-clients 3 passes and
  // 4 is refused, since admission stops at 3 and could not reach 4.
  if (o.minClients > o.clients)
    options::refuse(app, "--min-clients " + std::to_string(o.minClients) + " is more than --clients " +
                             std::to_string(o.clients));
  options::requireRoundSettings(app, o.rows, static_cast<int64_t>(o.dataLen));
  return o;
}

}  // namespace posting::tools
