// Frames: every message of the rounds except the phase numbers travels as a
// 4-byte length, most significant first, then that many payload bytes.
#ifndef CLIENT_FRAMES_H
#define CLIENT_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_source.h"
#include "posting/records/byte_reader.h"

namespace posting::common {

constexpr size_t kFrameHeaderBytes = 4;
// No frame may carry more: the length field holds 32 bits.
constexpr size_t kMaxFramePayload = 0xFFFFFFFF;

// Appends one frame holding the n bytes at payload to out (n at most
// kMaxFramePayload).
void appendFrame(std::vector<uint8_t> &out, const uint8_t *payload, size_t n);

// Sends one frame holding the n bytes at payload: a short payload in one
// write with its header, a long one (a table) after it, uncopied. Throws as
// out.writeAll does.
void writeFrame(ByteSink &out, const uint8_t *payload, size_t n);

enum class FrameStatus {
  Ok,          // payload holds the frame's bytes
  Ended,       // the stream ended or failed first
  OutOfBounds  // the declared length is outside the bounds; nothing of the
               // payload was read
};

// Reads one frame whose payload must have from minLength to maxLength bytes.
// declared receives the length field once it has been read. Allocates only
// after the length has passed the bounds, so a peer cannot make it allocate
// more than maxLength.
FrameStatus readFrame(records::ByteReader &in, size_t minLength, size_t maxLength, std::vector<uint8_t> &payload,
                      size_t &declared);

}  // namespace posting::common

#endif
