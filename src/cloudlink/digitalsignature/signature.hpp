#pragma once
// The site token: a JWT signed with the site's MQTT key (PS512, key ID
// "<org>_<site>", no expiry) that tells cloud services which site sends a
// request, carried in the header "X-Vexo-Pal-Site-Jwt".
//
//   auto signer = digitalsignature::Handler::New(digitalsignature::KeyID(org, site), mqttKey);
//   signer->SignUsingCachedJWTRequest(req);   // one token per process run
//   signer->CreateRequestSignature(req);      // claims: the request's headers
//
// Shared by every cloud-sending thread; nothing in it changes after the
// cached token is made, which happens once.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/key.hpp"
#include "httpclient/http.hpp"
#include "jose/jwt.hpp"
#include "util/error.hpp"

namespace nw::digitalsignature {

inline constexpr const char* kSiteJwtHeader = "X-Vexo-Pal-Site-Jwt";

// "%s_%s": the organisation ID, "_", the site ID.
std::string KeyID(std::string_view orgID, std::string_view siteID);

// The claims of every site token: the signed headers (left out when there
// are none) and the registered claims, which a site token never sets.
struct NwsJwtClaims {
  std::optional<std::map<std::string, std::vector<std::string>>> Headers;  // "headers"
  jose::RegisteredClaims Registered;

  nlohmann::ordered_json ToJSON() const;
};

class Handler {
 public:
  // `privateKey` may be absent; every signing then fails with "private key
  // can not be nil".
  static std::shared_ptr<Handler> New(std::string kid, std::optional<crypto::PrivateKey> privateKey);

  // Claims: the first value of every header of the request but "Host";
  // sets the token in the request's X-Vexo-Pal-Site-Jwt.
  Result<void> CreateRequestSignature(httpclient::Request& request) const;
  // Claims: every value of every header but "Host"; sets the token in the
  // same header set, which is left unchanged on failure. A null header set
  // fails with "request header cannot be nil".
  Result<void> SignRequest(httpclient::Header* header) const;
  // Sets the cached token (empty claims), made on first use; a failure is
  // returned, nothing is cached and the next call tries again.
  Result<void> SignUsingCachedJWTRequest(httpclient::Request& request);

  // The token of the given claims, and the cached token.
  Result<std::string> MakeToken(const NwsJwtClaims& claims) const;
  Result<std::string> CachedToken();
  const std::string& Kid() const { return kid_; }

 private:
  Handler() = default;

  std::string kid_;
  std::optional<crypto::PrivateKey> privateKey_;
  std::mutex mu_;
  std::string jwtToken_;  // guarded by mu_; "" until made
};

}  // namespace nw::digitalsignature
