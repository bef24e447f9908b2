#pragma once
// X.509 certificates: parsing, names, chain checks against a set of trust
// anchors, and making certificates (self-signed or issued by a CA key).
//
//   auto leaf = crypto::ParseCertificatePEM(pem);
//   crypto::VerifyOptions opts{.Roots = {*ca}, .CurrentTime = clock->Now()};
//   if (auto ok = crypto::VerifyCertificate(*leaf, opts); !ok) ...

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/digest.hpp"
#include "crypto/key.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::crypto {

// A distinguished name as its attributes in encoding order, one attribute
// per relative distinguished name. Types are OpenSSL's short names ("C",
// "O", "OU", "CN", ...), or the dotted OID for types without one.
struct Name {
  struct Attribute {
    std::string Type;
    std::string Value;
    bool operator==(const Attribute&) const = default;
  };
  std::vector<Attribute> Attributes;

  Name& Add(std::string type, std::string value) {
    Attributes.push_back({std::move(type), std::move(value)});
    return *this;
  }
  // Every value of a type, in order.
  std::vector<std::string> Values(std::string_view type) const;
  // The last common name (the most specific one), "" when there is none.
  std::string CommonName() const;
  // RFC 2253 text, most specific first ("CN=x,OU=y,O=z").
  std::string String() const;
  bool operator==(const Name&) const = default;
};

enum class KeyUsage : uint32_t {
  DigitalSignature = 1u << 0,
  ContentCommitment = 1u << 1,
  KeyEncipherment = 1u << 2,
  DataEncipherment = 1u << 3,
  KeyAgreement = 1u << 4,
  CertSign = 1u << 5,
  CRLSign = 1u << 6,
};
constexpr uint32_t operator|(KeyUsage a, KeyUsage b) { return static_cast<uint32_t>(a) | static_cast<uint32_t>(b); }
constexpr uint32_t operator|(uint32_t a, KeyUsage b) { return a | static_cast<uint32_t>(b); }

enum class ExtKeyUsage { ServerAuth, ClientAuth };

class Certificate {
 public:
  Certificate() = default;
  explicit operator bool() const { return x_ != nullptr; }

  Name Subject() const;
  Name Issuer() const;
  // The serial number's big-endian magnitude, and its decimal text.
  std::string SerialNumber() const;
  std::string SerialNumberText() const;
  TimePoint NotBefore() const;
  TimePoint NotAfter() const;
  // The basic constraints say CA.
  bool IsCA() const;
  Result<crypto::PublicKey> PublicKey() const;

  std::string DER() const;
  std::string PEM() const;
  // SHA-256 of the DER form.
  std::string Fingerprint() const;

  X509* Native() const { return x_.get(); }
  static Certificate FromNative(std::shared_ptr<X509> x);

 private:
  std::shared_ptr<X509> x_;
};

// One DER certificate; trailing bytes are refused.
Result<Certificate> ParseCertificate(std::string_view der);
// The first PEM block of the text, which must be a "CERTIFICATE".
Result<Certificate> ParseCertificatePEM(std::string_view pem);
// Every "CERTIFICATE" block of the text, in order (other blocks are passed
// over); fails when there is none or one does not parse.
Result<std::vector<Certificate>> ParseCertificateChainPEM(std::string_view pem);

struct VerifyOptions {
  // The trust anchors. Any certificate here ends a chain, self-signed or not.
  std::vector<Certificate> Roots;
  // Certificates that may complete the path; not trusted by themselves.
  std::vector<Certificate> Intermediates;
  // The time validity is checked at; none: the system clock.
  std::optional<TimePoint> CurrentTime;
  // Extended key usage is not checked (any purpose); the issuers must still
  // be CAs.
};

// Checks that the certificate chains to one of the roots.
Result<void> VerifyCertificate(const Certificate& leaf, const VerifyOptions& opts);

struct BasicConstraints {
  bool IsCA = false;
  std::optional<int> MaxPathLen;  // none: no limit
};

struct CertificateTemplate {
  // Positive, at most 20 bytes (big-endian magnitude), or a number.
  std::string SerialNumber;
  Name Subject;
  TimePoint NotBefore{};
  TimePoint NotAfter{};
  uint32_t KeyUsage = 0;  // KeyUsage bits; 0: no extension
  std::vector<crypto::ExtKeyUsage> ExtKeyUsage;
  std::optional<crypto::BasicConstraints> BasicConstraints;
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;  // text form, IPv4 or IPv6
  crypto::Hash SignatureHash = crypto::Hash::SHA256;

  // The serial number from an integer (must be positive).
  static std::string Serial(uint64_t n);
};

// Makes a certificate for `subjectKey`. `issuer` null: self-signed (issuer
// name = subject name, signed by `signer`, which must then be the subject's
// own key); otherwise issued by that CA certificate with its key `signer`.
// Key usage and basic constraints are marked critical.
Result<Certificate> CreateCertificate(const CertificateTemplate& t, const crypto::PublicKey& subjectKey,
                                      const PrivateKey& signer, const Certificate* issuer = nullptr);

// A certificate chain (leaf first) with the private key of its leaf, as a
// TLS peer presents it.
struct TLSKeyPair {
  std::vector<Certificate> Chain;
  PrivateKey Key;

  std::string ChainPEM() const;
  Result<std::string> KeyPEM() const;  // PKCS #1 for RSA, PKCS #8 otherwise
};

// Every "CERTIFICATE" block of `certPEM` (leaf first) with the key of
// `keyPEM`, which must belong to the leaf.
Result<TLSKeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
Result<TLSKeyPair> X509KeyPair(std::string_view certPEM, const PrivateKey& key);

}  // namespace nw::crypto
