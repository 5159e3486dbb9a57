// Shared pieces of the benchmark files: the PRG context and key pairs.
#ifndef DPF_BENCH_BENCH_SUPPORT_H
#define DPF_BENCH_BENCH_SUPPORT_H

#include <cstdlib>
#include <vector>

#include "dpf.h"
#include "internal/cipher.h"

namespace bench {

// One PRG context per benchmark thread, as the library requires.
inline EVP_CIPHER_CTX *prgContext() {
  thread_local dpf::CipherCtxPtr prg(dpf::newPrgContext());
  return prg.get();
}

// A 128-level key pair with dataSize data bytes written at index.
struct KeyPair {
  uint8_t *k0 = nullptr, *k1 = nullptr;
  KeyPair(int dataSize, uint128_t index) {
    std::vector<uint8_t> data((size_t)dataSize, 0x5c);
    genDPF(prgContext(), DPF_MAX_LEVELS, index, dataSize, data.data(), &k0, &k1);
  }
  ~KeyPair() {
    std::free(k0);
    std::free(k1);
  }
  KeyPair(const KeyPair &) = delete;
  KeyPair &operator=(const KeyPair &) = delete;
};

}  // namespace bench

#endif
