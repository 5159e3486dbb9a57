#include "leader_service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "frames.h"
#include "keystream.h"
#include "server_link.h"
#include "topic_list.h"

namespace devserver {

using protocol::Bytes;

namespace {

Bytes roundBytes(uint64_t round) {
  const auto bytes = protocol::roundAsBytes(round);
  return Bytes(bytes.begin(), bytes.end());
}

void secureSeed(uint8_t *seed) {
  if (RAND_bytes(seed, static_cast<int>(protocol::kSeedBytes)) != 1) throw std::runtime_error("RAND_bytes failed");
}

}  // namespace

FollowerLink::FollowerLink(std::unique_ptr<PeerConnection> peer, size_t tableBytes)
    : peer_(std::move(peer)), in_(*peer_), tableBytes_(tableBytes) {}

Bytes FollowerLink::keyStream() { return receive(1, kMaxKeyStreamFrame, "its key stream"); }

void FollowerLink::topics(const protocol::TopicDigest &digest) {
  send(linkRequest(kLinkTopics, 0, {Bytes(digest.begin(), digest.end())}));
}

void FollowerLink::secret(uint32_t client, const Bytes &wrapped) { send(linkRequest(kLinkSecret, client, {wrapped})); }

void FollowerLink::key(uint32_t client, uint64_t round, const Bytes &sealedKey) {
  send(linkRequest(kLinkKey, client, {roundBytes(round), sealedKey}));
}

bool FollowerLink::audit(uint32_t client, uint64_t round, const Bytes &foldSeed, const Bytes &sealedProof,
                         ServerShare::Audit &out) {
  send(linkRequest(kLinkProof, client, {roundBytes(round), foldSeed, sealedProof}));
  const Bytes reply = receive(1, kProofAnswerBytes, "an answer");
  if (reply[0] != kAnswer) return false;
  if (reply.size() != kProofAnswerBytes) throw std::runtime_error("the follower sent a short answer");
  const uint8_t *at = reply.data() + 1;
  std::copy_n(at, out.answer.size(), out.answer.begin());
  at += out.answer.size();
  std::copy_n(at, out.correctionDigest.size(), out.correctionDigest.begin());
  at += out.correctionDigest.size();
  std::copy_n(at, out.tagDigest.size(), out.tagDigest.begin());
  return true;
}

void FollowerLink::verdict(uint32_t client, bool accepted) {
  send(linkRequest(kLinkVerdict, client, {{accepted ? protocol::kAccepted : protocol::kRejected}}));
  if (receive(1, 1, "that it settled the write")[0] != kSettled)
    throw std::runtime_error("the follower did not settle the write");
}

Bytes FollowerLink::table() {
  send(linkRequest(kLinkTable, 0));
  Bytes table = receive(1, tableBytes_, "its table");
  if (table.size() != tableBytes_) throw std::runtime_error("the follower refused its table");
  return table;
}

void FollowerLink::send(const Bytes &payload) {
  if (!peer_) throw std::runtime_error("the link to the follower is closed");
  Bytes frame;
  protocol::appendFrame(frame, payload.data(), payload.size());
  peer_->writeAll(frame.data(), frame.size());
}

Bytes FollowerLink::receive(size_t minLength, size_t maxLength, const char *what) {
  Bytes payload;
  size_t declared = 0;
  if (!peer_ || protocol::readFrame(in_, minLength, maxLength, payload, declared) != protocol::FrameStatus::Ok)
    throw std::runtime_error(std::string("the follower did not send ") + what +
                             (peer_ ? ": " + peer_->failure() : ""));
  return payload;
}

DropStep dropStepNamed(const std::string &text, bool &ok) {
  const std::pair<const char *, DropStep> names[] = {
      {"phase", DropStep::Phase}, {"secret", DropStep::Secret},   {"keys", DropStep::Keys}, {"seed", DropStep::Seed},
      {"proofs", DropStep::Proofs}, {"verdict", DropStep::Verdict}, {"read", DropStep::Read}};
  ok = true;
  for (const auto &[name, step] : names)
    if (text == name) return step;
  ok = false;
  return DropStep::None;
}

Leader::Leader(const LeaderSettings &settings, FollowerLink &follower, std::vector<Bytes> keyStreams, Report report,
               SeedSource seeds, std::unique_ptr<TableShare> share)
    : o_(settings),
      follower_(follower),
      streams_(std::move(keyStreams)),
      report_(std::move(report)),
      seeds_(seeds ? std::move(seeds) : SeedSource(secureSeed)),
      ownedShare_(share ? std::move(share)
                        : std::make_unique<ServerShare>(settings.rows, settings.dataLen, settings.threads)),
      share_(*ownedShare_) {
  wire::BufferReader reader(streams_.at(protocol::kServerB));
  wire::RsaPublicKey key;
  std::string why;
  if (wire::readKeyStream(reader, key, why) != wire::StreamStatus::Ok)
    throw std::runtime_error("the follower's key stream is unreadable: " + why);
  wrappedSecretBytes_ = key.modulus.size();
  const auto *topics = reinterpret_cast<const uint8_t *>(o_.topics.data());
  follower_.topics(protocol::topicListDigest(client::decodeTopicList(topics, o_.topics.size())));
}

bool Leader::admit(std::unique_ptr<PeerConnection> connection) {
  ClientSession session;
  session.id = nextId_++;
  session.conn = std::move(connection);
  session.in = std::make_unique<client::BufferedByteReader>(*session.conn);
  if (!handshake(session)) return false;
  clients_.push_back(std::move(session));
  return true;
}

size_t Leader::clientCount() const {
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const ClientSession &c) {
    return c.conn != nullptr;
  }));
}

