// OpenSSL's RAND_bytes and EVP_EncryptUpdate, made to fail as
// failing_crypto.h describes. Loaded ahead of libcrypto, this library's
// definitions are the ones every caller in the process reaches; the real
// functions are found behind them.
#include "failing_crypto.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char *what) {
  const char *setting = std::getenv(kFailingCryptoVariable);
  return setting && std::strcmp(setting, what) == 0;
}

template <class Function>
Function real(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int RAND_bytes(unsigned char *buf, int num) {
  static const auto next = real<int (*)(unsigned char *, int)>("RAND_bytes");
  if (failing(kFailRandom) || (num == 16 && failing(kFailRandomKey))) return 0;
  return next(buf, num);
}

extern "C" int EVP_EncryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in,
                                 int inl) {
  static const auto next = real<int (*)(EVP_CIPHER_CTX *, unsigned char *, int *, const unsigned char *, int)>(
      "EVP_EncryptUpdate");
  if (failing(kFailEncrypt)) return 0;
  return next(ctx, out, outl, in, inl);
}
