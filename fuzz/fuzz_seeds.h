// What the seed-corpus writers of the fuzz targets share: writing one input
// into the corpus folder given on the command line.
#ifndef FUZZ_FUZZ_SEEDS_H
#define FUZZ_FUZZ_SEEDS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzz_seeds {

// Writes bytes to dir/name; false when the file cannot be written.
inline bool writeSeed(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz_seeds

#endif