void Leader::runSession() {
  for (int round = 0; round < o_.rounds; ++round) {
    for (int write = 1; write <= o_.writes; ++write)
      for (ClientSession &c : clients_)
        if (enterPhase(c, protocol::kWritePhase)) runWrite(c, static_cast<uint64_t>(round), write);
    // The follower hands out its table only for enough writers, and neither
    // does the leader's READ: a table of fewer would show one client's post.
    const size_t writers = static_cast<size_t>(
        std::count_if(clients_.begin(), clients_.end(), [](const ClientSession &c) { return c.wroteThisRound; }));
    if (writers < static_cast<size_t>(std::max(o_.minWriters, 1))) {
      report_("round " + std::to_string(round) + ": writes from " + std::to_string(writers) +
              " clients, at least " + std::to_string(std::max(o_.minWriters, 1)) +
              " needed: the session ends without its READ");
      break;
    }
    readRound(static_cast<uint64_t>(round));
  }
  for (ClientSession &c : clients_) {
    if (enterPhase(c, protocol::kDonePhase)) c.conn.reset();
  }
  report_("done");
}

bool Leader::handshake(ClientSession &c) {
  c.conn->armDeadline(o_.handshakeSeconds);
  if (!sendTo(c, Bytes(o_.topics.begin(), o_.topics.end()))) return false;
  for (const Bytes &stream : streams_)
    if (!sendTo(c, stream)) return false;
  wire::RsaPublicKey clientKey;
  std::string why;
  if (wire::readKeyStream(*c.in, clientKey, why) != wire::StreamStatus::Ok) {
    drop(c, "its key stream is unreadable: " + why + (c.conn->failure().empty() ? "" : " (" + c.conn->failure() + ")"));
    return false;
  }
  report_("client " + std::to_string(c.id) + " connected");
  return true;
}

// Sends the phase number; before the first WRITE or READ, sends the
// session's parameters and relays the client's wrapped secret to the
// follower. The client's deadline starts here: it covers the client's
// whole step, input included.
bool Leader::enterPhase(ClientSession &c, uint32_t phase) {
  if (!c.conn) return false;
  c.conn->armDeadline(o_.clientSeconds);
  const auto phaseBytes = protocol::phaseAsBytes(phase);
  if (!sendTo(c, Bytes(phaseBytes.begin(), phaseBytes.end()))) return false;
  if (c.secretsRelayed || phase == protocol::kDonePhase) return true;
  if (dropsAt(c, DropStep::Phase)) return false;
  const Bytes parameters = protocol::encodeSessionParameters(
      {static_cast<uint64_t>(o_.rows), o_.dataLen, static_cast<uint64_t>(streams_.size() - 1)});
  if (!sendFrameTo(c, parameters.data(), parameters.size())) return false;
  Bytes wrapped;
  if (!receiveFrom(c, wrappedSecretBytes_, wrapped, "its wrapped secret")) return false;
  if (dropsAt(c, DropStep::Secret)) return false;
  follower_.secret(c.id, wrapped);
  c.secretsRelayed = true;
  return true;
}

void Leader::runWrite(ClientSession &c, uint64_t round, int write) {
  const size_t keyLen = protocol::keyBytes(o_.dataLen);
  Bytes keys;
  if (!receiveFrom(c, protocol::keysPayloadBytes(o_.dataLen), keys, "its keys")) return;
  const uint64_t clientRound = protocol::loadBigEndian(keys.data(), protocol::kRoundBytes);
  if (clientRound != round) return drop(c, "it is in round " + std::to_string(clientRound));
  const uint8_t *keyA = keys.data() + protocol::kRoundBytes;
  const bool accepted =
      auditWrite(c, round, keyA, Bytes(keys.begin() + static_cast<long>(protocol::kRoundBytes + keyLen), keys.end()));
  OPENSSL_cleanse(keys.data(), keys.size());
  if (!c.conn) return;
  report_("round " + std::to_string(round) + " write " + std::to_string(write) + ": client " + std::to_string(c.id) +
          (accepted ? " accepted" : " rejected"));
  c.wroteThisRound = c.wroteThisRound || accepted;
  const uint8_t verdict = accepted ? protocol::kAccepted : protocol::kRejected;
  if (sendFrameTo(c, &verdict, 1)) dropsAt(c, DropStep::Verdict);
}

