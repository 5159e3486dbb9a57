// Feeds arbitrary bytes as a received DPF key (see dpfkey_input.h) through
// checkDPFKey, the servers' gate, and only when it accepts, through what a
// server then runs: evalDPF at the rows of a small range and at a point with
// every high bit set, and evalDPFRange over that range. The key and every
// output buffer are exactly as long as the calls may use, so ASan reports
// any read or write past them; evalDPF and evalDPFRange must agree at every
// row, and every kernel tier must give the same bytes.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dpf.h"
#include "dpfkey_input.h"
#include "aes_tiers.h"
#include "internal/aesni.h"
#include "internal/keystream.h"

namespace {

using dpfkey_fuzz::Input;

struct Evaluation {
  std::vector<uint128_t> seeds;
  std::vector<uint8_t> shares;  // shareBytes per seed
  bool operator==(const Evaluation &o) const { return seeds == o.seeds && shares == o.shares; }
};

// evalDPF at each point, each share in a buffer of exactly its size.
Evaluation pointwise(const std::vector<uint8_t> &key, int dataSize, const std::vector<uint128_t> &points) {
  const size_t shareBytes = (size_t)dpf::dataShareBytes(dataSize);
  Evaluation out;
  for (uint128_t x : points) {
    std::vector<uint8_t> share(shareBytes);
    out.seeds.push_back(evalDPF(ctx, key.data(), x, dataSize, share.data()));
    out.shares.insert(out.shares.end(), share.begin(), share.end());
  }
  return out;
}

Evaluation ranged(const std::vector<uint8_t> &key, int dataSize, int lo, int hi) {
  Evaluation out;
  out.seeds.resize((size_t)(hi - lo));
  out.shares.resize((size_t)(hi - lo) * (size_t)dpf::dataShareBytes(dataSize));
  evalDPFRange(ctx, key.data(), lo, hi, dataSize, out.seeds.data(), out.shares.data());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  initializeCipher();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in;
  if (!dpfkey_fuzz::parseInput(data, size, &in)) return 0;
  // The key on the heap, exactly its own length.
  const std::vector<uint8_t> key(in.key, in.key + in.keyLen);
  if (!checkDPFKey(key.empty() ? nullptr : key.data(), in.keyLen, in.levels, in.dataSize)) return 0;
  if (key.empty() || key[0] > DPF_MAX_LEVELS || (in.levels != -1 && key[0] != in.levels)) std::abort();

  const int lo = in.firstRow, hi = (int)std::min<long long>((long long)lo + in.rows, INT_MAX);
  std::vector<uint128_t> points;
  for (int x = lo; x < hi; x++) points.push_back((uint128_t)x);
  points.push_back(~(uint128_t)0 ^ (uint128_t)lo);

  Evaluation firstPoints, firstRange;
  for (const aes_tiers::Backend &backend : aes_tiers::backends()) {
    aes_tiers::use(backend);
    const Evaluation atPoints = pointwise(key, in.dataSize, points);
    const Evaluation overRange = ranged(key, in.dataSize, lo, hi);
    Evaluation rowsOnly = atPoints;
    const size_t shareBytes = (size_t)dpf::dataShareBytes(in.dataSize);
    rowsOnly.seeds.pop_back();
    rowsOnly.shares.resize(rowsOnly.shares.size() - shareBytes);
    if (!(rowsOnly == overRange)) std::abort();
    if (firstPoints.seeds.empty()) {
      firstPoints = atPoints;
      firstRange = overRange;
    }
    if (!(atPoints == firstPoints) || !(overRange == firstRange)) std::abort();
  }
  aes_tiers::useFastest();
  return 0;
}
