// Writes the seed corpus of the DPF key fuzz target: genuine key pairs of a
// few shapes (level counts 0 to 128, data lengths 0 to 64 KiB), each key with
// its own level count and with "any", and a range around its index.
// Usage: dpfkey_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dpf/dpf.h"
#include "dpfkey_input.h"
#include "fuzz_seeds.h"

namespace {

struct Shape {
  int levels, dataSize;
  uint128_t index;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  initializeCipher();
  const Shape shapes[] = {{0, 0, 0},     {0, 5, 0},       {1, 1, 1},        {5, 16, 17},
                          {9, 18, 300},  {20, 0, 70000},  {31, 32, 123456}, {64, 3, 1000},
                          {128, 16, 300}, {128, 100, 65}, {128, 4096, 7}, {128, 65536, 5}};
  int written = 0;
  for (const Shape &s : shapes) {
    std::vector<uint8_t> data((size_t)s.dataSize);
    for (size_t m = 0; m < data.size(); m++) data[m] = (uint8_t)(m * 29 + 3);
    uint8_t *keys[2] = {nullptr, nullptr};
    genDPF(ctx, s.levels, s.index, s.dataSize, data.data(), &keys[0], &keys[1]);
    const size_t keyLen = (size_t)DPF_KEY_BYTES(s.levels, s.dataSize);
    // A range that starts a few rows before the index's row.
    const int row = (int)(s.index & 0x7fffffff);
    const int firstRow = row > 3 ? row - 3 : 0;
    for (int party = 0; party < 2; party++) {
      for (int levels : {s.levels, dpfkey_fuzz::kAnyLevels}) {
        const std::string name = "key-n" + std::to_string(s.levels) + "-d" + std::to_string(s.dataSize) +
                                 "-p" + std::to_string(party) +
                                 (levels == dpfkey_fuzz::kAnyLevels ? "-any" : "");
        if (!fuzz_seeds::writeSeed(argv[1], name,
                                   dpfkey_fuzz::encodeInput(levels, s.dataSize, firstRow, 8, keys[party], keyLen))) {
          std::fprintf(stderr, "cannot write %s/%s\n", argv[1], name.c_str());
          return 1;
        }
        written++;
      }
    }
    std::free(keys[0]);
    std::free(keys[1]);
  }
  std::printf("%d seeds in %s\n", written, argv[1]);
  return 0;
}
