// The DPF's data keystream: AES-128-CTR keyed with a leaf seed, counter block
// starting at zero and incremented big-endian per block.
#ifndef DPF_INTERNAL_KEYSTREAM_H
#define DPF_INTERNAL_KEYSTREAM_H

#include "dpf.h"
#include "internal/cipher.h"

namespace dpf {

// Keystreams of many seeds: on the AES instructions when aesniEnabled(),
// otherwise through one EVP ECB context on the counter blocks (see
// keystream.cpp), created on first use and re-keyed per seed. Not for use
// by two threads at once.
class KeystreamWriter {
 public:
  // initMessage is printed when keying the EVP context fails.
  explicit KeystreamWriter(const char *initMessage) : initMessage_(initMessage) {}

  // For i < num, out + i * len receives the first len bytes of the
  // keystream of seeds[i] (len >= 0). EVP failures print
  // "errors occured in creating context", initMessage or
  // "errors occured in encrypt" and count as failed steps
  // (failed_steps.h); the affected bytes are then left zero.
  void write(const uint128_t *seeds, int num, uint8_t *out, int len);

 private:
  const char *initMessage_;
  CipherCtxPtr ctx_;
  bool creationFailed_ = false;
};

// Writes the first len bytes of the keystream of seed to out (len >= 0),
// with the messages of KeystreamWriter.
void ctrKeystream(uint128_t seed, uint8_t *out, int len, const char *initMessage);

// Bytes evalDPF writes for dataSize data bytes: dataSize rounded up to a
// multiple of 16 (0 for dataSize <= 0).
inline int dataShareBytes(int dataSize) {
  return dataSize > 0 ? ((dataSize - 1) | 15) + 1 : 0;
}

}  // namespace dpf

#endif