// Sub-phases 1 to 3 of one write and both servers' settling of it; true
// when it is accepted. Whenever the client is dropped on the way, the write
// is settled as rejected on both servers.
bool Leader::auditWrite(ClientSession &c, uint64_t round, const uint8_t *keyA, Bytes sealedKeyB) {
  follower_.key(c.id, round, sealedKeyB);
  if (dropsAt(c, DropStep::Keys)) return abandonWrite(c);
  bool valid = share_.takeKey(keyA, protocol::keyBytes(o_.dataLen));
  if (!valid) report_("round " + std::to_string(round) + ", client " + std::to_string(c.id) + ": key A is malformed");

  Bytes seed(protocol::kSeedBytes);
  seeds_(seed.data());
  if (!sendFrameTo(c, seed.data(), seed.size()) || dropsAt(c, DropStep::Seed)) return abandonWrite(c);
  Bytes proofs;
  if (!receiveFrom(c, protocol::kProofsPayloadBytes, proofs, "its proof shares") || dropsAt(c, DropStep::Proofs))
    return abandonWrite(c);
  // The fold seed comes after everything the client sends, and the client
  // never sees it.
  Bytes foldSeed(protocol::kSeedBytes);
  seeds_(foldSeed.data());
  const Bytes sealedProofB(proofs.begin() + static_cast<long>(protocol::kServerProofBytes), proofs.end());
  ServerShare::Audit a, b;
  valid = follower_.audit(c.id, round, foldSeed, sealedProofB, b) && valid &&
          share_.audit(seed.data(), foldSeed.data(), proofs.data(), protocol::kServerProofBytes, a);
  valid = valid && writeChecks(c, round, a, b);
  follower_.verdict(c.id, valid);
  share_.settle(valid);
  return valid;
}

// Whether both servers' parts of the check agree that the write changes
// one row: the sketch proof, the keys' correction words and row-tag
// correction, and the row-tag digests.
bool Leader::writeChecks(ClientSession &c, uint64_t round, const ServerShare::Audit &a,
                         const ServerShare::Audit &b) {
  const char *problem = nullptr;
  if (serverVerifyProof(a.answer.data(), b.answer.data()) != 1)
    problem = "the sketch proof fails";
  else if (a.correctionDigest != b.correctionDigest)
    problem = "the keys' correction words differ";
  else if (serverRowTagVerify(a.tagDigest.data(), b.tagDigest.data()) != 1)
    problem = "the row tags differ";
  if (problem) report_("round " + std::to_string(round) + ", client " + std::to_string(c.id) + ": " + problem);
  return problem == nullptr;
}

// Ends the write of a client that has been dropped with nothing applied on
// either server; false, the write's outcome.
bool Leader::abandonWrite(ClientSession &c) {
  follower_.verdict(c.id, false);
  share_.settle(false);
  return false;
}

void Leader::readRound(uint64_t round) {
  Bytes combined = follower_.table();
  share_.readTable([&combined](size_t offset, const uint8_t *part, size_t n) {
    for (size_t i = 0; i < n; ++i) combined[offset + i] ^= part[i];
  });
  size_t rowsInUse = 0;
  for (auto row = combined.begin(); row != combined.end(); row += static_cast<long>(o_.dataLen))
    rowsInUse += std::any_of(row, row + static_cast<long>(o_.dataLen), [](uint8_t b) { return b != 0; });
  share_.clearTable();
  for (ClientSession &c : clients_) c.wroteThisRound = false;
  report_("round " + std::to_string(round) + ": rows in use " + std::to_string(rowsInUse));
  for (ClientSession &c : clients_)
    if (enterPhase(c, protocol::kReadPhase) && !dropsAt(c, DropStep::Read))
      sendFrameTo(c, combined.data(), combined.size());
}

bool Leader::sendTo(ClientSession &c, const Bytes &bytes) {
  try {
    c.conn->writeAll(bytes.data(), bytes.size());
    return true;
  } catch (const std::exception &error) {
    drop(c, error.what());
    return false;
  }
}

bool Leader::sendFrameTo(ClientSession &c, const uint8_t *payload, size_t n) {
  Bytes frame;
  protocol::appendFrame(frame, payload, n);
  return sendTo(c, frame);
}

// Reads one frame of exactly length bytes from the client.
bool Leader::receiveFrom(ClientSession &c, size_t length, Bytes &payload, const char *what) {
  size_t declared = 0;
  switch (protocol::readFrame(*c.in, length, length, payload, declared)) {
    case protocol::FrameStatus::Ok:
      return true;
    case protocol::FrameStatus::Ended:
      drop(c, std::string("it did not send ") + what + ": " + c.conn->failure());
      return false;
    case protocol::FrameStatus::OutOfBounds:
      break;
  }
  drop(c, std::string("it sent ") + what + " in " + std::to_string(declared) + " bytes, not " +
              std::to_string(length));
  return false;
}

bool Leader::dropsAt(ClientSession &c, DropStep step) {
  if (o_.dropStep != step || c.id != o_.dropClient) return false;
  drop(c, "dropped, as asked");
  return true;
}

void Leader::drop(ClientSession &c, const std::string &reason) {
  report_("client " + std::to_string(c.id) + " dropped: " + reason);
  c.in.reset();
  c.conn.reset();
}

}  // namespace devserver
