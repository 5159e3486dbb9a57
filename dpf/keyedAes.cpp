/*
 * Encrypts blocks with AES-128 under one key: the constructor chooses AES-NI or OpenSSL ECB once
 * and prepares only that form of the key, and encrypt follows the stored choice.
 */
#include "internal/keyed_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

#include "internal/failed_steps.h"

namespace dpf {

KeyedAes::KeyedAes(const uint8_t key[16]) : onAesni_(aesniEnabled()), keys_{} {
  if (onAesni_) {
    aesniExpandKey(key, &keys_);
    return;
  }
  evp_.reset(EVP_CIPHER_CTX_new());
  if (!evp_) {
    std::puts("errors occured in creating context");
    noteFailedStep();
    return;
  }
  if (EVP_EncryptInit_ex(evp_.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) {
    std::puts("errors occured in init");
    noteFailedStep();
    // Dropped so that evp_ is non-null only when it holds the key.
    evp_.reset();
    return;
  }
  EVP_CIPHER_CTX_set_padding(evp_.get(), 0);
}

// A plain memset here could be optimised away as a dead store.
KeyedAes::~KeyedAes() { OPENSSL_cleanse(&keys_, sizeof keys_); }

void KeyedAes::encrypt(const uint8_t *in, uint8_t *out, int numBlocks) const {
  if (numBlocks <= 0) return;
  if (onAesni_)
    aesniEncryptBlocks(keys_, in, out, numBlocks);
  else
    encryptBlocks(evp_.get(), in, out, numBlocks);
}

}  // namespace dpf
