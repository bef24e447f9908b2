#pragma once
// The simulated cloud's certificates, made with OpenSSL directly: test CAs
// made at start, the HTTPS server's certificate, and certificates issued
// from certificate requests.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "cloudsim/base.hpp"

namespace nw::cloudsim {

using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;
using CSR = std::shared_ptr<X509_REQ>;

enum class KeyType { RSA, EC };  // RSA 2048 bits, EC P-256
Expected<KeyType> KeyTypeFromText(std::string_view text);  // "RSA" or "EC"
std::string_view KeyTypeText(KeyType t);

Expected<Key> NewKey(KeyType t);

struct CA {
  Key key;
  Cert cert;
  std::string certPEM;
};
// A self-signed CA certificate, valid from a day ago for ten years.
Expected<CA> NewCA(const std::string& commonName, KeyType t, const std::string& organization = "");
// A CA kept by an earlier run: its private key (PKCS #8 PEM) and its
// certificate (PEM), which must belong together.
Expected<CA> LoadCA(std::string_view keyPEM, std::string_view certPEM);

struct IssueOptions {
  bool isCA = false;
  bool serverAuth = false;
  bool clientAuth = false;
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};
  int days = 365;
};
// A certificate for `key` named `subject` ("CN=x" form built by the
// caller), issued by the CA.
Expected<Cert> Issue(const CA& ca, EVP_PKEY* key, X509_NAME* subject, const IssueOptions& o);
// A certificate request in PEM whose own signature holds.
Expected<CSR> ParseCSR(std::string_view pem);
// A certificate with the request's subject and key, issued by the CA.
Expected<Cert> IssueFromCSR(const CA& ca, X509_REQ* req, const IssueOptions& o);

std::string CertPEM(X509* c);
std::string PrivateKeyPEM(EVP_PKEY* k);  // PKCS #8
std::string PublicKeyPEM(EVP_PKEY* k);   // SubjectPublicKeyInfo
// "CN=x,O=y" (RFC 2253 order and escapes).
std::string NameText(X509_NAME* n);

}  // namespace nw::cloudsim
