// AES-128-ECB under a key given as bytes (not the PRG key): on the AES
// instructions when aesniEnabled(), through an EVP context otherwise.
#ifndef DPF_INTERNAL_KEYED_AES_H
#define DPF_INTERNAL_KEYED_AES_H

#include "dpf.h"
#include "internal/aesni.h"
#include "internal/cipher.h"

namespace dpf {

class KeyedAes {
 public:
  // On EVP a context that cannot be made or keyed prints
  // "errors occured in creating context" or "errors occured in init" and
  // counts a failed step (failed_steps.h), and encrypt then leaves its
  // output as it was. The round keys are wiped when the object goes.
  explicit KeyedAes(const uint8_t key[16]);
  ~KeyedAes();
  KeyedAes(const KeyedAes &) = delete;
  KeyedAes &operator=(const KeyedAes &) = delete;

  // AES-128-ECB of numBlocks blocks (in == out is fine). On EVP a failed
  // call prints "errors occured in encrypt".
  void encrypt(const uint8_t *in, uint8_t *out, int numBlocks) const;

  // The key's schedule on the AES instructions, for kernels of other files; null on EVP.
  const AesRoundKeys *roundKeys() const { return onAesni_ ? &keys_ : nullptr; }

 private:
  bool onAesni_;
  AesRoundKeys keys_;
  CipherCtxPtr evp_;
};

}  // namespace dpf

#endif
