// RAII ownership of OpenSSL objects, and the PRG context set-up shared by the
// bridge and the self-test.
#ifndef DPF_INTERNAL_CIPHER_H
#define DPF_INTERNAL_CIPHER_H

#include <openssl/evp.h>

#include <memory>

#include "dpf.h"

namespace dpf {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Reads a DPF_PRG_KEY setting, exactly 32 hex digits in either case, into
// key; false, with key unspecified, for any other text.
bool parsePrgKeySetting(const char *text, unsigned char key[16]);

// The 16 bytes of the system's PRG key setting (see prgKey.cpp); null when
// DPF_PRG_KEY is malformed.
const unsigned char *prgKey();

// dpfNewPrgContext: a new AES-128-ECB encryption context under the PRG key,
// padding disabled, or null (after a line naming the cause).
EVP_CIPHER_CTX *newPrgContext();

// Encrypts numBlocks 16-byte blocks in one cipher call; on failure prints
// "errors occured in encrypt", counts a failed step (failed_steps.h) and
// returns false.
bool encryptBlocks(EVP_CIPHER_CTX *c, const uint8_t *in, uint8_t *out, int numBlocks);

}  // namespace dpf

#endif
