// RSA key pairs for the handshake: generation and the public part in the form
// that travels as a key stream; wrapping a shared secret for a follower.
#ifndef CLIENT_RSA_KEY_H
#define CLIENT_RSA_KEY_H

#include <cstddef>
#include <cstdint>

#include "openssl_ptr.h"
#include "posting/records/keystream.h"
#include "protocol.h"

namespace posting::common {

constexpr int kRsaModulusBits = 2048;
constexpr unsigned long kRsaPublicExponent = 65537;

// A fresh RSA key pair of bits bits (tests ask for others than
// kRsaModulusBits) from two primes, public exponent kRsaPublicExponent,
// drawn from OpenSSL's secure random source. Throws ClientError with
// OpenSSL's reason when generation fails.
PkeyPtr generateRsaKeyPair(int bits = kRsaModulusBits);

// The modulus (big-endian, no leading zero byte) and public exponent of an RSA
// key. Throws ClientError when key is not an RSA key.
records::RsaPublicKey publicKeyOf(const EVP_PKEY *key);

// The RSA key with the given modulus and public exponent. Throws ClientError
// when OpenSSL does not take them as an RSA public key.
PkeyPtr rsaKeyFrom(const records::RsaPublicKey &key);

// secret followed by the digest of the topic list the client received,
// encrypted with RSA-OAEP (SHA-256, MGF1 with SHA-256, no label) under key:
// as many bytes as the modulus. Throws ClientError when key is no usable RSA
// public key or the encryption fails.
Bytes wrapSecret(const records::RsaPublicKey &key, const SharedSecret &secret,
                 const TopicDigest &topics);

// Decrypts what wrapSecret made under key's public part into secret and
// topics. False when the n bytes at wrapped are no such encryption of
// exactly 64 bytes.
bool unwrapSecret(EVP_PKEY *key, const uint8_t *wrapped, size_t n, SharedSecret &secret,
                  TopicDigest &topics);

}  // namespace posting::common

#endif
