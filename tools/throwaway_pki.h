// Throw-away certificate authorities and certificates, made at run time for
// tests and the development deployment: P-256 keys, certificates valid from
// an hour ago for a day. Never for production use. They are made in memory,
// as PEM text (the development deployment keeps its private keys there);
// the tests write them into files, each new, mode 0600 (createPrivateFile).
#ifndef TOOLS_THROWAWAY_PKI_H
#define TOOLS_THROWAWAY_PKI_H

#include <string>

#include "posting/common/openssl_ptr.h"
#include "posting/server/tls_peer.h"

namespace posting::tools {

class ThrowAwayAuthority {
 public:
  // A self-signed authority with the given common name. Throws
  // std::runtime_error when OpenSSL fails.
  explicit ThrowAwayAuthority(const std::string &name);

  // The authority's certificate as PEM.
  std::string certificate() const;
  // Writes it into a new file.
  void writeCertificate(const std::string &path) const;

  // Issues a TLS server certificate whose subject alternative name is
  // subjectAltName ("IP:127.0.0.1", "DNS:localhost"), into identity's chain
  // and key (its trusted authorities are left as they are).
  void issueServer(const std::string &subjectAltName, server::TlsIdentity &identity) const;
  // The same, written into new files.
  void issueServer(const std::string &subjectAltName, const std::string &certPath,
                   const std::string &keyPath) const;

  // Issues a TLS client certificate with the given common name, into
  // identity's chain and key.
  void issueClient(const std::string &commonName, server::TlsIdentity &identity) const;
  // The same, written into new files.
  void issueClient(const std::string &commonName, const std::string &certPath, const std::string &keyPath) const;

 private:
  // Issues a certificate for extendedKeyUsage, with subjectAltName unless it
  // is empty.
  void issue(const std::string &commonName, const std::string &extendedKeyUsage, const std::string &subjectAltName,
             server::TlsIdentity &identity) const;

  common::PkeyPtr key_;
  common::X509Ptr certificate_;
};

}  // namespace posting::tools

#endif
