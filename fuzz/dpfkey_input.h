// The input of the DPF key fuzz target, shared with the program that writes
// its seed corpus: an 8-byte header, then the bytes of the received key.
//   byte 0     the level count asked of checkDPFKey (255 asks for any: -1)
//   bytes 1-2  the data length, signed 16-bit little-endian
//   bytes 3-6  the first row of the evaluated range, little-endian, top bit
//              dropped
//   byte 7     the number of rows in the range: 1 + byte % 64
#ifndef DPF_FUZZ_DPFKEY_INPUT_H
#define DPF_FUZZ_DPFKEY_INPUT_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dpfkey_fuzz {

constexpr size_t kHeaderBytes = 8;
constexpr int kMaxRows = 64;
constexpr int kAnyLevels = -1;

struct Input {
  int levels = kAnyLevels;
  int dataSize = 0;
  int firstRow = 0;
  int rows = 1;
  const uint8_t *key = nullptr;
  int keyLen = 0;
};

// False when data is too short for the header.
inline bool parseInput(const uint8_t *data, size_t size, Input *in) {
  if (size < kHeaderBytes) return false;
  in->levels = data[0] == 255 ? kAnyLevels : data[0];
  in->dataSize = (int16_t)(uint16_t)(data[1] | data[2] << 8);
  in->firstRow = (int)((data[3] | data[4] << 8 | data[5] << 16 | (uint32_t)data[6] << 24) & INT_MAX);
  in->rows = 1 + data[7] % kMaxRows;
  in->key = data + kHeaderBytes;
  in->keyLen = (int)(size - kHeaderBytes < (size_t)INT_MAX ? size - kHeaderBytes : INT_MAX);
  return true;
}

// The input that parseInput reads back as these values (rows 1..64,
// levels -1..254, dataSize a signed 16-bit value, firstRow >= 0).
inline std::vector<uint8_t> encodeInput(int levels, int dataSize, int firstRow, int rows,
                                        const uint8_t *key, size_t keyLen) {
  const uint32_t row = (uint32_t)firstRow;
  std::vector<uint8_t> out = {(uint8_t)(levels == kAnyLevels ? 255 : levels),
                              (uint8_t)dataSize,
                              (uint8_t)(dataSize >> 8),
                              (uint8_t)row,
                              (uint8_t)(row >> 8),
                              (uint8_t)(row >> 16),
                              (uint8_t)(row >> 24),
                              (uint8_t)(rows - 1)};
  out.insert(out.end(), key, key + keyLen);
  return out;
}

}  // namespace dpfkey_fuzz

#endif
