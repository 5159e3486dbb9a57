// Throw-away certificate authorities and leader certificates, made at test
// time: P-256 keys, certificates valid from an hour ago for a day.
#ifndef TESTS_CLIENT_TEST_PKI_H
#define TESTS_CLIENT_TEST_PKI_H

#include <string>

#include "openssl_ptr.h"

using X509Ptr = std::unique_ptr<X509, client::OpenSslFree<X509, X509_free>>;

class TestAuthority {
 public:
  // A self-signed authority with the given common name. Throws
  // std::runtime_error when OpenSSL fails.
  explicit TestAuthority(const std::string &name);

  // Writes the authority's certificate as PEM.
  void writeCertificate(const std::string &path) const;

  // Issues a server certificate whose subject alternative name is
  // subjectAltName ("IP:127.0.0.1", "DNS:localhost") and writes it and its key
  // as PEM.
  void issueLeader(const std::string &subjectAltName, const std::string &certPath,
                   const std::string &keyPath) const;

 private:
  client::PkeyPtr key_;
  X509Ptr certificate_;
};

#endif
