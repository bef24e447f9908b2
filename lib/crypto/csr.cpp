/*
 * Builds, signs, parses and checks certificate requests on top of OpenSSL's X509_REQ. Creation and
 * parsing both end in FromNative, which wraps the shared native object; the accessors read from
 * that object and encode it on demand. The PEM functions only add or remove the text armour around
 * the DER ones.
 */
#include "crypto/csr.hpp"

#include "crypto/internal.hpp"
#include "crypto/ossl.hpp"
#include "crypto/pem.hpp"
#include "crypto/signature.hpp"
#include "util/format.hpp"

namespace nw::crypto {

CertificateRequest CertificateRequest::FromNative(std::shared_ptr<X509_REQ> r) {
  CertificateRequest c;
  c.r_ = std::move(r);
  return c;
}

Name CertificateRequest::Subject() const { return r_ ? internal::FromNative(X509_REQ_get_subject_name(r_.get())) : Name{}; }

Result<PublicKey> CertificateRequest::PublicKey() const {
  if (!r_) return Err("no certificate request");
  ossl::PKeyPtr k(X509_REQ_get_pubkey(r_.get()));
  if (!k) return Unexpected(ossl::Failure("certificate request public key"));
  return PublicKey::FromNative(ossl::Share(std::move(k)));
}

Result<void> CertificateRequest::CheckSignature() const {
  if (!r_) return Err("no certificate request");
  ossl::PKeyPtr k(X509_REQ_get_pubkey(r_.get()));
  // A key that cannot be read counts as a failed verification. Errors are drained on both
  // outcomes, because OpenSSL queues them per thread and a later call could pick them up.
  int ok = k ? X509_REQ_verify(r_.get(), k.get()) : -1;
  ossl::DrainErrors();
  if (ok != 1) return Err("certificate request: %w", ErrVerification);
  return {};
}

std::string CertificateRequest::DER() const {
  if (!r_) return {};
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, so it has to be freed
  // after the copy.
  int n = i2d_X509_REQ(r_.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string CertificateRequest::PEM() const { return EncodePEM("CERTIFICATE REQUEST", DER()); }

Result<CertificateRequest> CreateCertificateRequest(const CertificateRequestTemplate& t, const PrivateKey& key) {
  if (!key) return Err("create certificate request: no key");
  std::shared_ptr<X509_REQ> r(X509_REQ_new(), X509_REQ_free);
  if (!r || X509_REQ_set_version(r.get(), X509_REQ_VERSION_1) != 1)
    return Unexpected(ossl::Failure("create certificate request"));
  auto name = internal::ToX509Name(t.Subject);
  if (!name) return Err("create certificate request: %w", name.error());
  // The request takes a copy of the name, so the local one can go at return.
  if (X509_REQ_set_subject_name(r.get(), name->get()) != 1 || X509_REQ_set_pubkey(r.get(), key.Native()) != 1)
    return Unexpected(ossl::Failure("create certificate request"));
  // Ed25519 does its own hashing and OpenSSL refuses a separate digest for it, so SignatureHash
  // has no effect on such keys.
  const EVP_MD* md = key.Type() == KeyType::Ed25519 ? nullptr : internal::MD(t.SignatureHash);
  // Success is the signature's size, not 1, hence the comparison with zero.
  if (X509_REQ_sign(r.get(), key.Native(), md) <= 0) return Unexpected(ossl::Failure("create certificate request: sign"));
  return CertificateRequest::FromNative(std::move(r));
}

// Checks the structure only; a caller that needs proof that the sender holds the key calls
// CheckSignature on the result.
Result<CertificateRequest> ParseCertificateRequest(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::shared_ptr<X509_REQ> r(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())), X509_REQ_free);
  if (!r) {
    ossl::DrainErrors();
    return Err("x509: malformed certificate request");
  }
  // d2i moves p past what it read. A 300-byte request in a 302-byte input leaves p two bytes short
  // of the end and is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return Err("x509: trailing data");
  return CertificateRequest::FromNative(std::move(r));
}

Result<CertificateRequest> ParseCertificateRequestPEM(std::string_view pem) {
  auto b = DecodePEM(pem);
  if (!b) return Err("no PEM block");
  if (b->Block.Type != "CERTIFICATE REQUEST") return Err("PEM block %q is not a certificate request", b->Block.Type);
  return ParseCertificateRequest(b->Block.Bytes);
}

}  // namespace nw::crypto
