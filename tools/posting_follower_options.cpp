/*
 * Builds the follower's settings from its command line. parseFollowerOptions adds the options in
 * four groups, bound to one FollowerOptions, parses them, and then makes the checks that involve
 * more than one option. configure has to come before the groups so that its defaults reach them,
 * and the cross checks after parsing, when the values are in place. A refusal at any step ends the
 * program, so a caller that gets a result back has settings that passed the checks for their mode.
 */
#include "posting_follower_options.h"

#include "options.h"
#include "posting/common/hex_text.h"
#include "posting/common/post_row.h"
#include "posting/server/board_http.h"
#include "posting/server/sharded_job.h"
#include "server_faults.h"

namespace posting::tools {

namespace {

// Answers only whether the text reads as a digest. The bytes are dropped here, and the function of
// --topics-digest reads the text a second time into o.
bool isDigest(const std::string &text) {
  common::TopicDigest digest;
  return common::readHex(text, digest.data(), digest.size());
}

void addServiceOptions(CLI::App &app, FollowerOptions &o) {
  app.add_flag("--fingerprint", o.fingerprint,
               "print the SHA-256 fingerprint of the follower's RSA key in --state (made there first when it has "
               "none), the line that clients pin in FOLLOWER_KEYS_FILE, and end");
  // CLI11 runs the check before the function, so a text that is no endpoint is refused before it
  // gets to endpointFromText here.
  app.add_option_function<std::string>(
         "--listen", [&o](const std::string &text) { o.listen = common::endpointFromText(text, 0); },
         "where to listen for the leader's link: IPv4 or IPv6 address or a name, and a port (0: a free one); "
         "printed as \"listening HOST:PORT\" once it listens")
      ->check(options::endpoint(0));
  // Not marked as required, because that depends on other flags: --throwaway-key takes its place,
  // while --fingerprint cannot do without it. The checks after parsing decide.
  app.add_option("--state", o.stateDir,
                 "the follower's state folder (made with mode 0700 when missing; refused when it is a symbolic "
                 "link, another user's or open to others), which holds its RSA key, made once, kept across "
                 "restarts (follower.key, mode 0600), the journal of its accepted writes and the digests of the "
                 "secrets it took, so that a restart on it resumes the round and takes no secret twice");
  app.add_option("--cert", o.certFile, "the follower's certificate chain (PEM) on the link, for server use, valid "
                                       "for the name or address the leader dials")
      ->check(CLI::ExistingFile);
  app.add_option("--key", o.keyFile, "the private key (PEM) of --cert")->check(CLI::ExistingFile);
  app.add_option("--leader-ca", o.leaderCaFile,
                 "the authorities (PEM) that the leader's client certificate on the link must verify against")
      ->check(CLI::ExistingFile);
  app.add_option("--handshake-seconds", o.handshakeSeconds,
                 "a link's deadline, from its connecting, for the TLS handshake and the leader's session request "
                 "(0: none); a connection that takes longer is dropped")
      ->check(options::atLeast(0));
}

void addPolicyOptions(CLI::App &app, FollowerOptions &o) {
  // requireServiceOptions takes 0 to mean not given, and the range starts at 1 so that nobody can
  // enter it. The blank default string keeps the help from showing a number as the default.
  // --data-len is handled the same way.
  app.add_option("--rows", o.rows, "rows of the table; a leader with others is refused")
      ->default_str("")
      ->check(options::inRange(1, common::kMaxRows));
  app.add_option("--data-len", o.dataLen, "bytes per row; a leader with another data length is refused")
      ->default_str("")
      ->check(options::inRange(static_cast<int64_t>(common::smallestRowBytes()), common::kMaxDataLen));
  app.add_option("--threads", o.threads, "threads for evaluating a key")->check(options::atLeast(1));
  app.add_option("--min-writers", o.minWriters,
                 "hand out the table only when the writes of at least this many clients went into it")
      ->check(options::atLeast(1));
  // emplace comes first because readHex writes into the digest's storage, which an empty optional
  // does not have. When the option is not given, the optional is left as it was.
  app.add_option_function<std::string>(
         "--topics-digest",
         [&o](const std::string &text) {
           o.topicsDigest.emplace();
           common::readHex(text, o.topicsDigest->data(), o.topicsDigest->size());
         },
         "the SHA-256 digest (64 hex digits) of the only topic list whose sessions it serves (the digest of the "
         "list's strings, posting::common::topicListDigest); a leader with another is refused; default: any")
      ->check(options::accepted("HEX", "64 hex digits", isDigest));
}

// The check covers the form of the endpoint alone. Whether its host can be served also depends on
// --keys-on-stdin, so that is judged after parsing.
void addMetricsOption(CLI::App &app, FollowerOptions &o) {
  app.add_option_function<std::string>(
         "--metrics", [&o](const std::string &text) { o.metrics = common::endpointFromText(text, 0); },
         "where to serve GET /metrics, read-only, on a port of its own (0: a free one), printed as \"metrics "
         "URL\": HTTPS with --cert and --key, or plain HTTP on a loopback address (behind a proxy); default: none")
      ->check(options::endpoint(0));
}

void addDevelopmentOptions(CLI::App &app, FollowerOptions &o) {
  app.add_flag("--keys-on-stdin", o.keysOnStdin,
               "development: read the link's certificate chain, its key and the leader's authority from standard "
               "input, in place of --cert, --key and --leader-ca, and end when standard input ends (posting_leader "
               "starts its follower so)");
  app.add_flag("--throwaway-key", o.throwawayKey,
               "development: make the RSA key in memory for this run only, in place of --state");
  // The fault options have to join before parsing, or a build that has them would refuse them as
  // unknown.
  server_faults::addFollowerFaultOptions(app);
  // Added in builds without MPI too, so that parseFollowerOptions can refuse it with the reason,
  // and not as an unknown option.
  app.add_flag("--sharded", o.sharded,
               "run as one rank of an MPI job (mpirun -n R posting_follower ... --sharded): the table is split by "
               "row range over the R ranks, rank 0 is the follower, the others hold their rows and end with it "
               "(builds with MPI only)");
}

// The options that serving needs, refused when missing or given with one
// that stands in for them.
void requireServiceOptions(const CLI::App &app, const FollowerOptions &o) {
  // refuse does not return, so the first missing option ends the program and one line is printed,
  // however many are missing.
  const auto missing = [&app](const std::string &what) { options::refuse(app, what + " is required"); };
  if (app.count("--listen") == 0) missing("--listen");
  if (o.rows == 0) missing("--rows");
  if (o.dataLen == 0) missing("--data-len");
  // Exactly one of the two must be given. The sides are equal when both are (true and true),
  // refused as standing in, and when neither is (false and false), refused as --state missing;
  // with one alone they differ and parsing goes on.
  if (o.throwawayKey == !o.stateDir.empty())
    options::refuse(app, o.throwawayKey ? "--throwaway-key stands in for --state" : "--state is required");
  const size_t files = app.count("--cert") + app.count("--key") + app.count("--leader-ca");
  // One file option beside --keys-on-stdin is already refused, so there is no doubt about which
  // certificate the link uses.
  if (o.keysOnStdin && files != 0)
    options::refuse(app, "--keys-on-stdin stands in for --cert, --key and --leader-ca");
  if (!o.keysOnStdin && files != 3) options::refuse(app, "--cert, --key and --leader-ca are required");
}

}  // namespace

FollowerOptions parseFollowerOptions(int argc, char **argv) {
  // The options and their functions refer to this object, so it has to exist before they are added
  // and stay in place until parsing is over.
  FollowerOptions o;
  CLI::App app(
      "Server B: the follower, a service of its own operator. It listens for one leader at a time over mutual "
      "TLS and takes every setting from its own options. docs/operating.md describes it.",
      "posting_follower");
  options::configure(app);
  addServiceOptions(app, o);
  addPolicyOptions(app, o);
  addMetricsOption(app, o);
  addDevelopmentOptions(app, o);
  options::parseOrExit(app, argc, argv);
  if (o.fingerprint) {
    // Printing the fingerprint needs the state folder and nothing else, so this mode returns
    // before requireServiceOptions could ask for --listen, --rows or the certificate files.
    if (o.stateDir.empty()) options::refuse(app, "--fingerprint needs --state");
    return o;
  }
  requireServiceOptions(app, o);
  if (o.sharded && !server::shardingAvailable()) options::refuse(app, "--sharded needs a build with MPI");
  // The metrics server reads its certificate from the files of --cert and --key, which are not
  // given when the keys come on standard input. That leaves plain HTTP, which is served on
  // loopback alone.
  if (o.metrics && o.keysOnStdin && !server::isLoopbackAddress(o.metrics->host))
    options::refuse(app, "--metrics on an address other than loopback serves HTTPS, which needs --cert and --key");
  // Comes after requireServiceOptions, so both numbers are known to have been given and the
  // refusal can speak of the pair.
  options::requireRoundSettings(app, o.rows, static_cast<int64_t>(o.dataLen));
  return o;
}

}  // namespace posting::tools
