// A leader for development and tests: a TLS server on a loopback port that
// runs the leader's side of the client's handshake (topic list, the servers'
// key streams, the client's key stream, the first phase number) with knobs
// for the ways a real leader can differ or fail.
//
//   dev_leader --cert FILE --key FILE [options]
//
// dev_leader --help lists the options with their defaults
// (dev_leader_options.cpp).
//
// Each step is reported on standard output, one line each.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dev_leader_options.h"
#include "posting/common/byte_source.h"
#include "posting/common/frames.h"
#include "posting/common/key_pins.h"
#include "posting/common/protocol.h"
#include "posting/common/rsa_key.h"
#include "posting/records/keystream.h"
#include "posting/records/wire.h"
#include "posting/records/wire_encoder.h"
#include "posting/server/tls_peer.h"

using namespace posting;
using namespace posting::tools;

namespace {

using Bytes = std::vector<uint8_t>;

void report(const std::string &line) {
  // Standard output is fully buffered when it is a pipe or a file; without the flush a test
  // waiting for the port line might not see it while the server runs.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The key streams of the leader's keys in one of the layouts of --layout.
std::vector<Bytes> keyStreams(const std::vector<records::RsaPublicKey> &keys, const std::string &layout) {
  // The standard layout comes from the library's own encoder, one independent stream per key. The
  // other layouts are assembled below from a record type and matching values.
  if (layout == "standard") {
    std::vector<Bytes> streams;
    for (const records::RsaPublicKey &key : keys) streams.push_back(records::encodeKeyStream(key));
    return streams;
  }
  const records::TypeRef bigInt = records::externalType("");
  const records::TypeRef integer = records::basicType(records::Kind::Int);
  const bool extra = layout == "extra-field";
  std::vector<records::Field> fieldTypes = {{"N", bigInt}, {"E", integer}};
  if (extra) {
    // One extra field goes before N and one after E, so a client that reads fields by position
    // instead of by name is caught out at both ends.
    fieldTypes.insert(fieldTypes.begin(), {"Owner", records::basicType(records::Kind::Text)});
    fieldTypes.push_back({"Serial", integer});
  }
  const records::TypeRef record = records::recordType(extra ? "LeaderKey" : "PublicKey", std::move(fieldTypes));
  records::Encoder shared;
  std::vector<Bytes> streams;
  for (size_t i = 0; i < keys.size(); ++i) {
    std::vector<records::Value> fields = {records::bytesValue(records::encodeBigInt(keys[i].modulus, false)),
                                          records::intValue(keys[i].exponent)};
    // The values must stand in the same order as fieldTypes. The second key (i = 1) becomes
    // "server 1", N, E, 1001.
    if (extra) {
      fields.insert(fields.begin(), records::textValue("server " + std::to_string(i)));
      fields.push_back(records::intValue(static_cast<int64_t>(i) + 1000));
    }
    // A new encoder for each key makes each stream define its types again. The shared encoder
    // outlives the loop, so it remembers what earlier streams defined and later ones can refer
    // back to it.
    records::Encoder fresh(layout == "renumbered" ? 70 : records::kFirstUserType);
    Bytes stream;
    (layout == "shared" ? shared : fresh).encode(record, records::itemsValue(std::move(fields)), stream);
    streams.push_back(std::move(stream));
  }
  return streams;
}

// Starts at 1 because key 0 is the leader's own; with fewer than two keys the file is made but
// stays empty. The flush comes before the check so that a failed write is noticed here.
void writeFollowerFingerprints(const std::vector<records::RsaPublicKey> &keys, const std::string &path) {
  std::ofstream out(path);
  for (size_t server = 1; server < keys.size(); ++server) out << common::keyFingerprint(keys[server]) << "\n";
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// Keeps a copy of every byte read through it.
class RecordingReader : public records::ByteReader {
 public:
  explicit RecordingReader(records::ByteReader &in) : in_(in) {}
  bool readExact(uint8_t *out, size_t n) override {
    // Bytes are recorded only after a complete read, so a read that fails part of the way adds
    // nothing to seen().
    if (!in_.readExact(out, n)) return false;
    seen_.insert(seen_.end(), out, out + n);
    return true;
  }
  const Bytes &seen() const { return seen_; }

 private:
  records::ByteReader &in_;
  Bytes seen_;
};

// One client's handshake in a fixed order: topic list, key streams, the client's key stream, first
// phase, then either the wrapped secrets or a count of what else arrives. closeAfter names the
// step at which run() stops early, which counts as success. Failures are reported where they
// happen and come back as false. The options, peer and streams are held by reference and must
// outlive the session; the peer belongs to serveOne().
class Session {
 public:
  Session(const DevLeaderOptions &options, server::TlsPeer &peer, const std::vector<Bytes> &streams)
      : o_(options), peer_(peer), streams_(streams), reader_(peer) {}

  // Runs the leader's side; false when it could not go as planned.
  bool run() {
    if (stopsAfter("connect")) return true;
    if (!send(Bytes(o_.topics.begin(), o_.topics.end()))) return false;
    report("sent topic list");
    if (stopsAfter("topics")) return true;
    if (o_.closeAfter == "half-key") {
      const Bytes &first = streams_.at(0);
      // Integer division: of a stream of 301 bytes the first 150 are sent, so the client is left
      // waiting in the middle of it.
      const bool sent = send(Bytes(first.begin(), first.begin() + first.size() / 2));
      report("closing after half-key");
      return sent;
    }
    Bytes all;
    for (const Bytes &stream : streams_) {
      if (o_.batch) all.insert(all.end(), stream.begin(), stream.end());
      else if (!send(stream)) return false;
    }
    if (o_.batch) {
      // In a batch the phase joins the key streams in a single send, before anything is read from
      // the client. That is why the separate send after the client's key is skipped.
      const Bytes phase = phaseBytes();
      all.insert(all.end(), phase.begin(), phase.end());
      if (!send(all)) return false;
      report("sent " + std::to_string(streams_.size()) + " key streams and the first phase in one record");
    } else {
      report("sent " + std::to_string(streams_.size()) + " key streams");
    }
    if (stopsAfter("keys")) return true;
    if (!receiveClientKey()) return false;
    if (stopsAfter("client-key")) return true;
    if (!o_.batch) {
      if (!send(phaseBytes())) return false;
      report("sent first phase " + std::to_string(o_.phase));
    }
    if (o_.closeAfter == "secrets") return receiveSecrets();
    reportTrailingBytes();
    return true;
  }

 private:
  bool stopsAfter(const std::string &step) const {
    if (o_.closeAfter != step) return false;
    report("closing after " + step);
    return true;
  }

  // The first phase number, and after a WRITE or READ the frame of the
  // session's parameters (--rows, --data-len, the key streams but one, one
  // round), that of no closings and that of round 0.
  Bytes phaseBytes() const {
    const auto bytes = common::phaseAsBytes(o_.phase);
    Bytes message(bytes.begin(), bytes.end());
    if (o_.phase != common::kWritePhase && o_.phase != common::kReadPhase) return message;
    // The first stream is the leader's, so 3 streams mean 2 followers. Without the check for an
    // empty list the unsigned subtraction would wrap round to a huge number.
    const uint64_t followers = streams_.empty() ? 0 : streams_.size() - 1;
    common::appendSessionOpening(message, {o_.rows, o_.dataLen, followers, 1}, {});
    const auto round = common::roundAsBytes(0);
    common::appendFrame(message, round.data(), round.size());
    return message;
  }

  // One write, or with --dribble records of 1, 2 and 3 bytes in turn.
  bool send(const Bytes &bytes) {
    size_t step = 0;
    for (size_t at = 0; at < bytes.size();) {
      // The pattern starts afresh with each message, and the last piece is cut to what is left: 8
      // bytes go out as 1, 2, 3, 1 and 1.
      const size_t n = o_.dribble ? std::min<size_t>(1 + step++ % 3, bytes.size() - at) : bytes.size() - at;
      try {
        peer_.writeAll(bytes.data() + at, n);
      } catch (const std::exception &error) {
        // A failed write ends this session, not the program: the exception stops here and the main
        // loop can go on to the next client.
        report(error.what());
        return false;
      }
      at += n;
    }
    return true;
  }

  bool receiveClientKey() {
    // Reading through the recorder keeps the bytes exactly as they arrived, for the output file
    // and for the byte counts in the reports.
    RecordingReader recording(reader_);
    records::RsaPublicKey key;
    std::string why;
    const records::StreamStatus status = records::readKeyStream(recording, key, why);
    // Written before the status is looked at, so that a stream that could not be read can still be
    // examined. Each client's stream replaces the one before.
    if (!o_.clientKeyOut.empty()) {
      std::ofstream(o_.clientKeyOut, std::ios::binary)
          .write(reinterpret_cast<const char *>(recording.seen().data()),
                 static_cast<std::streamsize>(recording.seen().size()));
    }
    if (status != records::StreamStatus::Ok) {
      report("client key stream unreadable after " + std::to_string(recording.seen().size()) + " bytes: " + why);
      return false;
    }
    char line[160];
    std::snprintf(line, sizeof line, "client key stream: %zu bytes, modulus %zu bytes, exponent %lld",
                  recording.seen().size(), key.modulus.size(), static_cast<long long>(key.exponent));
    report(line);
    return true;
  }

  // The frames of wrapped secrets, one per follower.
  bool receiveSecrets() {
    std::string lengths;
    // Server 0 is the leader, which gets no secret here; with a single key stream there is nothing
    // to read and the step succeeds. The lengths are reported in one line, once all frames have
    // arrived.
    for (size_t follower = 1; follower < streams_.size(); ++follower) {
      Bytes wrapped;
      size_t declared = 0;
      if (common::readFrame(reader_, 1, 1 << 16, wrapped, declared) != common::FrameStatus::Ok) {
        report("no wrapped secret for server " + std::to_string(follower));
        return false;
      }
      lengths += " " + std::to_string(wrapped.size());
    }
    report("client sent wrapped secrets of" + lengths + " bytes; closing after secrets");
    return true;
  }

  // Counts what the client sends after its key stream until it goes away.
  void reportTrailingBytes() {
    // Blocks until the connection ends or fails. Clients are served one at a time, so the next one
    // waits as long as this one stays.
    size_t trailing = 0;
    uint8_t byte;
    while (reader_.readExact(&byte, 1)) ++trailing;
    report("client sent " + std::to_string(trailing) + " more bytes");
  }

  const DevLeaderOptions &o_;
  server::TlsPeer &peer_;
  const std::vector<Bytes> &streams_;
  // One reader for the whole session: it may have buffered bytes beyond the client's key stream,
  // which a second reader would miss.
  common::BufferedByteReader reader_;
};

// A failed accept is reported and counts as a session that did not go as planned: exit status 1
// with --once, otherwise the next client is awaited.
bool serveOne(const DevLeaderOptions &o, SSL_CTX *context, int listener, const std::vector<Bytes> &streams) {
  std::unique_ptr<server::TlsPeer> peer;
  try {
    peer = server::TlsPeer::accept(context, listener);
  } catch (const std::exception &error) {
    report(error.what());
    return false;
  }
  const std::string serverName = peer->serverName();
  report("connected, server name " + (serverName.empty() ? "(none)" : serverName));
  return Session(o, *peer, streams).run();
}

}  // namespace

int main(int argc, char **argv) {
  const DevLeaderOptions o = parseDevLeaderOptions(argc, argv);
  // Writing to a client that has gone away then fails with an error, which send() reports, instead
  // of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<records::RsaPublicKey> keys;
    // Only the public halves are kept, which is enough because receiveSecrets() measures the
    // wrapped secrets and never unwraps them. The keys are made once, so all clients of a run see
    // the same ones.
    for (int i = 0; i < o.servers; ++i)
      keys.push_back(common::publicKeyOf(common::generateRsaKeyPair(o.keyBits).get()));
    // Done before the port line is printed, so whoever has read that line can already read this
    // file.
    if (!o.fingerprintsOut.empty()) writeFollowerFingerprints(keys, o.fingerprintsOut);
    const std::vector<Bytes> streams = keyStreams(keys, o.layout);
    const common::SslCtxPtr context = server::serverContext(o.certFile, o.keyFile);
    const server::Listener listener = server::listenOnLoopback(o.port);
    report("port " + std::to_string(listener.port));
    do {
      // With --once the status is 0 or 1 by how the session went; 2 is left for errors that reach
      // the handler below. Without it the loop ends only by an exception or a signal.
      const bool planned = serveOne(o, context.get(), listener.fd.get(), streams);
      if (o.once) return planned ? 0 : 1;
    } while (true);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "dev_leader: %s\n", error.what());
    return 2;
  }
}
