// Throw-away certificate authorities and certificates, made at run time for
// tests and the development deployment: P-256 keys, certificates valid from
// an hour ago for a day. Never for production use. Every file is written
// new, mode 0600 (createPrivateFile).
#ifndef TOOLS_THROWAWAY_PKI_H
#define TOOLS_THROWAWAY_PKI_H

#include <string>

#include "openssl_ptr.h"

using X509Ptr = std::unique_ptr<X509, client::OpenSslFree<X509, X509_free>>;

class ThrowAwayAuthority {
 public:
  // A self-signed authority with the given common name. Throws
  // std::runtime_error when OpenSSL fails.
  explicit ThrowAwayAuthority(const std::string &name);

  // Writes the authority's certificate as PEM.
  void writeCertificate(const std::string &path) const;

  // Issues a TLS server certificate whose subject alternative name is
  // subjectAltName ("IP:127.0.0.1", "DNS:localhost") and writes it and its key
  // as PEM.
  void issueServer(const std::string &subjectAltName, const std::string &certPath,
                   const std::string &keyPath) const;

  // Issues a TLS client certificate with the given common name and writes it
  // and its key as PEM.
  void issueClient(const std::string &commonName, const std::string &certPath, const std::string &keyPath) const;

 private:
  // Issues a certificate for extendedKeyUsage, with subjectAltName unless it
  // is empty.
  void issue(const std::string &commonName, const std::string &extendedKeyUsage, const std::string &subjectAltName,
             const std::string &certPath, const std::string &keyPath) const;

  client::PkeyPtr key_;
  X509Ptr certificate_;
};

#endif
