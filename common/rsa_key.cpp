/*
 * Generates RSA keys, converts them between OpenSSL's form and records::RsaPublicKey, and carries
 * a shared secret with a topic digest under RSA-OAEP. wrapSecret rebuilds the recipient's key with
 * rsaKeyFrom and encrypts secret and digest as one block; unwrapSecret splits them in the same
 * order. Both take their context from oaepContext, so padding and hashes agree. OpenSSL failures
 * throw ClientError, except in unwrapSecret, which returns false and clears the error queue.
 */
#include "rsa_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include "client_error.h"

namespace posting::common {

namespace {

[[noreturn]] void failKeyGeneration() {
  throw ClientError("cannot generate the RSA key pair: " + takeOpenSslErrors("unknown error"));
}

BignumPtr bignumParam(const EVP_PKEY *key, const char *name) {
  // Null makes OpenSSL allocate the number, which the returned BignumPtr then owns.
  BIGNUM *value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
    throw ClientError("not an RSA key: " + takeOpenSslErrors("no " + std::string(name)));
  return BignumPtr(value);
}

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslFree<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, OpenSslFree<OSSL_PARAM, OSSL_PARAM_free>>;

// A context for RSA-OAEP with SHA-256 and MGF1-SHA-256, set up by init
// (encrypt or decrypt); null when OpenSSL refuses.
PkeyCtxPtr oaepContext(EVP_PKEY *key, int (*init)(EVP_PKEY_CTX *)) {
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The order counts: init fixes the operation before any setting is accepted, and OAEP padding
  // must be in force before its digests can be set.
  if (!context || init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1)
    return nullptr;
  return context;
}

}  // namespace

PkeyPtr generateRsaKeyPair(int bits) {
  PkeyCtxPtr keyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // Stays owned here, since the set1 call below gives the context its own copy.
  BignumPtr exponent(BN_new());
  if (!keyCtx || !exponent || BN_set_word(exponent.get(), kRsaPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(keyCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(keyCtx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(keyCtx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyCtx.get(), exponent.get()) != 1)
    failKeyGeneration();
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_generate(keyCtx.get(), &key) != 1) failKeyGeneration();
  return PkeyPtr(key);
}

records::RsaPublicKey publicKeyOf(const EVP_PKEY *key) {
  BignumPtr modulus = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
  BignumPtr exponent = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
  records::RsaPublicKey result;
  // BN_num_bytes leaves out leading zeros, so the modulus has its shortest form: 256 bytes for a
  // 2048-bit key.
  result.modulus.resize(BN_num_bytes(modulus.get()));
  BN_bn2bin(modulus.get(), result.modulus.data());
  result.exponent = static_cast<int64_t>(BN_get_word(exponent.get()));
  return result;
}

PkeyPtr rsaKeyFrom(const records::RsaPublicKey &key) {
  BignumPtr modulus(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  BignumPtr exponent(BN_new());
  ParamBldPtr builder(OSSL_PARAM_BLD_new());
  ParamsPtr params;
  // The exponent must be positive before the cast, which would turn a negative one into a huge
  // unsigned number. Any failure here leaves params null, and the throw below reports it.
  if (modulus && exponent && builder && key.exponent > 0 &&
      BN_set_word(exponent.get(), static_cast<unsigned long>(key.exponent)) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) == 1)
    params.reset(OSSL_PARAM_BLD_to_param(builder.get()));
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    throw ClientError("not a usable RSA public key: " + takeOpenSslErrors("unknown error"));
  return PkeyPtr(made);
}

Bytes wrapSecret(const records::RsaPublicKey &key, const SharedSecret &secret,
                 const TopicDigest &topics) {
  const PkeyPtr publicKey = rsaKeyFrom(key);
  const PkeyCtxPtr context = oaepContext(publicKey.get(), EVP_PKEY_encrypt_init);
  // 32 + 32 = 64 bytes. A 2048-bit key with SHA-256 OAEP takes up to 256 - 2 * 32 - 2 = 190, so
  // they fit in one block.
  uint8_t plain[sizeof secret + sizeof topics];
  std::copy(secret.begin(), secret.end(), plain);
  std::copy(topics.begin(), topics.end(), plain + secret.size());
  size_t wrappedLen = 0;
  Bytes wrapped;
  // A null output only asks for the size, which is an upper bound; the final resize cuts wrapped
  // to what was written.
  const bool sized = context && EVP_PKEY_encrypt(context.get(), nullptr, &wrappedLen, plain, sizeof plain) == 1;
  if (sized) wrapped.resize(wrappedLen);
  const bool ok = sized && EVP_PKEY_encrypt(context.get(), wrapped.data(), &wrappedLen, plain, sizeof plain) == 1;
  // Wiped before the throw, so the copy of the secret is gone on success and failure alike.
  OPENSSL_cleanse(plain, sizeof plain);
  if (!ok) throw ClientError("cannot wrap a shared secret: " + takeOpenSslErrors("RSA-OAEP failed"));
  wrapped.resize(wrappedLen);
  return wrapped;
}

bool unwrapSecret(EVP_PKEY *key, const uint8_t *wrapped, size_t n, SharedSecret &secret,
                  TopicDigest &topics) {
  const PkeyCtxPtr context = oaepContext(key, EVP_PKEY_decrypt_init);
  size_t plainLen = 0;
  if (!context || EVP_PKEY_decrypt(context.get(), nullptr, &plainLen, wrapped, n) != 1) {
    ERR_clear_error();
    return false;
  }
  std::vector<uint8_t> plain(plainLen);
  // This call replaces the bound in plainLen with the true length. Anything but 64 bytes fails,
  // and secret and topics then stay untouched.
  const bool ok = EVP_PKEY_decrypt(context.get(), plain.data(), &plainLen, wrapped, n) == 1 &&
                  plainLen == secret.size() + topics.size();
  ERR_clear_error();
  if (ok) {
    std::copy_n(plain.begin(), secret.size(), secret.begin());
    std::copy_n(plain.begin() + static_cast<long>(secret.size()), topics.size(), topics.begin());
  }
  // plain still has the size of the first bound, so the whole buffer is wiped, also after a
  // failure.
  OPENSSL_cleanse(plain.data(), plain.size());
  return ok;
}

}  // namespace posting::common
