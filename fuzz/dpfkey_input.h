// The input of the DPF key fuzz target, shared with the program that writes
// its seed corpus: a 9-byte header, then the bytes of the received key.
//   byte 0     the level count asked of checkDPFKey (255 asks for any: -1)
//   bytes 1-3  the data length, signed 24-bit little-endian (rows of 64 KiB
//              and past them)
//   bytes 4-7  the first row of the evaluated range, little-endian, top bit
//              dropped
//   byte 8     the number of rows in the range: 1 + byte % 64
#ifndef DPF_FUZZ_DPFKEY_INPUT_H
#define DPF_FUZZ_DPFKEY_INPUT_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dpfkey_fuzz {

constexpr size_t kHeaderBytes = 9;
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
  const uint32_t dataSize = data[1] | data[2] << 8 | (uint32_t)data[3] << 16;
  in->dataSize = (int)(dataSize ^ 0x800000) - 0x800000;  // sign-extended from 24 bits
  in->firstRow = (int)((data[4] | data[5] << 8 | data[6] << 16 | (uint32_t)data[7] << 24) & INT_MAX);
  in->rows = 1 + data[8] % kMaxRows;
  in->key = data + kHeaderBytes;
  in->keyLen = (int)(size - kHeaderBytes < (size_t)INT_MAX ? size - kHeaderBytes : INT_MAX);
  return true;
}

// The input that parseInput reads back as these values (rows 1..64,
// levels -1..254, dataSize a signed 24-bit value, firstRow >= 0).
inline std::vector<uint8_t> encodeInput(int levels, int dataSize, int firstRow, int rows,
                                        const uint8_t *key, size_t keyLen) {
  const uint32_t row = (uint32_t)firstRow;
  std::vector<uint8_t> out = {(uint8_t)(levels == kAnyLevels ? 255 : levels),
                              (uint8_t)dataSize,
                              (uint8_t)(dataSize >> 8),
                              (uint8_t)(dataSize >> 16),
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
