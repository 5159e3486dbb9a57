/*
 * Writes and reads length-prefixed frames, with readFrame checking the declared length against the
 * caller's bounds before it touches the payload.
 */
#include "frames.h"

#include "protocol.h"

namespace posting::common {

void appendFrame(std::vector<uint8_t> &out, const uint8_t *payload, size_t n) {
  appendBigEndian(out, n, kFrameHeaderBytes);
  out.insert(out.end(), payload, payload + n);
}

void writeFrame(ByteSink &out, const uint8_t *payload, size_t n) {
  // Longer payloads are not worth a copy to save a write.
  constexpr size_t kCopiedPayloadBytes = 4096;
  const bool copied = n <= kCopiedPayloadBytes;
  std::vector<uint8_t> frame;
  appendFrame(frame, payload, copied ? n : 0);
  // The header was built for an empty payload and must now get the true length: for 5000 bytes, 00
  // 00 00 00 becomes 00 00 13 88.
  if (!copied) storeBigEndian(frame.data(), n, kFrameHeaderBytes);
  out.writeAll(frame.data(), frame.size());
  if (!copied) out.writeAll(payload, n);
}

FrameStatus readFrame(records::ByteReader &in, size_t minLength, size_t maxLength, std::vector<uint8_t> &payload,
                      size_t &declared) {
  uint8_t header[kFrameHeaderBytes];
  // Ending here leaves declared unchanged; ending inside the payload leaves it set.
  if (!in.readExact(header, sizeof header)) return FrameStatus::Ended;
  declared = static_cast<size_t>(loadBigEndian(header, sizeof header));
  if (declared < minLength || declared > maxLength) return FrameStatus::OutOfBounds;
  payload.resize(declared);
  return in.readExact(payload.data(), declared) ? FrameStatus::Ok : FrameStatus::Ended;
}

}  // namespace posting::common
