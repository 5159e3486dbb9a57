#include "write_checks.h"

#include <openssl/crypto.h>

namespace devserver {

const char *writeCheckFailure(const TableShare::Audit &a, const TableShare::Audit &b) {
  if (serverVerifyProof(a.answer.data(), b.answer.data()) != 1) return "the sketch proof fails";
  if (CRYPTO_memcmp(a.correctionDigest.data(), b.correctionDigest.data(), a.correctionDigest.size()) != 0)
    return "the keys' correction words differ";
  if (serverRowTagVerify(a.tagDigest.data(), b.tagDigest.data()) != 1) return "the row tags differ";
  return nullptr;
}

}  // namespace devserver
