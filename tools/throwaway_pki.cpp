/*
 * Builds a small certificate hierarchy in memory with OpenSSL: a self-signed authority, and leaf
 * certificates signed by it for TLS servers or clients. The issuing overloads all end in issue(),
 * which returns PEM text in a TlsIdentity; the overloads taking paths fill a local identity and
 * write it out. In both kinds of certificate the names and extensions are set before X509_sign,
 * because the signature covers them.
 */
#include "throwaway_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "key_folder.h"

namespace posting::tools {

namespace {

// Call it straight after the OpenSSL step it checks, since the message includes the pending
// OpenSSL errors. It throws, so anything not held by a smart pointer must be released first.
void require(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + common::takeOpenSslErrors("failed"));
}

common::PkeyPtr newKey() {
  common::PkeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// For a self-signed certificate, pass the same object as certificate and issuer. "hash" is
// computed from the certificate's public key and "keyid" is taken from the issuer's subject key
// identifier, so both must already be set.
void addExtension(X509 *certificate, X509 *issuer, int nid, const std::string &value) {
  X509V3_CTX context;
  // The context starts uninitialised; this clears its configuration database, so values cannot
  // refer to configuration sections.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "certificate extension");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so ours is freed here, before the check that may throw.
  X509_EXTENSION_free(extension);
  require(added == 1, "adding an extension");
}

// A certificate for key with the given common name, not yet signed.
common::X509Ptr newCertificate(EVP_PKEY *key, const std::string &commonName, long serial) {
  common::X509Ptr certificate(X509_new());
  require(certificate != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
  // Starting an hour back lets a peer whose clock is slightly behind accept the certificate; the
  // whole span is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME *name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName.c_str()),
                             -1, -1, 0);
  require(X509_set_pubkey(certificate.get(), key) == 1, "public key");
  return certificate;
}

// PEM text written by write into a memory buffer (secure memory: it may be
// a private key).
std::string pemOf(const std::function<int(BIO *)> &write) {
  const common::BioPtr bio(BIO_new(BIO_s_secmem()));
  require(bio && write(bio.get()) == 1, "writing PEM");
  char *data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  return std::string(data, static_cast<size_t>(length));
}

void writeIdentity(const server::TlsIdentity &identity, const std::string &certPath, const std::string &keyPath) {
  writePrivateFile(certPath, identity.chain);
  writePrivateFile(keyPath, identity.key);
}

}  // namespace

ThrowAwayAuthority::ThrowAwayAuthority(const std::string &name) : key_(newKey()) {
  certificate_ = newCertificate(key_.get(), name, 1);
  // Issuer equal to subject, together with signing by its own key, makes this a self-signed root.
  X509_set_issuer_name(certificate_.get(), X509_get_subject_name(certificate_.get()));
  addExtension(certificate_.get(), certificate_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate_.get(), certificate_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(certificate_.get(), certificate_.get(), NID_subject_key_identifier, "hash");
  require(X509_sign(certificate_.get(), key_.get(), EVP_sha256()) > 0, "signing");
}

std::string ThrowAwayAuthority::certificate() const {
  return pemOf([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate_.get()); });
}

void ThrowAwayAuthority::writeCertificate(const std::string &path) const { writePrivateFile(path, certificate()); }

void ThrowAwayAuthority::issueServer(const std::string &subjectAltName, server::TlsIdentity &identity) const {
  issue("throw-away server", "serverAuth", subjectAltName, identity);
}

void ThrowAwayAuthority::issueServer(const std::string &subjectAltName, const std::string &certPath,
                                     const std::string &keyPath) const {
  server::TlsIdentity identity;
  issueServer(subjectAltName, identity);
  writeIdentity(identity, certPath, keyPath);
}

void ThrowAwayAuthority::issueClient(const std::string &commonName, server::TlsIdentity &identity) const {
  // The empty alternative name makes issue() leave that extension out.
  issue(commonName, "clientAuth", "", identity);
}

void ThrowAwayAuthority::issueClient(const std::string &commonName, const std::string &certPath,
                                     const std::string &keyPath) const {
  server::TlsIdentity identity;
  issueClient(commonName, identity);
  writeIdentity(identity, certPath, keyPath);
}

void ThrowAwayAuthority::issue(const std::string &commonName, const std::string &extendedKeyUsage,
                               const std::string &subjectAltName, server::TlsIdentity &identity) const {
  // Shared by all authorities in the process; the first leaf gets 101, clear of the authority's
  // own serial 1.
  static long serial = 100;
  const common::PkeyPtr key = newKey();
  common::X509Ptr certificate = newCertificate(key.get(), commonName, ++serial);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate_.get()));
  addExtension(certificate.get(), certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(certificate.get(), certificate_.get(), NID_ext_key_usage, extendedKeyUsage);
  if (!subjectAltName.empty())
    addExtension(certificate.get(), certificate_.get(), NID_subject_alt_name, subjectAltName);
  addExtension(certificate.get(), certificate_.get(), NID_authority_key_identifier, "keyid");
  // X509_sign returns the signature's size, hence the test for more than zero. The identity is
  // untouched until this succeeds.
  require(X509_sign(certificate.get(), key_.get(), EVP_sha256()) > 0, "signing");
  identity.source = commonName;
  identity.chain = pemOf([&](BIO *bio) { return PEM_write_bio_X509(bio, certificate.get()); });
  identity.key = pemOf([&](BIO *bio) {
    // With no cipher or passphrase given, the key is written as unencrypted PEM.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace posting::tools
