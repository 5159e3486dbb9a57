// RAII ownership of the OpenSSL objects that the client and the development
// leader use, and the text of OpenSSL's error queue.
#ifndef CLIENT_OPENSSL_PTR_H
#define CLIENT_OPENSSL_PTR_H

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace posting::common {

// Deleter that hands an object back to its OpenSSL free function.
template <typename T, void (*Free)(T *)>
struct OpenSslFree {
  void operator()(T *p) const { Free(p); }
};

// Owning pointers to OpenSSL objects.
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL, SSL_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;

// Empties this thread's OpenSSL error queue and returns its entries joined by
// "; ", or fallback when the queue was empty.
std::string takeOpenSslErrors(const std::string &fallback);

}  // namespace posting::common

#endif
