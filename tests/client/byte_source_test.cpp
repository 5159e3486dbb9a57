// The buffered reader under the key streams, and the phase number's bytes.
#include <gtest/gtest.h>

#include <string>

#include "chunk_source.h"
#include "posting/client/driver.h"

using namespace posting;

namespace {

// Returns a marker on failure, so that a failed read differs from a successful read of zero bytes,
// which gives an empty string.
std::string readString(common::BufferedByteReader &reader, size_t n) {
  std::string out(n, '\0');
  return reader.readExact(reinterpret_cast<uint8_t *>(&out[0]), n) ? out : "<failed>";
}

TEST(BufferedByteReader, KeepsWhatArrivedBeyondTheCountForTheNextRead) {
  // One chunk holding two messages, then a message spread over three chunks.
  ChunkSource source({"abcdef", "g", "hi", "jkl"});
  common::BufferedByteReader reader(source);
  EXPECT_EQ(readString(reader, 3), "abc");
  EXPECT_EQ(readString(reader, 3), "def");
  // Still one read of the source: "def" came out of the buffer.
  EXPECT_EQ(source.reads(), 1);
  // Five bytes need all three remaining chunks, and the "l" left over must survive the empty read
  // that follows.
  EXPECT_EQ(readString(reader, 5), "ghijk");
  EXPECT_EQ(readString(reader, 0), "");
  EXPECT_EQ(readString(reader, 1), "l");
  EXPECT_EQ(readString(reader, 1), "<failed>");
}

TEST(BufferedByteReader, FailsWhenTheStreamEndsMidRead) {
  ChunkSource source({"ab"});
  common::BufferedByteReader reader(source);
  EXPECT_EQ(readString(reader, 3), "<failed>");
}

// The bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258. The last two cases set the top bit, where a signed
// shift or a sign-extended byte would show.
TEST(ByteToInt, ReadsTheMostSignificantByteFirst) {
  const struct {
    uint8_t bytes[4];
    uint32_t value;
  } cases[] = {
      {{0, 0, 0, 0}, 0},
      {{0, 0, 0, 1}, 1},
      {{0, 0, 1, 2}, 258},
      {{1, 2, 3, 4}, 0x01020304u},
      {{0x80, 0, 0, 0}, 0x80000000u},
      {{0xff, 0xff, 0xff, 0xff}, 0xffffffffu},
  };
  for (const auto &c : cases) EXPECT_EQ(client::byteToInt(c.bytes), c.value);
}

}  // namespace
