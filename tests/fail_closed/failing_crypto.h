// What the failing_crypto library makes fail, named by the environment
// variable kFailingCryptoVariable of the process it is loaded into (linked
// or preloaded); unset or empty, nothing fails and every call passes through
// to OpenSSL.
#ifndef TESTS_FAIL_CLOSED_FAILING_CRYPTO_H
#define TESTS_FAIL_CLOSED_FAILING_CRYPTO_H

constexpr const char *kFailingCryptoVariable = "FAILING_CRYPTO";
// Every RAND_bytes call fails.
constexpr const char *kFailRandom = "random";
// RAND_bytes fails for 16 bytes, as the random-block source draws its first
// key, and works for every other length (a row, a shared secret).
constexpr const char *kFailRandomKey = "random-key";
// Every EVP_EncryptUpdate call fails.
constexpr const char *kFailEncrypt = "encrypt";

#endif
