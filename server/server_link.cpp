/*
 * Builds and parses the payloads that leader and follower exchange, with integers written most
 * significant byte first. Each reader takes the fields in the order its writer appended them. The
 * session and opening readers move one offset through the body and stop at the first field that
 * doesn't fit, so on false their output may be partly filled. A session must end right after its
 * write counts, while an opening needs bytes after them, which are the key stream.
 */
#include "server_link.h"

#include <algorithm>

namespace posting::server {

using common::Bytes;

// The request types start from 1, so 0 can't be mistaken for one. kLinkLeft has no name here, so
// "left" gives 0 too.
int linkRequestNamed(const std::string &name) {
  const std::pair<const char *, LinkRequest> names[] = {
      {"secret", kLinkSecret}, {"key", kLinkKey}, {"proof", kLinkProof}, {"verdict", kLinkVerdict}, {"table", kLinkTable},
      {"session", kLinkSession}, {"published", kLinkPublished}};
  for (const auto &[text, type] : names)
    if (name == text) return type;
  return 0;
}

// The parts are joined without lengths between them, so the receiver must know each part's size
// from the request type.
Bytes linkRequest(LinkRequest type, uint32_t client, std::initializer_list<common::Bytes> body) {
  Bytes request{type};
  common::appendBigEndian(request, client, 4);
  for (const Bytes &part : body) request.insert(request.end(), part.begin(), part.end());
  return request;
}

namespace {

void appendWriteCounts(Bytes &out, const WriteCounts &writes) {
  // The map iterates by ascending writer, the order readWriteCounts insists on. Two writers take 4
  // + 2 * 8 = 20 bytes. A count of 0 would be written as it is, and then refused by the reader.
  common::appendBigEndian(out, writes.size(), 4);
  for (const auto &[writer, count] : writes) {
    common::appendBigEndian(out, writer, 4);
    common::appendBigEndian(out, count, 4);
  }
}

// Reads the flag at body[at] (kAtRead or kAtWrites), moving at past it;
// false when it is cut short or neither.
bool readAtRead(const uint8_t *body, size_t n, size_t &at, bool &atRead) {
  // kAtRead is the larger of the two flags, so one comparison rules out every other value.
  if (at >= n || body[at] > kAtRead) return false;
  atRead = body[at++] == kAtRead;
  return true;
}

// Reads a count and its entries at body[at...], moving at past them; false
// when they are cut short, out of order or hold a count of 0.
bool readWriteCounts(const uint8_t *body, size_t n, size_t &at, WriteCounts &writes) {
  // The subtraction is unsigned, so at must not be past n on entry; readAtRead, called first,
  // keeps to that.
  if (n - at < 4) return false;
  const uint64_t entries = common::loadBigEndian(body + at, 4);
  at += 4;
  // Checked before the loop, so that its loads stay within the body: 20 bytes left hold 20 / 8 = 2
  // entries, and a count of 3 fails.
  if (entries > kMaxResumedWriters || (n - at) / kWriteCountEntryBytes < entries) return false;
  writes.clear();
  for (uint64_t i = 0; i < entries; ++i, at += kWriteCountEntryBytes) {
    const auto writer = static_cast<uint32_t>(common::loadBigEndian(body + at, 4));
    const auto count = static_cast<uint32_t>(common::loadBigEndian(body + at + 4, 4));
    // Strictly ascending order also rules out a writer listed twice, and makes end() the right
    // hint for the insertion.
    if (count == 0 || (!writes.empty() && writer <= writes.rbegin()->first)) return false;
    writes.emplace_hint(writes.end(), writer, count);
  }
  return true;
}

}  // namespace

Bytes linkSessionRequest(const LinkSession &session) {
  Bytes body;
  common::appendBigEndian(body, session.rows, 4);
  common::appendBigEndian(body, session.dataLen, 4);
  body.insert(body.end(), session.topics.begin(), session.topics.end());
  common::appendBigEndian(body, session.round, common::kRoundBytes);
  body.push_back(session.atRead ? kAtRead : kAtWrites);
  appendWriteCounts(body, session.writes);
  return linkRequest(kLinkSession, 0, {body});
}

bool readLinkSession(const uint8_t *body, size_t n, LinkSession &session) {
  // This minimum includes an empty list's count, so the fixed fields below need no length checks
  // of their own.
  if (n < kLinkSessionBodyBytes) return false;
  session.rows = static_cast<uint32_t>(common::loadBigEndian(body, 4));
  session.dataLen = static_cast<uint32_t>(common::loadBigEndian(body + 4, 4));
  std::copy_n(body + 8, session.topics.size(), session.topics.begin());
  size_t at = 8 + session.topics.size();
  session.round = common::loadBigEndian(body + at, common::kRoundBytes);
  at += common::kRoundBytes;
  return readAtRead(body, n, at, session.atRead) && readWriteCounts(body, n, at, session.writes) && at == n;
}

Bytes linkOpened(const LinkOpening &opening) {
  Bytes answer{kLinkOpened};
  common::appendBigEndian(answer, opening.round, common::kRoundBytes);
  answer.push_back(opening.atRead ? kAtRead : kAtWrites);
  appendWriteCounts(answer, opening.writes);
  answer.insert(answer.end(), opening.keyStream.begin(), opening.keyStream.end());
  return answer;
}

bool readLinkOpening(const uint8_t *body, size_t n, LinkOpening &opening) {
  if (n < common::kRoundBytes) return false;
  opening.round = common::loadBigEndian(body, common::kRoundBytes);
  size_t at = common::kRoundBytes;
  if (!readAtRead(body, n, at, opening.atRead) || !readWriteCounts(body, n, at, opening.writes) || at == n)
    return false;
  opening.keyStream.assign(body + at, body + n);
  return true;
}

Bytes auditPart(const TableShare::Audit *audit) {
  if (!audit) return Bytes{kNoAnswer};
  Bytes part{kAnswer};
  part.insert(part.end(), audit->answer.begin(), audit->answer.end());
  part.insert(part.end(), audit->correctionDigest.begin(), audit->correctionDigest.end());
  part.insert(part.end(), audit->tagDigest.begin(), audit->tagDigest.end());
  return part;
}

// Takes no length: the caller must have made sure that kAuditPartBytes bytes follow the kAnswer
// byte.
TableShare::Audit readAuditPart(const uint8_t *part) {
  TableShare::Audit audit;
  std::copy_n(part, audit.answer.size(), audit.answer.begin());
  part += audit.answer.size();
  std::copy_n(part, audit.correctionDigest.size(), audit.correctionDigest.begin());
  part += audit.correctionDigest.size();
  std::copy_n(part, audit.tagDigest.size(), audit.tagDigest.begin());
  return audit;
}

Bytes linkRefusal(const std::string &why) {
  const size_t n = std::min(why.size(), kMaxLinkOpeningBytes - 1);
  // Fills all 1 + n bytes with kLinkRefused; the copy then overwrites all but the first.
  Bytes answer(1 + n, kLinkRefused);
  std::copy_n(why.begin(), n, answer.begin() + 1);
  return answer;
}

}  // namespace posting::server
