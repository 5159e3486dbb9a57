// What the seed-corpus writers of the fuzz targets share: writing inputs
// into the corpus folder given on the command line.
#ifndef FUZZ_FUZZ_SEEDS_H
#define FUZZ_FUZZ_SEEDS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_seeds {

// Writes bytes to dir/name; false when the file cannot be written.
inline bool writeSeed(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen((dir + "/" + name).c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

using Seeds = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// A seed writer's main: `PROGRAM DIR` writes the seeds that make gives into
// DIR, each under its name. Returns the program's status.
inline int writeSeeds(int argc, char **argv, const std::function<Seeds()> &make) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const Seeds seeds = make();
  for (const auto &[name, bytes] : seeds) {
    if (!writeSeed(argv[1], name, bytes)) {
      std::fprintf(stderr, "cannot write %s/%s\n", argv[1], name.c_str());
      return 1;
    }
  }
  std::printf("%zu seeds in %s\n", seeds.size(), argv[1]);
  return 0;
}

}  // namespace fuzz_seeds

#endif
