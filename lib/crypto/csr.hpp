#pragma once
// PKCS #10 certificate requests.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "crypto/x509.hpp"
#include "util/error.hpp"

namespace nw::crypto {

struct CertificateRequestTemplate {
  // Encoded as given: attribute order is kept, one attribute per RDN.
  Name Subject;
  crypto::Hash SignatureHash = crypto::Hash::SHA256;
};

class CertificateRequest {
 public:
  CertificateRequest() = default;
  explicit operator bool() const { return r_ != nullptr; }

  Name Subject() const;
  Result<crypto::PublicKey> PublicKey() const;
  // The request is signed by the key it carries.
  Result<void> CheckSignature() const;
  std::string DER() const;
  std::string PEM() const;  // "CERTIFICATE REQUEST"

  X509_REQ* Native() const { return r_.get(); }
  static CertificateRequest FromNative(std::shared_ptr<X509_REQ> r);

 private:
  std::shared_ptr<X509_REQ> r_;
};

// A request without extensions and attributes, signed by `key` (PKCS #1
// v1.5 for RSA, ECDSA for EC, Ed25519 as it is).
Result<CertificateRequest> CreateCertificateRequest(const CertificateRequestTemplate& t, const PrivateKey& key);

Result<CertificateRequest> ParseCertificateRequest(std::string_view der);
// The first PEM block, which must be a "CERTIFICATE REQUEST".
Result<CertificateRequest> ParseCertificateRequestPEM(std::string_view pem);

}  // namespace nw::crypto
