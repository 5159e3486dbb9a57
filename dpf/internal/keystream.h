// The DPF's data keystream: AES-128-CTR keyed with a leaf seed, counter block
// starting at zero and incremented big-endian per block.
#ifndef DPF_INTERNAL_KEYSTREAM_H
#define DPF_INTERNAL_KEYSTREAM_H

#include "dpf.h"

namespace dpf {

// Writes the first len bytes of the keystream of seed to out (len >= 0).
// Failures print "errors occured in creating context", initMessage or
// "errors occured in encrypt"; out is then left zero.
void ctrKeystream(uint128_t seed, uint8_t *out, int len, const char *initMessage);

// Bytes evalDPF writes for dataSize data bytes: dataSize rounded up to a
// multiple of 16 (0 for dataSize <= 0).
inline int dataShareBytes(int dataSize) {
  return dataSize > 0 ? ((dataSize - 1) | 15) + 1 : 0;
}

}  // namespace dpf

#endif
