// Key generation from given root seeds, for known-answer tests: genDPF draws
// its two root seeds from getRandomBlock and then calls this.
#ifndef DPF_INTERNAL_DPF_INTERNAL_H
#define DPF_INTERNAL_DPF_INTERNAL_H

#include "dpf.h"

namespace dpf {

// domainSize must be 0..128 and dataSize >= 0 (genDPF checks both).
void genDPFFromSeeds(EVP_CIPHER_CTX *ctx, int domainSize, uint128_t index, int dataSize,
                     const uint8_t *data, uint128_t root0, uint128_t root1, uint8_t **k0,
                     uint8_t **k1);

}  // namespace dpf

#endif
