/*
 * Ties dev_leader's command line options to the fields of a DevLeaderOptions through CLI11. A
 * field keeps its default from the struct when its option is absent, and a value that is given has
 * to pass the check attached here. The words accepted for the layout and the closing step are
 * compared as plain text by the leader's code, so a new word has to be added in both places.
 */
#include "dev_leader_options.h"

#include <cstdint>

#include "options.h"

namespace posting::tools {

DevLeaderOptions parseDevLeaderOptions(int argc, char **argv) {
  DevLeaderOptions o;
  CLI::App app(
      "A leader for developing and testing the client's handshake: a TLS server on loopback that runs the leader's "
      "side of it, with knobs for the ways a leader can differ or fail. Each step is reported on standard output.",
      "dev_leader");
  options::configure(app);
  // The check is for existence only; what the file holds matters first when the TLS context is
  // made.
  app.add_option("--cert", o.certFile, "the server's certificate chain (PEM)")->required()->check(CLI::ExistingFile);
  app.add_option("--key", o.keyFile, "the private key (PEM) of --cert")->required()->check(CLI::ExistingFile);
  app.add_option("--port", o.port, "port on 127.0.0.1 (0: a free one), printed first, as \"port N\"")
      ->check(options::port());
  // Counts the leader too: 3 gives the leader and two followers, 0 sends no key stream.
  app.add_option("--servers", o.servers, "key streams to send")->check(options::atLeast(0));
  app.add_option("--key-bits", o.keyBits, "the size of the servers' RSA keys")->check(options::inRange(512, 16384));
  app.add_option("--fingerprints-out", o.fingerprintsOut,
                 "write the SHA-256 fingerprints of the followers' keys (servers 1 ..), one a line, to this file "
                 "before the port line: the pins of FOLLOWER_KEYS_FILE; default: none");
  app.add_option("--topics", o.topics, "the topic list, sent as is");
  // The list is what catches a misspelt word: keyStreams() compares text and would treat an
  // unknown layout as a plain one with the usual type numbers.
  app.add_option("--layout", o.layout,
                 "standard: the client's own layout; renumbered: type numbers 70, 71, 72; extra-field: extra fields "
                 "around N and E; shared: only the first key stream carries definitions, the others rely on them")
      ->check(CLI::IsMember({"standard", "renumbered", "extra-field", "shared"}));
  app.add_flag("--batch", o.batch,
               "all key streams and the phase number in one record, sent before the client's key stream is read");
  app.add_flag("--dribble", o.dribble, "every message in records of 1 to 3 bytes");
  // Here too an unknown word would go unnoticed later: it would match no step, and the session
  // would run to its end.
  app.add_option("--close-after", o.closeAfter,
                 "close instead of going on: connect, topics, half-key (in the middle of the first key stream), "
                 "keys, client-key; or secrets: after the first phase, read the wrapped secret of each follower "
                 "(one frame each), report their lengths and close; default: none")
      ->check(CLI::IsMember({"connect", "topics", "half-key", "keys", "client-key", "secrets"}));
  // The whole 32-bit range is allowed, so numbers that are no phase of the protocol can be tried
  // as well. 3 goes out as the bytes 0, 0, 0, 3.
  app.add_option("--phase", o.phase, "the first phase number, sent as 4 bytes most significant first (3: DONE)")
      ->check(options::inRange(0, UINT32_MAX));
  app.add_option("--rows", o.rows, "the rows that the session's parameters give, after a first WRITE or READ");
  app.add_option("--data-len", o.dataLen,
                 "the data length that the session's parameters give, after a first WRITE or READ");
  app.add_option("--client-key-out", o.clientKeyOut,
                 "write the client's key stream, as received, to this file; default: none");
  app.add_flag("--once", o.once, "serve one client, then exit: 0 when the session went as planned, 1 otherwise");
  // The app writes through references to the fields of o, so o is complete only after this call.
  options::parseOrExit(app, argc, argv);
  return o;
}

}  // namespace posting::tools
