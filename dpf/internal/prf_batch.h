// PRF over a run of consecutive counts, many blocks per cipher call: the
// servers' per-row weights and pads.
#ifndef DPF_INTERNAL_PRF_BATCH_H
#define DPF_INTERNAL_PRF_BATCH_H

#include "dpf.h"

namespace dpf {

// out[i] receives exactly what PRF(ctx, seed, layer, firstCount + i, ...)
// writes, for 0 <= i < num; num <= 0 writes nothing. The counts must not run
// past INT_MAX (firstCount + num - 1 <= INT_MAX). Count -1, PRF's request for
// a raw block, is not a row count and does not occur in the servers' runs;
// it comes out as PRF gives it all the same. A try rejected for being P or
// more (probability 159/2^128) is redone by PRF itself, so its retry
// sequence is PRF's. Allocates nothing; uses ctx as PRF does (one caller at
// a time); a failed cipher call prints "errors occured in encrypt".
void prfBatch(EVP_CIPHER_CTX *ctx, uint128_t seed, int layer, int firstCount, int num,
              uint128_t *out);

}  // namespace dpf

#endif
