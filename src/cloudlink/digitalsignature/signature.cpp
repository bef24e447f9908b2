#include "cloudlink/digitalsignature/signature.hpp"

#include "util/format.hpp"

namespace nw::digitalsignature {

std::string KeyID(std::string_view orgID, std::string_view siteID) { return Sprintf("%s_%s", orgID, siteID); }

nlohmann::ordered_json NwsJwtClaims::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (Headers && !Headers->empty()) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    for (const auto& [name, values] : *Headers) h[name] = values;
    out["headers"] = std::move(h);
  }
  Registered.AppendTo(out);
  return out;
}

std::shared_ptr<Handler> Handler::New(std::string kid, std::optional<crypto::PrivateKey> privateKey) {
  std::shared_ptr<Handler> h(new Handler());
  h->kid_ = std::move(kid);
  h->privateKey_ = std::move(privateKey);
  return h;
}

Result<std::string> Handler::MakeToken(const NwsJwtClaims& claims) const {
  if (!privateKey_ || !*privateKey_) return Err("private key can not be nil");
  nlohmann::ordered_json header = {{"typ", "JWT"}, {"alg", "PS512"}, {"kid", kid_}};
  return jose::SignJWT(jose::Algorithm::PS512, *privateKey_, header, claims.ToJSON());
}

Result<void> Handler::CreateRequestSignature(httpclient::Request& request) const {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& f : request.Header) {
    if (f.Name == "Host") continue;
    std::string name = httpclient::CanonicalHeaderKey(f.Name);
    if (headers.count(name)) continue;
    headers[name] = {std::string(request.Header.Get(name))};
  }
  auto token = MakeToken(NwsJwtClaims{std::move(headers), {}});
  if (!token) return Unexpected(token.error());
  request.Header.Set(kSiteJwtHeader, *token);
  return {};
}

Result<void> Handler::SignRequest(httpclient::Header* header) const {
  if (!header) return Err("request header cannot be nil");
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& f : *header) {
    if (f.Name == "Host") continue;
    headers[f.Name].push_back(f.Value);
  }
  auto token = MakeToken(NwsJwtClaims{std::move(headers), {}});
  if (!token) return Unexpected(token.error());
  header->Set(kSiteJwtHeader, *token);
  return {};
}

Result<std::string> Handler::CachedToken() {
  std::lock_guard l(mu_);
  if (jwtToken_.empty()) {
    auto token = MakeToken(NwsJwtClaims{});
    if (!token) return Unexpected(token.error());
    jwtToken_ = std::move(*token);
  }
  return jwtToken_;
}

Result<void> Handler::SignUsingCachedJWTRequest(httpclient::Request& request) {
  auto token = CachedToken();
  if (!token) return Unexpected(token.error());
  request.Header.Set(kSiteJwtHeader, *token);
  return {};
}

}  // namespace nw::digitalsignature
