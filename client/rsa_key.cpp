/*
 * Creates RSA keys through OpenSSL and copies the public half of a key into the plain form that
 * the handshake sends. Failures in generation and in reading a parameter become a ClientError that
 * carries OpenSSL's queued reason.
 */
#include "rsa_key.h"

#include <openssl/core_names.h>

#include "client_error.h"

namespace client {

namespace {

[[noreturn]] void failKeyGeneration() {
  throw ClientError("cannot generate the RSA key pair: " + takeOpenSslErrors("unknown error"));
}

BignumPtr bignumParam(const EVP_PKEY *key, const char *name) {
  // Starting from null makes EVP_PKEY_get_bn_param allocate the number, so it belongs to the
  // caller and BignumPtr must take it over.
  BIGNUM *value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
    throw ClientError("not an RSA key: " + takeOpenSslErrors("no " + std::string(name)));
  return BignumPtr(value);
}

}  // namespace

PkeyPtr generateRsaKeyPair() {
  PkeyCtxPtr keyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr exponent(BN_new());
  if (!keyCtx || !exponent || BN_set_word(exponent.get(), kRsaPublicExponent) != 1 ||
      EVP_PKEY_keygen_init(keyCtx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(keyCtx.get(), kRsaModulusBits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(keyCtx.get(), 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyCtx.get(), exponent.get()) != 1)
    failKeyGeneration();
  EVP_PKEY *key = nullptr;
  if (EVP_PKEY_generate(keyCtx.get(), &key) != 1) failKeyGeneration();
  return PkeyPtr(key);
}

wire::RsaPublicKey publicKeyOf(const EVP_PKEY *key) {
  BignumPtr modulus = bignumParam(key, OSSL_PKEY_PARAM_RSA_N);
  BignumPtr exponent = bignumParam(key, OSSL_PKEY_PARAM_RSA_E);
  wire::RsaPublicKey result;
  // BN_num_bytes gives the shortest length that holds the number, so BN_bn2bin fills the vector
  // exactly: 256 bytes for 2048 bits.
  result.modulus.resize(BN_num_bytes(modulus.get()));
  BN_bn2bin(modulus.get(), result.modulus.data());
  result.exponent = static_cast<int64_t>(BN_get_word(exponent.get()));
  return result;
}

}  // namespace client
