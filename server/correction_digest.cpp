/*
 * Hashes the tail of a write's key and then its correction in one SHA-256 pass through OpenSSL's
 * EVP interface, keeping no state between calls.
 */
#include "correction_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "posting/common/openssl_ptr.h"

namespace posting::server {

TableShare::Digest correctionDigest(const uint8_t *key, size_t keyLen, const uint8_t *correction) {
  // keyLen must not be smaller, or the subtraction below wraps to a huge length.
  const size_t shared = DPF_KEY_BYTES(0, 0);
  TableShare::Digest digest{};
  const common::MdCtxPtr sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(sha.get(), key + shared, keyLen - shared) != 1 ||
      EVP_DigestUpdate(sha.get(), correction, DPF_ROW_TAG_CORRECTION_BYTES) != 1 ||
      EVP_DigestFinal_ex(sha.get(), digest.data(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

}  // namespace posting::server
