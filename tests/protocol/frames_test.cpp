// Frames: the length field, and the bounds that a reader holds a peer to.
#include <gtest/gtest.h>

#include "byte_reader.h"
#include "frames.h"
#include "protocol.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Frames, PutTheLengthFirstMostSignificantByteFirst) {
  Bytes out = {0xaa};
  const Bytes payload(258, 7);
  protocol::appendFrame(out, payload.data(), payload.size());
  ASSERT_EQ(out.size(), 1 + 4 + 258u);
  EXPECT_EQ(testing_support::toHex(out.data(), 5), "aa00000102");

  wire::BufferReader in(out.data() + 1, out.size() - 1);
  Bytes back;
  size_t declared = 0;
  EXPECT_EQ(protocol::readFrame(in, 258, 258, back, declared), protocol::FrameStatus::Ok);
  EXPECT_EQ(back, payload);
  EXPECT_EQ(declared, 258u);
}

// The bytes PROTOCOL.md gives for the development deployment's parameters.
TEST(SessionParameters, AreFourBigEndianNumbersOfEightBytes) {
  const Bytes payload = protocol::encodeSessionParameters({1000, 256, 1, 2});
  ASSERT_EQ(payload.size(), protocol::kSessionParametersBytes);
  Bytes frame;
  protocol::appendFrame(frame, payload.data(), payload.size());
  EXPECT_EQ(testing_support::toHex(frame.data(), frame.size()),
            "00000020" "00000000000003e8" "0000000000000100" "0000000000000001" "0000000000000002");
  const protocol::SessionParameters large = {0x0102030405060708, 0xfffffffffffffffe, 0x8000000000000000, 3};
  const protocol::SessionParameters back =
      protocol::decodeSessionParameters(protocol::encodeSessionParameters(large).data());
  EXPECT_EQ(back.rows, large.rows);
  EXPECT_EQ(back.dataLen, large.dataLen);
  EXPECT_EQ(back.followers, large.followers);
  EXPECT_EQ(back.rounds, large.rounds);
}

TEST(Frames, RefuseLengthsOutsideTheBoundsBeforeReadingThePayload) {
  const struct {
    const char *what;
    std::string bytes;
    size_t min, max;
    protocol::FrameStatus status;
    size_t declared, consumed;
  } cases[] = {
      {"in bounds", "0000000201020304", 1, 4, protocol::FrameStatus::Ok, 2, 6},
      {"empty, allowed", "00000000", 0, 4, protocol::FrameStatus::Ok, 0, 4},
      {"too short", "0000000101", 2, 4, protocol::FrameStatus::OutOfBounds, 1, 4},
      {"too long", "0000000501020304050607", 1, 4, protocol::FrameStatus::OutOfBounds, 5, 4},
      {"the largest length", "ffffffff", 0, 1 << 20, protocol::FrameStatus::OutOfBounds, 0xffffffff, 4},
      {"payload cut short", "00000004010203", 0, 4, protocol::FrameStatus::Ended, 4, 4},
      {"header cut short", "000000", 0, 4, protocol::FrameStatus::Ended, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = testing_support::fromHex(c.bytes);
    wire::BufferReader in(bytes);
    Bytes payload;
    size_t declared = 0;
    EXPECT_EQ(protocol::readFrame(in, c.min, c.max, payload, declared), c.status);
    EXPECT_EQ(declared, c.declared);
    EXPECT_EQ(in.consumed(), c.consumed);
    if (c.status == protocol::FrameStatus::OutOfBounds) {
      EXPECT_EQ(payload.capacity(), 0u);
    }
  }
}

}  // namespace
