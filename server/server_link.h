// The link between the leader and its follower: mutual TLS, the leader
// dialling the follower, and the frames of the rounds. The leader sends
// requests, one frame each:
//   type (1 byte) || client (4 bytes, MSB first) || body
// and the follower answers those that ask for something. The first opens
// the session: the follower checks the leader's session parameters against
// its own and answers with its key stream, or refuses the leader with a
// reason. PROTOCOL.md describes every request.
#ifndef TOOLS_SERVER_LINK_H
#define TOOLS_SERVER_LINK_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "protocol.h"
#include "sealing.h"

namespace devserver {

enum LinkRequest : uint8_t {
  kLinkSecret = 1,   // body: the client's wrapped secret; no answer
  kLinkKey = 2,      // body: round (8) || sealed key B; no answer
  kLinkProof = 3,    // body: round (8) || the audit seed the leader drew
                     // (16) || fold seed (16) || what the client sealed for
                     // server B (proof share B, the row-tag correction, the
                     // audit seed); answer: kNoAnswer, or kAnswer || 96-byte
                     // answer || 32-byte correction digest || 16-byte row-tag
                     // digest
  kLinkVerdict = 4,  // body: kAccepted or kRejected for the header's
                     // client, then any number of entries for other
                     // clients: client (4 bytes, MSB first) || kAccepted
                     // or kRejected; answer: kSettled once the writes are
                     // applied (in one pass) or dropped
  kLinkTable = 5,    // client 0, no body; answer: the follower's table, after
                     // which it starts the next round's from zero, or
                     // kNoTable while a write is pending or too few clients
                     // wrote into it
  kLinkSession = 7,  // client 0, body: rows (4) || data length (4) || the
                     // digest of the session's topic list (32,
                     // protocol::topicListDigest), first and once; answer:
                     // kLinkOpened || the follower's key stream, or
                     // kLinkRefused || why (text)
};

constexpr uint8_t kNoAnswer = 0;
constexpr uint8_t kAnswer = 1;
constexpr uint8_t kSettled = 1;
constexpr uint8_t kNoTable = 0;
constexpr uint8_t kLinkOpened = 1;
constexpr uint8_t kLinkRefused = 0;

constexpr size_t kLinkHeaderBytes = 1 + 4;
constexpr size_t kVerdictEntryBytes = 4 + 1;
// A wrapped secret is as long as the follower's RSA modulus; 8192 bits at most.
constexpr size_t kMaxWrappedSecretBytes = 1024;
constexpr size_t kMaxKeyStreamFrame = 4096;
constexpr size_t kLinkSessionBodyBytes = 4 + 4 + 32;
// The longest answer to the session request: a key stream, or a reason.
constexpr size_t kMaxLinkOpeningBytes = 1 + kMaxKeyStreamFrame;

// The longest request for dataLen: a key request.
constexpr size_t maxLinkRequestBytes(size_t dataLen) {
  return kLinkHeaderBytes + protocol::kRoundBytes + protocol::keyBytes(dataLen) + protocol::kSealOverheadBytes;
}
// The most verdicts that one verdict request carries for dataLen.
constexpr size_t maxVerdictsPerRequest(size_t dataLen) {
  return 1 + (maxLinkRequestBytes(dataLen) - kLinkHeaderBytes - 1) / kVerdictEntryBytes;
}
constexpr size_t kCorrectionDigestBytes = 32;
constexpr size_t kProofAnswerBytes = 1 + DPF_ANSWER_BYTES + kCorrectionDigestBytes + DPF_ROW_TAG_DIGEST_BYTES;

// The request type named session, secret, key, proof, verdict or table; 0
// for any other name.
int linkRequestNamed(const std::string &name);

// What the leader's session request says of the session.
struct LinkSession {
  uint32_t rows = 0;
  uint32_t dataLen = 0;
  protocol::TopicDigest topics{};
};
protocol::Bytes linkSessionRequest(const LinkSession &session);
// The session in a session request's body; false when it is not
// kLinkSessionBodyBytes long.
bool readLinkSession(const uint8_t *body, size_t n, LinkSession &session);
// The follower's refusal of a leader's link: kLinkRefused, then why
// (shortened to fit the answer's bound).
protocol::Bytes linkRefusal(const std::string &why);

// A request frame's payload: the header, then the parts of the body in order.
protocol::Bytes linkRequest(LinkRequest type, uint32_t client, std::initializer_list<protocol::Bytes> body = {});

}  // namespace devserver

#endif
