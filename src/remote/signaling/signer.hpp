#pragma once
// The signed token that authenticates the target to the signaling service:
// a JWT ("alg" RS512 for an RSA key, ES256/ES384/ES512 by the size of an EC
// key's curve; "typ" "JWT"; no key ID) whose claims are exactly "exp" (300 s
// from now), "targetId" and "orgId", in this order. A new one is made at
// every connect.

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

#include "crypto/key.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::signaling {

// The key file used when a signer is made without a key.
inline constexpr const char* kKeyFileName = "VexoRemoteAccessService_key.pem";
inline constexpr Nanos kTokenLifetime = std::chrono::seconds(300);

class Signer {
 public:
  virtual ~Signer() = default;
  virtual Result<std::string> GenerateSignedToken(const std::string& targetID, const std::string& orgID) = 0;
};

struct JwtSignerOptions {
  TimeSourcePtr Clock;  // the system's when unset
  // Where the key file lives when no key is given; the working directory
  // when empty.
  std::string KeyDir;
};

class JwtSigner : public Signer {
 public:
  Result<std::string> GenerateSignedToken(const std::string& targetID, const std::string& orgID) override;
  // Base64 of the PKCS #1 form of an RSA public key, or of the
  // SubjectPublicKeyInfo of an EC one; "" when it cannot be encoded.
  std::string PublicKey();

 private:
  friend Result<std::shared_ptr<JwtSigner>> NewJwtSigner(std::shared_ptr<EVP_PKEY> key, JwtSignerOptions o);
  TimeSourcePtr clock_;
  std::optional<crypto::PrivateKey> rsa_;  // RSA key, or none
  std::shared_ptr<EVP_PKEY> ec_;           // EC key of any curve, or none
  Mutex mu_;
  std::string pub_ NW_GUARDED_BY(mu_);  // cached PublicKey text
};

// A signer with an RSA or EC private key; with none, the key of the key
// file in KeyDir, which is made (2048-bit RSA, PKCS #1 PEM, mode 0600) when
// it does not exist. Any other kind of key is refused.
Result<std::shared_ptr<JwtSigner>> NewJwtSigner(std::shared_ptr<EVP_PKEY> key, JwtSignerOptions o = {});
Result<std::shared_ptr<JwtSigner>> NewJwtSigner(const crypto::PrivateKey& key, JwtSignerOptions o = {});

}  // namespace nw::signaling
