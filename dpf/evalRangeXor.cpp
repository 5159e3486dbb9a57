// Data shares of DPF keys XORed straight into a table of rows: a server
// applying a write. The leaves of a key are found 1024 rows at a time, and
// the table is then worked on in blocks small enough for L1; each block
// takes the shares of every key of a batch before the next block is loaded,
// so a batch of writes costs one pass over the table. No share is stored
// beyond a small buffer, and on the wide AES tier none at all: the
// keystream goes from the registers into the rows.
#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "internal/aesni.h"
#include "internal/keystream.h"
#include "internal/range_evaluator.h"
#include "internal/worker_pool.h"

namespace dpf {
namespace {

// Leaves found per key and step: one chunk of the range evaluator.
constexpr int kLeafRows = 1 << kChunkLevels;
// Table bytes per block, with room left in L1 for the keys' leaves.
constexpr int kBlockBytes = 16 * 1024;
// Keys applied per pass over the table; their leaves take up to 272 KiB.
constexpr int kKeysPerPass = 16;
// The wide kernel reads the correction 64 bytes at a time.
constexpr int kCorrectionAlign = 64;

inline size_t rowOffset(long long rows, int dataSize) { return (size_t)rows * (size_t)dataSize; }

// XORs leaves' data shares into rows of dataSize bytes.
class ShareXor {
 public:
  explicit ShareXor(int dataSize)
      : keystream_("errors occured in init of dpf eval"),
        dataSize_(dataSize),
        shareBytes_(dataShareBytes(dataSize)),
        bufferRows_(std::max(1, kBlockBytes / shareBytes_)),
        buffer_((size_t)bufferRows_ * (size_t)shareBytes_) {}

  // Row j of rows (j < num) takes the share of seeds[j]: its keystream and,
  // where bits[j] is 1, the correction (padded to kCorrectionAlign bytes).
  void apply(const uint128_t *seeds, const uint8_t *bits, int num, const uint8_t *correction,
             uint8_t *rows) {
    const VectorKernels *wide = aesniEnabled() ? vectorKernels() : nullptr;
    int done = wide ? wide->xorKeystreams(seeds, bits, num, correction, rows, dataSize_) : 0;
    while (done < num) {
      const int count = std::min(bufferRows_, num - done);
      keystream_.write(seeds + done, count, buffer_.data(), shareBytes_);
      for (int j = 0; j < count; j++)
        xorRow(buffer_.data() + rowOffset(j, shareBytes_), bits[done + j], correction,
               rows + rowOffset(done + j, dataSize_));
      done += count;
    }
  }

 private:
  // A 64-bit word at a time, then the bytes past the last whole word.
  void xorRow(const uint8_t *stream, uint8_t bit, const uint8_t *correction, uint8_t *row) const {
    const uint64_t mask = (uint64_t)0 - (bit & 1);
    int pos = 0;
    for (; pos + 8 <= dataSize_; pos += 8) {
      uint64_t v, s, c;
      std::memcpy(&v, row + pos, 8);
      std::memcpy(&s, stream + pos, 8);
      std::memcpy(&c, correction + pos, 8);
      v ^= s ^ (c & mask);
      std::memcpy(row + pos, &v, 8);
    }
    for (; pos < dataSize_; pos++) row[pos] ^= (uint8_t)(stream[pos] ^ (correction[pos] & mask));
  }

  KeystreamWriter keystream_;
  const int dataSize_, shareBytes_, bufferRows_;
  std::vector<uint8_t> buffer_;
};

// One key's evaluator and its data correction word, zero-padded.
struct KeyState {
  KeyState(EVP_CIPHER_CTX *ctx, const uint8_t *k, int dataSize)
      : leaves(ctx, k, 0, kLeafRows),
        correction((size_t)(dataSize + kCorrectionAlign - 1) / kCorrectionAlign * kCorrectionAlign, 0) {
    std::memcpy(correction.data(), k + DPF_KEY_BYTES(k[0], 0), (size_t)dataSize);
  }
  RangeEvaluator leaves;
  std::vector<uint8_t> correction;
};

// Applies numKeys valid keys to rows [first, end) of a table that starts at
// row lo, batch after batch.
void applyRows(EVP_CIPHER_CTX *ctx, const uint8_t *const *keys, int numKeys, int lo, int first,
               int end, int dataSize, uint8_t *table) {
  ShareXor shareXor(dataSize);
  const int blockRows = std::clamp(kBlockBytes / dataSize, 1, kLeafRows);
  const size_t leafSlots = (size_t)std::min(numKeys, kKeysPerPass) * kLeafRows;
  std::vector<uint128_t> seeds(leafSlots);
  std::vector<uint8_t> bits(leafSlots);
  for (int batch = 0; batch < numKeys; batch += kKeysPerPass) {
    const int count = std::min(kKeysPerPass, numKeys - batch);
    std::deque<KeyState> states;
    for (int key = 0; key < count; key++) states.emplace_back(ctx, keys[batch + key], dataSize);
    for (long long step = first; step < end;) {
      const int stop = (int)std::min<long long>(end, (step / kLeafRows + 1) * kLeafRows);
      for (int key = 0; key < count; key++)
        states[key].leaves.run((int)step, stop, &seeds[(size_t)key * kLeafRows], nullptr,
                               &bits[(size_t)key * kLeafRows]);
      for (long long block = step; block < stop; block += blockRows) {
        const int rows = (int)std::min<long long>(blockRows, stop - block);
        const size_t leaf = (size_t)(block - step);
        for (int key = 0; key < count; key++)
          shareXor.apply(&seeds[(size_t)key * kLeafRows + leaf], &bits[(size_t)key * kLeafRows + leaf],
                         rows, states[key].correction.data(), table + rowOffset(block - lo, dataSize));
      }
      step = stop;
    }
  }
}

}  // namespace
}  // namespace dpf

using namespace dpf;

extern "C" {

void evalDPFRangeXor(EVP_CIPHER_CTX *ctx, const uint8_t *k, int lo, int hi, int dataSize,
                     uint8_t *table) {
  evalDPFRangeXorKeys(ctx, &k, 1, lo, hi, dataSize, table, 1);
}

void evalDPFRangeXorKeys(EVP_CIPHER_CTX *ctx, const uint8_t *const *keys, int numKeys, int lo,
                         int hi, int dataSize, uint8_t *table, int numThreads) {
  std::vector<const uint8_t *> valid;
  for (int i = 0; i < numKeys; i++)
    if (validKey(keys[i])) valid.push_back(keys[i]);
  if (valid.empty() || dataSize <= 0 || lo < 0 || hi <= lo) return;
  RowSplit split = splitRows((int64_t)hi - lo, numThreads);
  const PartContexts contexts(ctx, split.parts);
  if (contexts.parts() == 1) split = {1, 1};
  const int parts = split.parts;
  runParts(split, [&](int p) {
    const int first = lo + (int)partStart((int64_t)hi - lo, parts, p);
    const int end = lo + (int)partStart((int64_t)hi - lo, parts, p + 1);
    applyRows(contexts[p], valid.data(), (int)valid.size(), lo, first, end, dataSize, table);
  });
}

}  // extern "C"
