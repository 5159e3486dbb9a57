// The READ table made word-wide on several threads: the same bytes as a
// byte-wise XOR of the two servers' tables, and the rows in use counted
// after the XOR, however the parts fall against the rows.
#include "posting/server/table_combiner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

using namespace posting;

namespace {

using Bytes = std::vector<uint8_t>;

// Two tables whose rows are, in turn: zero in both, equal in both (zero
// once combined), a single differing byte at the row's end, random.
struct TablePair {
  Bytes a, b;
  TablePair(size_t rows, size_t dataLen) : a(rows * dataLen), b(rows * dataLen) {
    std::mt19937 random(static_cast<uint32_t>(rows * 131 + dataLen));
    for (size_t row = 0; row < rows; ++row) {
      uint8_t *ra = a.data() + row * dataLen, *rb = b.data() + row * dataLen;
      switch (row % 4) {
        case 0: break;
        case 1: std::generate(ra, ra + dataLen, random); std::copy(ra, ra + dataLen, rb); break;
        case 2: rb[dataLen - 1] = 0x80; break;
        case 3: std::generate(ra, ra + dataLen, random); std::generate(rb, rb + dataLen, random); break;
      }
    }
  }
};

// The byte-wise reference: a XOR b and its rows that are not all zero.
size_t referenceCombine(Bytes &into, const Bytes &from, size_t dataLen) {
  for (size_t i = 0; i < into.size(); ++i) into[i] ^= from[i];
  size_t inUse = 0;
  for (size_t at = 0; at < into.size(); at += dataLen)
    inUse += std::any_of(into.begin() + static_cast<long>(at), into.begin() + static_cast<long>(at + dataLen),
                         [](uint8_t byte) { return byte != 0; });
  return inUse;
}

TEST(TableCombiner, MatchesTheByteWiseXorForAnySplitIntoParts) {
  struct Case {
    size_t rows, dataLen, partBytes;
    int threads;
  };
  const Case cases[] = {
      {64, 256, 64 * 256, 1},  // one part
      {64, 256, 256, 4},       // one row a part
      {61, 13, 5, 2},          // parts shorter than a row, rows not of whole words
      {50, 7, 7 * 3 + 2, 3},   // parts of rows and a bit
      {40, 1, 3, 1},           // rows of one byte
      {33, 24, 1, 1},          // a byte a part
      {(size_t{40} << 20) / 256 + 3, 256, (size_t{25} << 20) + 17, 6},  // parts long enough for several threads
  };
  for (const Case &c : cases) {
    TablePair tables(c.rows, c.dataLen);
    Bytes expected = tables.b;
    const size_t expectedInUse = referenceCombine(expected, tables.a, c.dataLen);
    server::TableCombiner combiner(tables.b, c.dataLen, c.threads);
    for (size_t at = 0; at < tables.a.size(); at += c.partBytes)
      combiner.xorPart(at, tables.a.data() + at, std::min(c.partBytes, tables.a.size() - at));
    EXPECT_TRUE(tables.b == expected) << c.rows << " rows of " << c.dataLen << ", parts of " << c.partBytes;
    EXPECT_EQ(combiner.rowsInUse(), expectedInUse) << c.rows << " rows of " << c.dataLen << ", parts of "
                                                   << c.partBytes;
  }
}

TEST(TableCombiner, RefusesPartsOutOfOrderOrPastTheTable) {
  TablePair tables(8, 16);
  server::TableCombiner combiner(tables.b, 16, 2);
  EXPECT_THROW(combiner.xorPart(16, tables.a.data(), 16), std::logic_error);  // skips the first row
  combiner.xorPart(0, tables.a.data(), 16);
  EXPECT_THROW(combiner.xorPart(16, tables.a.data(), 8 * 16), std::logic_error);  // runs past the end
  EXPECT_THROW(server::TableCombiner(tables.b, 0, 1), std::logic_error);
}

}  // namespace
