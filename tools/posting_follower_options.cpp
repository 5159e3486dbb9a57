/*
 * Turns posting_follower's argv into a FollowerOptions with CLI11. Each option is bound to a field
 * of one local struct, which parsing fills in place, and checks on a single value run during that
 * parse. Conditions that involve the build or two options at once are tested afterwards and end
 * the program through options::refuse. A caller therefore gets back only settings that passed both
 * stages.
 */
#include "posting_follower_options.h"

#include "options.h"
#include "post_row.h"
#include "protocol.h"
#include "sharded_job.h"
#include "server_link.h"

FollowerOptions parseFollowerOptions(int argc, char **argv) {
  FollowerOptions o;
  CLI::App app(
      "Server B of the development deployment: the follower, started by posting_leader, which it connects back to "
      "over mutual TLS.",
      "posting_follower");
  options::configure(app);
  // Port 0 is outside the range, so the field's initial 0 can never pass as a real port. The empty
  // default_str keeps help from showing that 0 as a default for an option that must be given.
  app.add_option("--leader-port", o.leaderPort, "the leader's link port on 127.0.0.1")
      ->required()
      ->default_str("")
      ->check(options::inRange(1, 65535));
  app.add_option("--cert", o.certFile, "the follower's certificate chain (PEM) on the link, for client use")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--key", o.keyFile, "the private key (PEM) of --cert")->required()->check(CLI::ExistingFile);
  app.add_option("--ca", o.caFile, "the authorities (PEM) trusted for the leader's link certificate")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--rows", o.rows, "rows of the table")
      ->required()
      ->default_str("")
      ->check(options::inRange(1, protocol::kMaxRows));
  // This range and the one for --rows each judge one number alone; whether the two fit together is
  // tested after parsing.
  app.add_option("--data-len", o.dataLen, "bytes per row")
      ->required()
      ->default_str("")
      ->check(options::inRange(static_cast<int64_t>(protocol::smallestRowBytes()), protocol::kMaxDataLen));
  app.add_option("--threads", o.threads, "threads for evaluating a key")->check(options::atLeast(1));
  // The leader passes its own --min-writers and --threads when it starts this program, so the
  // defaults here count only for a follower started by hand.
  app.add_option("--min-writers", o.minWriters,
                 "hand out the table only when the writes of at least this many clients went into it")
      ->check(options::atLeast(1));
  app.add_option("--fingerprint-out", o.fingerprintFile,
                 "publish the SHA-256 fingerprint of the follower's RSA public key, the line that clients pin in "
                 "FOLLOWER_KEYS_FILE, in this new file (mode 0600, never through an existing path) before connecting "
                 "to the leader; default: none");
  // The name is stored as its request number, with 0 kept for no fault. The check runs before the
  // callback and refuses names that map to 0, so a mistyped name cannot silently switch the fault
  // off.
  app.add_option_function<std::string>(
         "--exit-on", [&o](const std::string &name) { o.exitOn = devserver::linkRequestNamed(name); },
         "fault for tests: end at once, with status 3, when a request of this kind arrives (secret, key, proof, "
         "verdict or table), before handling it; default: none")
      ->check(options::accepted("REQUEST", "a request: secret, key, proof, verdict or table",
                                [](const std::string &name) { return devserver::linkRequestNamed(name) != 0; }));
  app.add_flag("--sharded", o.sharded,
               "run as one rank of an MPI job (mpirun -n R posting_follower ... --sharded): the table is split by "
               "row range over the R ranks, rank 0 is the follower, the others hold their rows and end with it "
               "(builds with MPI only)");
  options::parseOrExit(app, argc, argv);
  // Reached only when parsing succeeded, so --help works in a build without MPI too.
  if (o.sharded && !devserver::shardingAvailable()) options::refuse(app, "--sharded needs a build with MPI");
  // An empty text means the pair is acceptable; otherwise it holds the reason, which is printed
  // after both values.
  const std::string problem = protocol::roundSettingsProblem(o.rows, static_cast<int64_t>(o.dataLen));
  if (!problem.empty())
    options::refuse(app, "--rows " + std::to_string(o.rows) + " with --data-len " + std::to_string(o.dataLen) + ": " +
                             problem);
  return o;
}
