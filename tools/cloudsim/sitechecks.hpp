#pragma once
// The checks the simulated cloud makes of every request a site sends
// (independently of the nodeward's code): the five site identification
// headers, the gzip body and its SHA-512 digest where the route has them
// (and their absence where it has none), and the site token where the
// route carries one: a compact JWS, PS512, key ID "<org>_<site>", verified
// with the MQTT public key the site was provisioned with. The result is
// kept with the recorded request:
//
//   {"ok": true, "failures": [], "token": "cached" | "signature" | "none"}

#include <nlohmann/json.hpp>

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

struct SiteRules {
  bool digest = false;    // gzip body with X-Vexo-Pal-Digest; false: neither
  bool token = false;     // X-Vexo-Pal-Site-Jwt required; false: must be absent
  bool protobuf = false;  // the task manager's media types and correlation ID
  bool emptyBody = false;
  // With digest: the digest of a body sent uncompressed.
  bool plainDigest = false;
};

nlohmann::json CheckSiteRequest(const Request& r, const SiteRules& rules, const Services& services);

// The claims of a compact PS512 JWS when it verifies with `publicKeyPEM`;
// otherwise the reason.
Expected<nlohmann::json> VerifyPS512(const std::string& token, const std::string& publicKeyPEM,
                                     const std::string& kid);

// {"header", "claims"} of a compact PS256 JWS when it verifies with an RSA
// public key in PKCS #1 PEM ("RSA PUBLIC KEY"); otherwise the reason.
Expected<nlohmann::json> VerifyPS256PKCS1(const std::string& token, const std::string& pkcs1PublicKeyPEM);
// Why a text is not a PKCS #1 PEM RSA public key of 2048 bits; none when it is.
std::optional<std::string> CheckPKCS1PublicKey(const std::string& pem);
// The SHA-256 digest (raw bytes).
std::string Digest256(std::string_view data);

}  // namespace nw::cloudsim
