// The client's rounds: the phases that follow the handshake, driven by the
// leader's phase numbers, until DONE. PROTOCOL.md describes the messages.
#ifndef CLIENT_ROUNDS_H
#define CLIENT_ROUNDS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "line_input.h"
#include "report_sink.h"
#include "round_events.h"
#include "posting/common/byte_source.h"
#include "posting/common/client_error.h"
#include "posting/common/protocol.h"
#include "posting/records/keystream.h"
#include "posting/records/records.h"
#include "settings.h"
#include "write_faults.h"

namespace posting::client {

// What the driver holds for the whole run. The client program's posts read
// back are the process-wide records::dbR; a client among several in one
// process (posting_load) has its own.
struct ClientState {
  ClientState() = default;
  explicit ClientState(records::TopicPosts &posts) : dbR(posts) {}

  Settings settings;
  std::vector<std::string> topicList;
  std::vector<records::RsaPublicKey> serverPublicKeys;
  std::string followerKeysFile;  // the pins (key_pins.h); empty when unset
  std::vector<common::SharedSecret> sharedSecret;  // filled when the rounds begin
  records::TopicPosts &dbR = records::dbR;                    // created empty when the program starts
};

// The connection to the leader as the rounds use it: what they read from,
// why a read failed, and where they send.
struct LeaderLink {
  records::ByteReader &in;
  const common::ByteSource &source;
  common::ByteSink &out;
};

// The connection failed or ended; the other ClientErrors of the rounds are
// the leader breaking the protocol.
class ConnectionLost : public common::ClientError {
 public:
  using common::ClientError::ClientError;
};

// A new connection to the leader, its handshake done: the link the rounds
// go on over and the first phase number it sent. Rejoin makes one, or
// throws ClientError when it cannot within its deadline.
struct Rejoined {
  LeaderLink link;
  uint32_t firstPhase = 0;
};
using Rejoin = std::function<Rejoined()>;

// Runs the phases, starting with firstPhase, until the leader sends DONE.
// The first WRITE or READ begins the rounds: it reads the session's
// parameters and ends when they differ from state.settings
// (sessionMismatch), checks the settings that the rounds need
// (checkRoundSettings, and for every follower a strong key that
// state.followerKeysFile pins, see requirePinnedFollowerKeys), fills
// state.sharedSecret and sends every follower its wrapped secret. Every
// WRITE and READ is of the round the leader names, never one that is over.
// Each WRITE posts the next post that fits a row: one kept to be posted
// again (from an earlier round) first, then the next line of input, or a
// cover write when none is ready; each READ prints the posts read back,
// keeps only them in state.dbR and says whether the client stays for the
// next round: in a session of a fixed number of rounds it stays, in a
// service that goes on it leaves once its input has ended and every post it
// took is published. A post is kept, to be posted again in a later round,
// until a READ gives it back: when the servers reject it, when its row
// comes back empty or garbled, and when its round ends without a READ. One
// line on standard output reports every post (accepted, not posted, kept,
// of unknown outcome once its proofs went out, missing or lost, not
// published) and every post read, and a last one, however the rounds end,
// the input lines that were never published (never taken, or taken and
// not yet published). The lines are written in order by a thread of their
// own (report_writer.h), all of them before it returns or throws, and a
// cover write does a post's work (it encodes a post that fills its row, and
// queues its reports as a post does). Throws ClientError, after reporting
// the post that was under way, when the connection fails, the leader
// breaks the protocol (a round that is over among them) or sends an
// unknown phase number, or the settings (or the session's parameters) or
// follower keys do not allow rounds (std::runtime_error when the cipher
// itself fails); ClientError from input passes through. The shared secrets
// are wiped when it returns or throws. Prints nothing secret: the report of
// a post names its input line, never its text.
//
// With rejoin set, a client whose connection is lost (ConnectionLost) in a
// service that goes on, while it still has something to post or read back
// (Rounds::rejoins), reports it, connects again through rejoin and goes on:
// its first WRITE or READ there begins the rounds afresh, with the
// leader's closings. An accepted post whose round ended while it was away
// is reported published (and not posted again), dropped (and posted
// again), or of unknown outcome (not posted again) when the leader keeps
// no closing of that round; one whose round resumes is read back in it.
// A write whose proofs went out and whose verdict never came is held as an
// accepted one is, but reported of unknown outcome (and not posted again)
// when its round was published while the client was away. A connection
// lost once the client has said it leaves ends the rounds as DONE does.
void runRounds(ClientState &state, uint32_t firstPhase, LeaderLink leader, LineInput &input,
               const WriteFaults &faults = WriteFaults{}, const Rejoin &rejoin = {});

// The rounds of one of several clients in a process (posting_load), as
// above with no rejoin: its report lines go to reports, not to standard
// output, and events learns how its rounds go. Its keys and proofs are
// made under the bridge's lock (bridge_calls.h), so that clients on other
// threads may write at the same time; state.dbR should be its own.
void runRounds(ClientState &state, uint32_t firstPhase, LeaderLink leader, LineInput &input, ReportSink &reports,
               RoundEvents &events, const WriteFaults &faults = WriteFaults{});

}  // namespace posting::client

#endif
