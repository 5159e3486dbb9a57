/*
 * Checks the settings of the rounds and turns the protocol's numbers, session opening and topic
 * list into bytes, reading the session opening back as well. Integers go through storeBigEndian
 * and loadBigEndian, so the byte order is decided in those two places. Of the two decoders only
 * decodeClosings judges its payload's length; decodeSessionParameters reads at fixed offsets and
 * relies on its caller for 32 bytes.
 */
#include "protocol.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "client_error.h"
#include "frames.h"
#include "post_row.h"

namespace posting::common {

void checkRows(int64_t dbSize) {
  if (dbSize < 1 || dbSize > kMaxRows)
    throw ClientError("numRows must be from 1 to " + std::to_string(kMaxRows) + ", not " + std::to_string(dbSize));
}

void checkDataLen(int64_t dataLen) {
  const int64_t smallest = static_cast<int64_t>(smallestRowBytes());
  if (dataLen < smallest || dataLen > kMaxDataLen)
    throw ClientError("dataLength must be from " + std::to_string(smallest) +
                      " (room for a post under a topic of up to " + std::to_string(kLongestNormalTopic) +
                      " bytes in any round) to " + std::to_string(kMaxDataLen) + ", not " + std::to_string(dataLen));
}

void checkTable(int64_t dbSize, int64_t dataLen) {
  // Dividing instead of multiplying cannot overflow, whatever dbSize is, and the first test keeps
  // zero from being the divisor. With dataLen 1024 the limit is 1073741824 / 1024 = 1048576 rows.
  if (dataLen > 0 && dbSize > kMaxTableBytes / dataLen)
    throw ClientError("numRows * dataLength must be at most " + std::to_string(kMaxTableBytes) + ", not " +
                      std::to_string(dbSize) + " * " + std::to_string(dataLen));
}

void checkRoundSettings(int64_t dbSize, int64_t dataLen) {
  checkRows(dbSize);
  checkDataLen(dataLen);
  checkTable(dbSize, dataLen);
}

Bytes encodeSessionParameters(const SessionParameters &parameters) {
  Bytes payload;
  for (const uint64_t value : {parameters.rows, parameters.dataLen, parameters.followers, parameters.rounds})
    appendBigEndian(payload, value, 8);
  return payload;
}

SessionParameters decodeSessionParameters(const uint8_t *payload) {
  return {loadBigEndian(payload, 8), loadBigEndian(payload + 8, 8), loadBigEndian(payload + 16, 8),
          loadBigEndian(payload + 24, 8)};
}

Bytes encodeClosings(const std::vector<RoundClosing> &closings) {
  Bytes payload;
  for (const RoundClosing &closing : closings) {
    appendBigEndian(payload, closing.round, 8);
    payload.push_back(static_cast<uint8_t>(closing.outcome));
  }
  return payload;
}

std::optional<std::vector<RoundClosing>> decodeClosings(const Bytes &payload) {
  // An empty payload passes and gives an empty list; the longest one accepted is 64 * 9 = 576
  // bytes.
  if (payload.size() % kClosingBytes != 0 || payload.size() > kMaxClosings * kClosingBytes) return std::nullopt;
  std::vector<RoundClosing> closings;
  for (size_t at = 0; at < payload.size(); at += kClosingBytes) {
    const uint64_t round = loadBigEndian(payload.data() + at, 8);
    const uint8_t outcome = payload[at + 8];
    // Checked before the cast below, so that only the three named outcomes get out.
    if (outcome < static_cast<uint8_t>(RoundOutcome::kPublished) ||
        outcome > static_cast<uint8_t>(RoundOutcome::kUnconfirmed))
      return std::nullopt;
    // A repeated round is refused like a falling one: 5, 7, 7 fails at the third closing.
    if (!closings.empty() && round <= closings.back().round) return std::nullopt;
    closings.push_back({round, static_cast<RoundOutcome>(outcome)});
  }
  return closings;
}

void appendSessionOpening(Bytes &out, const SessionParameters &parameters, const std::vector<RoundClosing> &closings) {
  const Bytes session = encodeSessionParameters(parameters), closed = encodeClosings(closings);
  appendFrame(out, session.data(), session.size());
  appendFrame(out, closed.data(), closed.size());
}

void storeBigEndian(uint8_t *out, uint64_t value, size_t n) {
  // For value 0x0102 and n = 4 the shifts are 24, 16, 8 and 0, which stores 00 00 01 02. An n
  // above 8 would shift by 64 or more, which is undefined.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
}

uint64_t loadBigEndian(const uint8_t *in, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | in[i];
  return value;
}

void appendBigEndian(Bytes &out, uint64_t value, size_t n) {
  out.resize(out.size() + n);
  // data() is taken after the resize, which may have moved the buffer.
  storeBigEndian(out.data() + out.size() - n, value, n);
}

std::array<uint8_t, kRoundBytes> roundAsBytes(uint64_t round) {
  std::array<uint8_t, kRoundBytes> bytes;
  storeBigEndian(bytes.data(), round, bytes.size());
  return bytes;
}

std::array<uint8_t, kPhaseBytes> phaseAsBytes(uint32_t phase) {
  std::array<uint8_t, kPhaseBytes> bytes;
  storeBigEndian(bytes.data(), phase, bytes.size());
  return bytes;
}

TopicDigest topicListDigest(const std::vector<std::string> &topics) {
  Bytes encoded;
  for (const std::string &topic : topics) {
    // The length keeps the boundaries between topics in the digest: without it the lists "ab", "c"
    // and "a", "bc" would both hash as abc.
    appendBigEndian(encoded, topic.size(), 4);
    encoded.insert(encoded.end(), topic.begin(), topic.end());
  }
  TopicDigest digest{};
  if (EVP_Digest(encoded.data(), encoded.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

}  // namespace posting::common
