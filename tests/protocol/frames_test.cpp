// Frames: the length field, and the bounds that a reader holds a peer to.
#include <gtest/gtest.h>

#include "posting/common/frames.h"
#include "posting/common/protocol.h"
#include "posting/records/byte_reader.h"
#include "test_support.h"

using namespace posting;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Frames, PutTheLengthFirstMostSignificantByteFirst) {
  // The byte already in the buffer shows that appendFrame adds to the end and leaves what was
  // there alone.
  Bytes out = {0xaa};
  // 258 is 0x0102, so the two low length bytes differ and a reversed byte order would show as
  // 02010000 instead of 00000102.
  const Bytes payload(258, 7);
  common::appendFrame(out, payload.data(), payload.size());
  ASSERT_EQ(out.size(), 1 + 4 + 258u);
  EXPECT_EQ(testing_support::toHex(out.data(), 5), "aa00000102");

  // The reader starts past the 0xaa byte, at the length field. Minimum and maximum are both 258
  // below, so the frame passes only if both bounds are inclusive.
  records::BufferReader in(out.data() + 1, out.size() - 1);
  Bytes back;
  size_t declared = 0;
  EXPECT_EQ(common::readFrame(in, 258, 258, back, declared), common::FrameStatus::Ok);
  EXPECT_EQ(back, payload);
  EXPECT_EQ(declared, 258u);
}

// The bytes PROTOCOL.md gives for the development deployment's parameters.
TEST(SessionParameters, AreFourBigEndianNumbersOfEightBytes) {
  const Bytes payload = common::encodeSessionParameters({1000, 256, 1, 2});
  ASSERT_EQ(payload.size(), common::kSessionParametersBytes);
  Bytes frame;
  common::appendFrame(frame, payload.data(), payload.size());
  EXPECT_EQ(testing_support::toHex(frame.data(), frame.size()),
            "00000020" "00000000000003e8" "0000000000000100" "0000000000000001" "0000000000000002");
  // Values above 32 bits, two of them with the top bit set, would come back changed if a field
  // were cut to 32 bits. All four differ, so swapped fields show too.
  const common::SessionParameters large = {0x0102030405060708, 0xfffffffffffffffe, 0x8000000000000000, 3};
  const common::SessionParameters back =
      common::decodeSessionParameters(common::encodeSessionParameters(large).data());
  EXPECT_EQ(back.rows, large.rows);
  EXPECT_EQ(back.dataLen, large.dataLen);
  EXPECT_EQ(back.followers, large.followers);
  EXPECT_EQ(back.rounds, large.rounds);
}

// Nine bytes a closing, rounds increasing, outcomes 1 to 3, at most
// kMaxClosings; anything else is refused.
TEST(Closings, AreRoundsAndOutcomesInOrderAndRefusedOtherwise) {
  using common::RoundOutcome;
  // Rounds need only increase, not follow one another: 5 then 7 is accepted. The third round fills
  // all eight bytes, which fixes their order.
  const std::vector<common::RoundClosing> closings = {{5, RoundOutcome::kDropped}, {7, RoundOutcome::kUnconfirmed},
                                                      {0x0102030405060708, RoundOutcome::kPublished}};
  const Bytes payload = common::encodeClosings(closings);
  EXPECT_EQ(testing_support::toHex(payload.data(), payload.size()),
            "000000000000000502" "000000000000000703" "010203040506070801");
  EXPECT_EQ(common::decodeClosings(payload), closings);
  EXPECT_EQ(common::decodeClosings({}), std::vector<common::RoundClosing>{});
  // Works on a copy, so each refused case differs from the valid payload in one byte. With nine
  // bytes a closing, offsets 8 and 17 are the first two outcomes, and 16 is the low byte of the
  // second round: 7 becomes 5, equal to the first.
  const auto changed = [&](size_t at, uint8_t value) {
    Bytes bytes = payload;
    bytes[at] = value;
    return bytes;
  };
  const struct {
    const char *why;
    Bytes bytes;
  } refused[] = {
      {"cut short", Bytes(payload.begin(), payload.end() - 1)},
      {"outcome 0", changed(8, 0)},
      {"outcome 4", changed(17, 4)},
      {"a round repeated", changed(16, 5)},
      {"too many", common::encodeClosings(std::vector<common::RoundClosing>(common::kMaxClosings + 1))},
  };
  for (const auto &r : refused) EXPECT_FALSE(common::decodeClosings(r.bytes)) << r.why;
}

TEST(Frames, RefuseLengthsOutsideTheBoundsBeforeReadingThePayload) {
  const struct {
    const char *what;
    std::string bytes;
    size_t min, max;
    common::FrameStatus status;
    // A length out of bounds costs the 4 header bytes and no more. A payload cut short also stops
    // at 4, leaving its 3 bytes unconsumed, and a cut header consumes nothing and leaves declared
    // at 0.
    size_t declared, consumed;
  } cases[] = {
      {"in bounds", "0000000201020304", 1, 4, common::FrameStatus::Ok, 2, 6},
      {"empty, allowed", "00000000", 0, 4, common::FrameStatus::Ok, 0, 4},
      {"too short", "0000000101", 2, 4, common::FrameStatus::OutOfBounds, 1, 4},
      {"too long", "0000000501020304050607", 1, 4, common::FrameStatus::OutOfBounds, 5, 4},
      {"the largest length", "ffffffff", 0, 1 << 20, common::FrameStatus::OutOfBounds, 0xffffffff, 4},
      {"payload cut short", "00000004010203", 0, 4, common::FrameStatus::Ended, 4, 4},
      {"header cut short", "000000", 0, 4, common::FrameStatus::Ended, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes = testing_support::fromHex(c.bytes);
    records::BufferReader in(bytes);
    // Made anew for each case, because the capacity check below would otherwise see storage kept
    // from an earlier payload.
    Bytes payload;
    size_t declared = 0;
    EXPECT_EQ(common::readFrame(in, c.min, c.max, payload, declared), c.status);
    EXPECT_EQ(declared, c.declared);
    EXPECT_EQ(in.consumed(), c.consumed);
    if (c.status == common::FrameStatus::OutOfBounds) {
      // No storage was reserved, so a peer declaring 0xffffffff bytes cannot make the reader
      // allocate them.
      EXPECT_EQ(payload.capacity(), 0u);
    }
  }
}

}  // namespace
