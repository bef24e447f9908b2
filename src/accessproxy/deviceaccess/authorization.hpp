#pragma once
// Request authorization: the transport of the device-access proxy, which
// remote access also sends through directly.
//
// Each request is classified by its "Authorization" header. Token callers
// (bearer and DPoP) are validated (token.hpp), get the rules of their
// operations, and go to the device named by "x-vexo-device-serial" through
// the device proxy round tripper, without their "Authorization" and "DPoP"
// fields; Digest and Basic callers get the role of their user name and go
// to the local origin with their header, where the origin checks the
// password; callers without credentials or with an unknown scheme go to the
// local origin without any rule (a Digest client's first request must reach
// the origin's challenge). Refusals never reach a device: they are short
// plain-text answers made here.
//
//   auto rt = deviceaccess::MakeRoundTripper(local, token, devices, validator, credentials, level);
//   reverseProxy->Transport = rt;

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessproxy/deviceaccess/proxy.hpp"
#include "accessproxy/deviceaccess/rules.hpp"
#include "accessproxy/deviceaccess/token.hpp"
#include "http/reverse_proxy.hpp"

namespace nw::deviceaccess {

enum class AuthType : int { Unknown = 0, Empty = 1, Internal = 2, OnPrem = 3, DPoP = 4, Digest = 5, Basic = 6 };
// "unknown", "empty", "internal", "on-prem", "dpop", "digest", "basic".
std::string_view EnumName(AuthType t);

AuthType GetAuthType(std::string_view header);

// The part after the first ":" of each operation, trimmed, the empty ones
// left out, joined by ",".
std::string formatOperations(const std::vector<std::string>& operations);

// What the upgrade path needs of the device proxy round tripper: the
// device named by "x-vexo-device-serial" chosen and the request rewritten
// to it, with the device's credentials (an answer of its own, such as 404
// "not found device id", when that fails).
class DeviceUpgradeTarget {
 public:
  virtual ~DeviceUpgradeTarget() = default;
  struct Target {
    std::optional<httpclient::Response> Refusal;  // set: answer this instead
    std::string User, Password;                   // the device's stored credentials
  };
  virtual Result<Target> PrepareUpgrade(httpclient::Request& req) = 0;
};

class RoundTripper : public httpclient::RoundTripper, public std::enable_shared_from_this<RoundTripper> {
 public:
  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override;

  struct TokenOutcome {
    std::optional<AuthorizationContainer> container;
    std::optional<httpclient::Response> response;
    std::optional<Error> err;
  };
  // For the token kinds only: exactly one of container and response is set.
  TokenOutcome validateTokenRequest(httpclient::Request& req, AuthType authType) const;

  // Steps 1 to 6 for a websocket handshake: the refusal to answer, or none
  // when the handshake may go to the device (token callers) or the local
  // origin (all others); `toDevice` says which. The request's
  // "Authorization" and "DPoP" are removed for token callers.
  std::optional<httpclient::Response> AuthorizeUpgrade(httpclient::Request& req, bool* toDevice) const;

  const std::shared_ptr<JWT>& Validator() const { return jwt_; }

 private:
  friend std::shared_ptr<RoundTripper> MakeRoundTripper(std::string_view, std::string_view,
                                                        std::shared_ptr<httpclient::RoundTripper>, std::shared_ptr<JWT>,
                                                        std::shared_ptr<httpclient::RoundTripper>, DeviceManagementLevel);
  RoundTripper() = default;
  // Steps 1 to 6: the container, or the answer that ends the request.
  struct Decision {
    AuthType kind = AuthType::Unknown;
    std::optional<AuthorizationContainer> container;
    std::optional<httpclient::Response> response;
  };
  Decision Decide(httpclient::Request& req, RequestContext& rc) const;

  std::shared_ptr<httpclient::RoundTripper> jwtDelegate_;
  std::shared_ptr<httpclient::RoundTripper> credentialsDelegate_;
  std::shared_ptr<JWT> jwt_;
  DeviceManagementLevel deviceManagementLevel_ = DeviceManagementLevel::Managed;
  std::string originLocal_;  // host
  std::string originToken_;  // host
};

// Fails through Fatalf when an endpoint is not a URL.
std::shared_ptr<RoundTripper> MakeRoundTripper(std::string_view localEndpoint, std::string_view tokenEndpoint,
                                               std::shared_ptr<httpclient::RoundTripper> jwtDelegate,
                                               std::shared_ptr<JWT> jwt,
                                               std::shared_ptr<httpclient::RoundTripper> credentialsDelegate,
                                               DeviceManagementLevel level);

// A plain-text answer: status, "Content-Type" "text/plain", exact length.
httpclient::Response PlainAnswer(int status, std::string text);

// The token half of the proxy: the validator and the authorization round
// tripper, for ProxyOptions::Authorization.
AuthorizationFactory NewAuthorizationFactory(JWTOptions o = {});

// The websocket path through the proxy: handshakes judged like requests,
// token callers' handshakes sent to the device (its Digest challenge
// answered with its stored credentials), the others to the local origin;
// bytes relayed after 101.
std::shared_ptr<http::UpgradeTransport> NewAuthorizingUpgrader(std::shared_ptr<RoundTripper> auth,
                                                               std::shared_ptr<DeviceUpgradeTarget> devices,
                                                               std::shared_ptr<http::UpgradeTransport> dialer);

}  // namespace nw::deviceaccess
