// The block cipher of a PRG context as the hot kernels use it: many blocks
// per call, on the AES instructions when that gives the same bytes, through
// EVP and the context otherwise.
#ifndef DPF_INTERNAL_PRG_CIPHER_H
#define DPF_INTERNAL_PRG_CIPHER_H

#include "dpf.h"
#include "internal/aesni.h"

namespace dpf {

class PrgCipher {
 public:
  // Runs on the AES instructions when aesniEnabled() and ctx encrypts a
  // check block exactly as AES-128 under the system PRG key does (so a
  // context under any other key, or a missing one, stays on EVP). The check
  // costs one EVP call. ctx must outlive this object.
  explicit PrgCipher(EVP_CIPHER_CTX *ctx);

  bool onAesni() const { return keys_ != nullptr; }
  // The PRG key's schedule when onAesni(), for kernels of other files; null on EVP.
  const AesRoundKeys *roundKeys() const { return keys_; }

  // AES-128-ECB of numBlocks blocks. On EVP a failed call prints
  // "errors occured in encrypt" and leaves out as it was.
  void encrypt(const uint8_t *in, uint8_t *out, int numBlocks) const;

  // One level of the DPF tree for num parents into 2 * num children, as
  // aesniExpandNodes describes. On EVP a failed call prints
  // "errors occured in encrypt" and the children are built from zero
  // cipher output, as dpfPRG does.
  void expandNodes(const uint128_t *parents, int num, uint128_t cwLeft, uint128_t cwRight,
                   uint128_t *children) const;

  // The tree's last level fused with what range evaluation keeps of it, as
  // VectorKernels::expandLeaves describes, for the leading parents it can
  // take; returns how many (0 unless on a vector tier).
  int expandLeaves(const uint128_t *parents, int num, uint128_t cwLeft, uint128_t cwRight,
                   const LeafOutputs &out) const {
    const VectorKernels *wide = keys_ ? vectorKernels() : nullptr;
    return wide ? wide->expandLeaves(*keys_, parents, num, cwLeft, cwRight, out) : 0;
  }

  // The walk of one point down n levels, as aesniWalkPath describes; on
  // EVP one expandNodes call per level. Free of branches and memory
  // indices on the bits of x.
  uint128_t walkPath(uint128_t root, const uint128_t *cwLeft, const uint128_t *cwRight,
                     uint128_t x, int n, uint128_t *parent) const;

  // genDPF's walk of both parties towards index, as aesniGenPath describes;
  // on EVP one cipher call of two blocks per party and level, as dpfPRG
  // makes it. Free of branches and memory indices on the bits of index.
  void genPath(uint128_t nodes[2], uint128_t index, int n, uint128_t *sCW, int (*tCW)[2]) const;

 private:
  EVP_CIPHER_CTX *ctx_;
  const AesRoundKeys *keys_ = nullptr;
};

}  // namespace dpf

#endif
