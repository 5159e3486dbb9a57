// The PRF of one seed over runs of consecutive counts: the servers' per-row
// weights and pads, made in registers on the AES instructions.
#ifndef DPF_INTERNAL_ROW_PRF_H
#define DPF_INTERNAL_ROW_PRF_H

#include "dpf.h"
#include "internal/prg_cipher.h"

namespace dpf {

// Rows per run in the audits' loops: long enough to spread a kernel call's
// set-up (some 20 ns), short enough for the stack (16 KiB of values).
constexpr int kRowRun = 1024;

// Every value is exactly what PRF(ctx, seed, layer, count, ...) writes, for
// counts firstCount .. firstCount + num - 1 (formed in 32 bits, as PRF's
// w0 ^= count is; they must not run past INT_MAX). On the AES instructions
// the inputs never go through memory: a count's block is the seed with the
// layer and count XORed in, and AES(in) ^ in is one last round key away. A
// try rejected for being P or more (probability 159/2^128) is redone by PRF
// itself. On EVP the values come from prfBatch. Allocates nothing; uses ctx
// as PRF does, so one RowPrf per thread and context.
class RowPrf {
 public:
  // ctx must outlive this object; the constructor makes one EVP call.
  RowPrf(EVP_CIPHER_CTX *ctx, uint128_t seed);

  // out[i] = PRF(layer, firstCount + i) for 0 <= i < num.
  void values(int layer, int firstCount, int num, uint128_t *out) const;

  // out[i] = rows[i] ^ PRF(layer, firstCount + i) for 0 <= i < num; out may
  // be rows.
  void mask(int layer, int firstCount, int num, const uint128_t *rows, uint128_t *out) const;

 private:
  template <bool kMask>
  void run(int layer, int firstCount, int num, const uint128_t *rows, uint128_t *out) const;

  EVP_CIPHER_CTX *ctx_;
  PrgCipher cipher_;
  uint128_t seed_;
};

// Replaces every first-try value of P or more in a run by PRF's own result
// for its count: out[i] (or, when rows is not null, the pad out[i] ^ rows[i])
// holds the first try of count firstCount + i. RowPrf calls it when its
// kernel saw a candidate; it is public for tests, which cannot meet one.
void redoRejectedTries(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int firstCount, int num,
                       const uint128_t *rows, uint128_t *out);

}  // namespace dpf

#endif
