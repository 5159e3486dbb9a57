// RSA key pairs for the handshake: generation and the public part in the form
// that travels as a key stream.
#ifndef CLIENT_RSA_KEY_H
#define CLIENT_RSA_KEY_H

#include "keystream.h"
#include "openssl_ptr.h"

namespace client {

constexpr int kRsaModulusBits = 2048;
constexpr unsigned long kRsaPublicExponent = 65537;

// A fresh RSA key pair of kRsaModulusBits bits from two primes, public
// exponent kRsaPublicExponent, drawn from OpenSSL's secure random source.
// Throws ClientError with OpenSSL's reason when generation fails.
PkeyPtr generateRsaKeyPair();

// The modulus (big-endian, no leading zero byte) and public exponent of an RSA
// key. Throws ClientError when key is not an RSA key.
wire::RsaPublicKey publicKeyOf(const EVP_PKEY *key);

}  // namespace client

#endif
