// Batched PRF: the first try of every count in one cipher call per batch.
// Try 0 of count c encrypts the seed with w0 ^= c and w1 ^= layer, so the
// inputs of a run differ only in w0; each result is AES(in) ^ in.
#include "internal/prf_batch.h"

#include <cstring>

#include "internal/block.h"
#include "internal/prg_cipher.h"

namespace dpf {
namespace {

// 64 blocks in and out: 2 KiB, well inside L1.
constexpr int kBatchBlocks = 64;

}  // namespace

void prfBatch(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int firstCount, int num,
              uint128_t *out) {
  if (num <= 0) return;
  const PrgCipher cipher(ctx);
  const uint128_t base = seed ^ ((uint128_t)(uint32_t)layer << 32);
  uint128_t in[kBatchBlocks];
  for (int done = 0; done < num; done += kBatchBlocks) {
    const int count = num - done < kBatchBlocks ? num - done : kBatchBlocks;
    // Counts are formed in 32 bits as PRF's w0 ^= count does.
    const uint32_t first = (uint32_t)firstCount + (uint32_t)done;
    for (int j = 0; j < count; j++) in[j] = base ^ (uint32_t)(first + (uint32_t)j);
    uint128_t *dst = out + done;
    // A failed EVP call leaves the output as it was: zero, as in PRF.
    if (!cipher.onAesni()) std::memset(dst, 0, (size_t)count * sizeof *dst);
    cipher.encrypt((const uint8_t *)in, (uint8_t *)dst, count);
    for (int j = 0; j < count; j++) {
      dst[j] ^= in[j];
      if (dst[j] >= kP) PRF(ctx, seed, layer, (int)(first + (uint32_t)j), &dst[j]);
    }
  }
}

}  // namespace dpf
