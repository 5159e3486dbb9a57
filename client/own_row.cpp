// One pass over the whole table: each row is read, and masked in only when it
// is the client's, so the addresses read and the branches taken are those of
// every check of a table of that size. The row is compared a word at a time.
#include "own_row.h"

#include <cstring>

namespace posting::client {

namespace {

// v, opaque to the optimiser, so that a mask is not turned back into a
// branch or a conditional move.
inline uint64_t valueBarrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// All ones when a == b, zero otherwise, without a branch.
inline uint64_t equalMask(uint64_t a, uint64_t b) {
  const uint64_t differ = a ^ b;
  return valueBarrier((differ | (0 - differ)) >> 63) - 1;
}

// 1 when v is zero, 0 otherwise, without a branch.
inline uint64_t isZero(uint64_t v) { return valueBarrier(((v | (0 - v)) >> 63) ^ 1); }

inline uint64_t loadWord(const uint8_t *at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

}  // namespace

RowBack rowBack(const uint8_t *table, size_t rows, size_t rowLen, size_t rowIndex, const uint8_t *written) {
  const size_t whole = rowLen - rowLen % sizeof(uint64_t);
  uint64_t differs = 0, nonZero = 0;
  for (size_t r = 0; r < rows; ++r) {
    const uint64_t mine = equalMask(r, rowIndex);
    const uint8_t *row = table + r * rowLen;
    size_t i = 0;
    for (; i < whole; i += sizeof(uint64_t)) {
      const uint64_t word = loadWord(row + i) & mine;
      differs |= word ^ (loadWord(written + i) & mine);
      nonZero |= word;
    }
    for (; i < rowLen; ++i) {
      const uint64_t byte = row[i] & mine;
      differs |= byte ^ (written[i] & mine);
      nonZero |= byte;
    }
  }
  // AsWritten (0) when nothing differs, else Empty (1) or Overwritten (2).
  const uint64_t asWritten = isZero(differs), empty = isZero(nonZero);
  return static_cast<RowBack>((1 - asWritten) * (2 - empty));
}

}  // namespace posting::client
