#pragma once
// Asymmetric keys: RSA, EC on the NIST curves P-256, P-384 and P-521, and
// Ed25519. Keys are immutable values; copies share one OpenSSL key and may
// be used from any number of threads at once.
//
//   auto key = crypto::GenerateRSA(2048);
//   auto pem = key->PKCS1PEM();                      // "RSA PRIVATE KEY"
//   auto back = crypto::ParsePrivateKeyPEM(*pem);
//   bool same = back->Public().Equal(key->Public());
//
// Texts of failures name the step, never key material.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nw::crypto {

enum class KeyType { RSA, EC, Ed25519 };
enum class Curve { P256, P384, P521 };

std::string_view EnumName(KeyType t);  // "RSA", "EC", "Ed25519"
std::string_view EnumName(Curve c);    // "P-256", "P-384", "P-521"
std::optional<Curve> CurveFromName(std::string_view name);  // the names above
// Bytes of one coordinate (and of one half of a raw ECDSA signature).
size_t CurveFieldBytes(Curve c);

class PublicKey {
 public:
  PublicKey() = default;
  explicit operator bool() const { return k_ != nullptr; }

  KeyType Type() const { return type_; }
  // The curve of an EC key.
  std::optional<crypto::Curve> ECCurve() const { return curve_; }
  // Modulus size of RSA, field size of EC, 256 for Ed25519.
  int Bits() const;

  // RSA: modulus and public exponent, big-endian without leading zeros.
  std::string RSAModulus() const;
  std::string RSAExponent() const;
  // EC: the affine coordinates, each padded to the field's size.
  std::string ECX() const;
  std::string ECY() const;
  // Ed25519: the 32 key bytes.
  std::string Ed25519Bytes() const;

  // SubjectPublicKeyInfo, DER and PEM ("PUBLIC KEY").
  std::string PKIXDER() const;
  std::string PEM() const;
  // RSA only: the PKCS #1 RSAPublicKey DER ("RSA PUBLIC KEY").
  Result<std::string> PKCS1DER() const;

  bool Equal(const PublicKey& o) const;

  EVP_PKEY* Native() const { return k_.get(); }
  // Takes a key of a supported type and curve; refuses any other.
  static Result<PublicKey> FromNative(std::shared_ptr<EVP_PKEY> k);

 private:
  std::shared_ptr<EVP_PKEY> k_;
  KeyType type_ = KeyType::RSA;
  std::optional<crypto::Curve> curve_;
};

class PrivateKey {
 public:
  PrivateKey() = default;
  explicit operator bool() const { return k_ != nullptr; }

  KeyType Type() const { return pub_.Type(); }
  std::optional<crypto::Curve> ECCurve() const { return pub_.ECCurve(); }
  int Bits() const { return pub_.Bits(); }
  const PublicKey& Public() const { return pub_; }

  // RSA only: PKCS #1 RSAPrivateKey, DER and PEM ("RSA PRIVATE KEY").
  Result<std::string> PKCS1DER() const;
  Result<std::string> PKCS1PEM() const;
  // PKCS #8 PrivateKeyInfo, DER and PEM ("PRIVATE KEY"); any key type.
  Result<std::string> PKCS8DER() const;
  Result<std::string> PKCS8PEM() const;

  EVP_PKEY* Native() const { return k_.get(); }
  static Result<PrivateKey> FromNative(std::shared_ptr<EVP_PKEY> k);

 private:
  std::shared_ptr<EVP_PKEY> k_;
  PublicKey pub_;
};

// New keys.
Result<PrivateKey> GenerateRSA(int bits);
Result<PrivateKey> GenerateEC(Curve c);
Result<PrivateKey> GenerateEd25519();

// DER forms. Trailing bytes after the structure are refused.
Result<PrivateKey> ParsePKCS1PrivateKey(std::string_view der);
Result<PrivateKey> ParsePKCS8PrivateKey(std::string_view der);
Result<PrivateKey> ParseECPrivateKey(std::string_view der);  // SEC 1 ("EC PRIVATE KEY")
Result<PublicKey> ParsePKIXPublicKey(std::string_view der);
Result<PublicKey> ParsePKCS1PublicKey(std::string_view der);

// The first PEM block of the text, by its type: "RSA PRIVATE KEY",
// "EC PRIVATE KEY" or "PRIVATE KEY"; for public keys "PUBLIC KEY",
// "RSA PUBLIC KEY", or "CERTIFICATE" (the certificate's key).
Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);
Result<PublicKey> ParsePublicKeyPEM(std::string_view pem);

// "crypto: no PEM block": the text holds no well-formed PEM block.
extern const Error ErrNoPEMBlock;
// The first PEM block of the text, whatever its label, read as a DER
// SubjectPublicKeyInfo (the form key services hand out under varying
// labels). ErrNoPEMBlock when there is none.
Result<PublicKey> ParseFirstPEMPublicKey(std::string_view text);

// Keys from their components (big-endian numbers), as JWKs carry them. The
// key is checked: an EC point must lie on its curve, a private key must
// match its public half.
Result<PublicKey> RSAPublicKeyFromComponents(std::string_view n, std::string_view e);
struct RSAPrivateComponents {
  std::string N, E, D;
  // All five, or none.
  std::string P, Q, DP, DQ, QI;
};
Result<PrivateKey> RSAPrivateKeyFromComponents(const RSAPrivateComponents& c);
Result<PublicKey> ECPublicKeyFromPoint(Curve c, std::string_view x, std::string_view y);
Result<PrivateKey> ECPrivateKeyFromScalar(Curve c, std::string_view x, std::string_view y, std::string_view d);
Result<PublicKey> Ed25519PublicKeyFromBytes(std::string_view raw);
Result<PrivateKey> Ed25519PrivateKeyFromSeed(std::string_view seed, std::string_view expectedPublic = {});

}  // namespace nw::crypto
