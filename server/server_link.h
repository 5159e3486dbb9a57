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
#include <map>
#include <string>

#include "posting/common/protocol.h"
#include "posting/common/sealing.h"
#include "table_share.h"

namespace posting::server {

enum LinkRequest : uint8_t {
  kLinkSecret = 1,   // body: the client's wrapped secret; no answer
  kLinkKey = 2,      // body: round (8) || sealed key B; no answer. A key of
                     // a round whose table went out, or of a round before
                     // the one the table holds, is refused
  kLinkProof = 3,    // body: round (8) || the audit seed the leader drew
                     // (16) || fold seed (16) || what the client sealed for
                     // server B (proof share B, the row-tag correction, the
                     // audit seed); no answer: the follower audits the
                     // pending write and keeps its part of the check for
                     // the verdict request
  kLinkVerdict = 4,  // body: the leader's part of the check of the header's
                     // client's write, as kAnswer || audit part (answer A,
                     // correction digest A, row-tag digest A), or
                     // kNoAnswer when the leader rejects the write; answer:
                     // kNoAnswer when the follower drops it unchecked, or
                     // kAnswer || its own audit part || kAccepted (checked,
                     // recorded and applied) or kRejected (dropped)
  kLinkTable = 5,    // client 0, body: round (8); answer: the follower's
                     // table of that round, after which it starts the next
                     // round's from zero, or kNoTable when the round's table
                     // went out already (or a later round's), its table
                     // holds another round's writes, a write is pending or
                     // too few clients wrote into it
  kLinkSession = 7,  // client 0, body: rows (4) || data length (4) || the
                     // digest of the session's topic list (32,
                     // common::topicListDigest) || the leader's round (8)
                     // || whether its table went out already (1: kAtRead
                     // or kAtWrites) || its writes in that round, as a
                     // count (4) and that many entries client (4) || writes
                     // (4), clients ascending, writes from 1; first and
                     // once; answer: kLinkOpened || the session's round (8)
                     // || whether the session goes on from that round's
                     // READ (1, the same encoding) || the writes it resumes
                     // with (the same encoding) || the follower's key
                     // stream, or kLinkRefused || why (text)
  kLinkLeft = 8,     // no body; no answer: the header's client has left, and
                     // its channel is dropped (its id stays used: a second
                     // secret for it is refused)
  kLinkPublished = 9,  // client 0, body: round (8); no answer: a client has
                       // received the round's table, whose writes the
                       // follower then stops keeping
};

constexpr uint8_t kNoAnswer = 0;
constexpr uint8_t kAnswer = 1;
constexpr uint8_t kNoTable = 0;
constexpr uint8_t kLinkOpened = 1;
constexpr uint8_t kLinkRefused = 0;
constexpr uint8_t kAtWrites = 0;
constexpr uint8_t kAtRead = 1;

constexpr size_t kLinkHeaderBytes = 1 + 4;
// A wrapped secret is as long as the follower's RSA modulus; 8192 bits at most.
constexpr size_t kMaxWrappedSecretBytes = 1024;
constexpr size_t kMaxKeyStreamFrame = 4096;
constexpr size_t kLinkSessionBodyBytes = 4 + 4 + 32 + common::kRoundBytes + 1 + 4;
constexpr size_t kWriteCountEntryBytes = 4 + 4;
// The most writers a resumed round holds (the writers of a round).
constexpr size_t kMaxResumedWriters = 1 << 16;
constexpr size_t kMaxWriteCountsBytes = 4 + kMaxResumedWriters * kWriteCountEntryBytes;
// The longest answer to the session request: round, writes and a key
// stream, or a reason.
constexpr size_t kMaxLinkOpeningBytes = 1 + common::kRoundBytes + 1 + kMaxWriteCountsBytes + kMaxKeyStreamFrame;

// The longest request for dataLen: a key request.
constexpr size_t maxLinkRequestBytes(size_t dataLen) {
  return kLinkHeaderBytes + common::kRoundBytes + common::keyBytes(dataLen) + common::kSealOverheadBytes;
}
// The most verdicts one pass over a table settles (a batch of the
// leader's; a sharded share's orders are bounded by it): as many as
// 5-byte entries fit in a key request for dataLen.
constexpr size_t maxVerdictsPerRequest(size_t dataLen) {
  return 1 + (maxLinkRequestBytes(dataLen) - kLinkHeaderBytes - 1) / 5;
}
constexpr size_t kCorrectionDigestBytes = 32;
// A server's part of the check of a write, as the other server receives it.
constexpr size_t kAuditPartBytes = DPF_ANSWER_BYTES + kCorrectionDigestBytes + DPF_ROW_TAG_DIGEST_BYTES;
constexpr size_t kVerdictRequestBodyBytes = 1 + kAuditPartBytes;
constexpr size_t kVerdictAnswerBytes = 1 + kAuditPartBytes + 1;

// kAnswer || audit's part, or kNoAnswer without one.
common::Bytes auditPart(const TableShare::Audit *audit);
// The audit part at part (kAuditPartBytes).
TableShare::Audit readAuditPart(const uint8_t *part);

// The request type named session, secret, key, proof, verdict, table or
// published; 0 for any other name.
int linkRequestNamed(const std::string &name);

// A round's writes by writer: how many of each writer's writes it holds.
using WriteCounts = std::map<uint32_t, uint32_t>;

// What the leader's session request says of the session: its shape and
// topic list, and the round its table holds with that round's writes (so
// that a round both servers hold writes of resumes after a restart), or the
// round it handed out and keeps the writes of, its READ not yet confirmed
// (atRead).
struct LinkSession {
  LinkSession() = default;
  LinkSession(uint32_t r, uint32_t d, const common::TopicDigest &t, uint64_t atRound = 0, WriteCounts held = {},
              bool handedOut = false)
      : rows(r), dataLen(d), topics(t), round(atRound), atRead(handedOut), writes(std::move(held)) {}

  uint32_t rows = 0;
  uint32_t dataLen = 0;
  common::TopicDigest topics{};
  uint64_t round = 0;
  bool atRead = false;
  WriteCounts writes;
};
common::Bytes linkSessionRequest(const LinkSession &session);
// The session in a session request's body; false when it is malformed
// (its writes out of order, a count of 0, more than kMaxResumedWriters
// writers, a flag other than kAtRead or kAtWrites, or bytes left over).
bool readLinkSession(const uint8_t *body, size_t n, LinkSession &session);
// The largest session request.
constexpr size_t kMaxLinkSessionBytes = kLinkHeaderBytes + kLinkSessionBodyBytes - 4 + kMaxWriteCountsBytes;

// What the follower's opening of a session says: the round the session
// goes on from, whether from its READ (its table went out before, and goes
// out again as it was), the writes of it that both servers keep, and the
// follower's key stream.
struct LinkOpening {
  uint64_t round = 0;
  bool atRead = false;
  WriteCounts writes;
  common::Bytes keyStream;
};
common::Bytes linkOpened(const LinkOpening &opening);
// The opening in an answer after its kLinkOpened byte; false when it is
// malformed (as for readLinkSession) or has no key stream.
bool readLinkOpening(const uint8_t *body, size_t n, LinkOpening &opening);
// The follower's refusal of a leader's link: kLinkRefused, then why
// (shortened to fit the answer's bound).
common::Bytes linkRefusal(const std::string &why);

// A request frame's payload: the header, then the parts of the body in order.
common::Bytes linkRequest(LinkRequest type, uint32_t client, std::initializer_list<common::Bytes> body = {});

}  // namespace posting::server

#endif
