#include "accessproxy/deviceaccess/authorization.hpp"

#include "host/deviceauth/digest.hpp"
#include "host/telemetry/http_server.hpp"
#include "http/url.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceaccess {
namespace {

std::shared_ptr<tracing::Span> RecordingSpan(const httpclient::Request& req) {
  auto s = telemetry::CurrentSpan(req);
  return s && s->IsRecording() ? s : nullptr;
}

// Points the request at `host`, without a "Host" field of the caller's;
// `judged`: with the path resolved as the rules judged it ("." and ".."
// segments removed).
void SetTarget(httpclient::Request& req, const std::string& host, bool judged = true) {
  auto u = http::ParseURL(req.URL);
  if (!u) return;
  u->Host = host;
  std::string resolved = RemoveDotSegments(u->Path);
  if (judged && resolved != u->Path) {
    u->Path = resolved;
    u->RawPath.clear();
  }
  req.URL = u->Scheme + "://" + u->Host + u->RequestURI();
  req.Header.Del("Host");
}

// The answer of a rule error, by its code.
httpclient::Response RuleErrorAnswer(ErrorCode code) {
  switch (code) {
    case ErrorCode::BodyUnreadable: return PlainAnswer(400, "Failed to read request body");
    case ErrorCode::BodyTooLarge: return PlainAnswer(413, "Request body is too large");
    case ErrorCode::BodyUnparsable: return PlainAnswer(400, "Failed to parse request body");
    case ErrorCode::QueryUnparsable: return PlainAnswer(400, "Failed to parse query parameters");
    default: return PlainAnswer(500, "Request failed due to an error");
  }
}

// The token half given to the proxy.
class TokenAuthorization : public Authorization {
 public:
  TokenAuthorization(std::shared_ptr<JWT> jwt, std::shared_ptr<RoundTripper> rt,
                     std::shared_ptr<http::UpgradeTransport> upgrader)
      : jwt_(std::move(jwt)), rt_(std::move(rt)), upgrader_(std::move(upgrader)) {}
  std::shared_ptr<httpclient::RoundTripper> Transport() override { return rt_; }
  std::shared_ptr<http::UpgradeTransport> Upgrader() override { return upgrader_; }
  void FetchPublicKeySetRoutine(const Context& ctx, std::shared_ptr<httpclient::RoundTripper> rt,
                                std::vector<std::string> endpoints, const Tracker& probe) override {
    jwt_->FetchPublicKeySetRoutine(ctx, std::move(rt), std::move(endpoints), probe);
  }

 private:
  std::shared_ptr<JWT> jwt_;
  std::shared_ptr<RoundTripper> rt_;
  std::shared_ptr<http::UpgradeTransport> upgrader_;
};

}  // namespace

std::string_view EnumName(AuthType t) {
  switch (t) {
    case AuthType::Unknown: return "unknown";
    case AuthType::Empty: return "empty";
    case AuthType::Internal: return "internal";
    case AuthType::OnPrem: return "on-prem";
    case AuthType::DPoP: return "dpop";
    case AuthType::Digest: return "digest";
    case AuthType::Basic: return "basic";
  }
  return "unknown";
}

AuthType GetAuthType(std::string_view header) {
  if (header.empty()) return AuthType::Empty;
  if (header.starts_with("Bearer")) {
    // The second piece of the value split at every "Bearer".
    std::string_view rest = header.substr(6);
    size_t next = rest.find("Bearer");
    std::string_view token = next == std::string_view::npos ? rest : rest.substr(0, next);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.remove_prefix(1);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.remove_suffix(1);
    auto iss = token.size() <= kMaxTokenBytes ? GetIssuer(token) : Result<std::string>(Err("token too long"));
    return iss && *iss == "Dozodiriz" ? AuthType::Internal : AuthType::OnPrem;
  }
  if (header.starts_with("DPoP")) return AuthType::DPoP;
  if (header.starts_with("Digest")) return AuthType::Digest;
  if (header.starts_with("Basic")) return AuthType::Basic;
  return AuthType::Unknown;
}

std::string formatOperations(const std::vector<std::string>& operations) {
  std::string out;
  for (const auto& op : operations) {
    size_t colon = op.find(':');
    if (colon == std::string::npos) continue;
    std::string_view rest = std::string_view(op).substr(colon + 1);
    size_t b = 0, e = rest.size();
    while (b < e && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(rest[e - 1]))) --e;
    if (b == e) continue;
    if (!out.empty()) out += ",";
    out += std::string(rest.substr(b, e - b));
  }
  return out;
}

httpclient::Response PlainAnswer(int status, std::string text) {
  size_t n = text.size();
  auto r = httpclient::MakeResponse(status, std::move(text), {{"Content-Type", "text/plain"}});
  r.Header.Set("Content-Length", std::to_string(n));
  r.ContentLength = static_cast<int64_t>(n);
  return r;
}

std::shared_ptr<RoundTripper> MakeRoundTripper(std::string_view localEndpoint, std::string_view tokenEndpoint,
                                               std::shared_ptr<httpclient::RoundTripper> jwtDelegate,
                                               std::shared_ptr<JWT> jwt,
                                               std::shared_ptr<httpclient::RoundTripper> credentialsDelegate,
                                               DeviceManagementLevel level) {
  auto local = http::ParseURL(localEndpoint);
  if (!local) deviceaccess::Fatalf("Failed to parse endpoint %s: %v", localEndpoint, local.error());
  auto token = http::ParseURL(tokenEndpoint);
  if (!token) deviceaccess::Fatalf("Failed to parse endpoint %s: %v", tokenEndpoint, token.error());
  std::shared_ptr<RoundTripper> rt(new RoundTripper());
  rt->jwtDelegate_ = std::move(jwtDelegate);
  rt->credentialsDelegate_ = std::move(credentialsDelegate);
  rt->jwt_ = std::move(jwt);
  rt->deviceManagementLevel_ = level;
  rt->originLocal_ = local->Host;
  rt->originToken_ = token->Host;
  return rt;
}

RoundTripper::TokenOutcome RoundTripper::validateTokenRequest(httpclient::Request& req, AuthType authType) const {
  auto start = std::chrono::steady_clock::now();
  auto span = RecordingSpan(req);
  struct Timing {
    std::shared_ptr<tracing::Span>& span;
    std::chrono::steady_clock::time_point start;
    ~Timing() {
      if (!span) return;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      span->SetAttribute(tracing::Int("quira.token.ms", static_cast<int64_t>(ms)));
    }
  } timing{span, start};

  TokenOutcome out;
  if (!jwt_ || !jwt_->KeysLoaded()) {
    if (span) span->SetAttribute(tracing::String("error.message", "keys are not loaded"));
    out.err = Error("keys are not loaded");
    out.response = PlainAnswer(500, "Failed to load keys");
    return out;
  }
  std::string header(req.Header.Get("Authorization"));
  TokenResult<std::vector<std::string>> ops = unexpected<TokenError>(TokenError{"unknown token kind", TokenErrorCode::Other});
  switch (authType) {
    case AuthType::Internal: ops = jwt_->IsValidInternalToken(req.Ctx, header); break;
    case AuthType::OnPrem: ops = jwt_->IsValidOnPremToken(req.Ctx, header); break;
    case AuthType::DPoP: ops = jwt_->IsValidDpopToken(req.Ctx, header, req.Header.Get("DPoP"), req.Method); break;
    default: break;
  }
  if (!ops) {
    const TokenError& te = ops.error();
    if (span)
      span->SetAttributes({tracing::Int("quira.token.code", static_cast<int64_t>(te.Code)),
                           tracing::String("quira.token.error", te.errorStr)});
    out.err = Error::WithPayload(te.errorStr, te);
    out.response = PlainAnswer(401, "Request did not contain a valid token");
    return out;
  }
  if (span) span->SetAttribute(tracing::String("vexo.auth.operations", formatOperations(*ops)));
  out.container = GetAuthorizationFromOperations(*ops);
  return out;
}

RoundTripper::Decision RoundTripper::Decide(httpclient::Request& req, RequestContext& rc) const {
  Decision d;
  std::string header(req.Header.Get("Authorization"));
  d.kind = GetAuthType(header);
  auto span = RecordingSpan(req);
  if (span) span->SetAttribute(tracing::String("vexo.auth.method", std::string(EnumName(d.kind))));
  switch (d.kind) {
    case AuthType::Internal:
    case AuthType::OnPrem:
    case AuthType::DPoP: {
      auto o = validateTokenRequest(req, d.kind);
      if (o.err) {
        deviceaccess::Warnf("Failed to validate token request: %v", *o.err);
        d.response = std::move(o.response);
        return d;
      }
      d.container = std::move(o.container);
      break;
    }
    case AuthType::Digest:
    case AuthType::Basic: {
      std::string user = d.kind == AuthType::Digest ? GetDigestUsername(header) : GetBasicUsername(header);
      auto role = GetRole(user, deviceManagementLevel_);
      if (span) span->SetAttribute(tracing::String("vexo.auth.role", role.Name));
      d.container = role.Authorization;
      break;
    }
    case AuthType::Unknown:
    case AuthType::Empty: return d;
  }
  auto verdict = d.container->IsBlocked(rc);
  if (verdict.err) {
    deviceaccess::Errorf("Blocked %s due to error: %v", rc.Path(), *verdict.err);
    ErrorCode code = Code(*verdict.err);
    if (span)
      span->SetAttributes({tracing::Bool("quira.blocked", true), tracing::Int("quira.enforcement.code", static_cast<int64_t>(code)),
                           tracing::String("quira.enforcement.error", verdict.err->Message())});
    d.response = RuleErrorAnswer(code);
    return d;
  }
  if (verdict.blocked) {
    if (span) span->SetAttribute(tracing::Bool("quira.blocked", true));
    std::string text = Sprintf("Request %s is restricted for %s", rc.Path(), d.container->AuthorizationDescription);
    deviceaccess::Infof("%s", text);
    d.response = PlainAnswer(403, std::move(text));
  }
  return d;
}

Result<httpclient::Response> RoundTripper::RoundTrip(httpclient::Request& req) {
  RequestContext rc(req);
  auto d = Decide(req, rc);
  if (d.response) return std::move(*d.response);
  if (!d.container) {
    // No credentials or an unknown scheme: the local origin answers,
    // its challenge included, without any rule.
    SetTarget(req, originLocal_, false);
    return credentialsDelegate_->RoundTrip(req);
  }
  const std::string path = rc.Path();
  bool modify = d.container->ShouldModifyResponse(path);
  if (modify && !IsMultipart(req) && HasBody(req) && rc.Body().empty()) {
    if (auto e = rc.ReadRequestBody()) deviceaccess::Errorf("Failed to read request body: %v", *e);
  }
  Result<httpclient::Response> resp;
  if (d.kind == AuthType::Digest || d.kind == AuthType::Basic) {
    SetTarget(req, originLocal_);
    resp = credentialsDelegate_->RoundTrip(req);
  } else {
    // The caller's token and proof stay here.
    req.Header.Del("Authorization");
    req.Header.Del("DPoP");
    SetTarget(req, originToken_);
    if (!jwtDelegate_) return Err("device proxy round tripper not available");
    resp = jwtDelegate_->RoundTrip(req);
  }
  if (!resp) return resp;
  // Multipart requests are filtered too: only their body is not captured.
  if (resp->StatusCode < 400 && modify) {
    auto fr = d.container->ModifyResponse(path, std::move(*resp), rc);
    if (fr.err) deviceaccess::Errorf("Failed to modify response: %v", *fr.err);
    return std::move(fr.resp);
  }
  return resp;
}

std::optional<httpclient::Response> RoundTripper::AuthorizeUpgrade(httpclient::Request& req, bool* toDevice) const {
  RequestContext rc(req);
  auto d = Decide(req, rc);
  if (d.response) return std::move(d.response);
  bool device = d.container && d.kind != AuthType::Digest && d.kind != AuthType::Basic;
  if (device) {
    req.Header.Del("Authorization");
    req.Header.Del("DPoP");
  }
  SetTarget(req, device ? originToken_ : originLocal_, d.container.has_value());
  if (toDevice) *toDevice = device;
  return std::nullopt;
}

namespace {

http::UpgradeResponse AsUpgradeAnswer(httpclient::Response r) {
  http::UpgradeResponse out;
  out.StatusCode = r.StatusCode;
  for (const auto& f : r.Header) out.Header.Add(f.Name, f.Value);
  if (r.Body) {
    auto b = r.Body->ReadUpTo(64 * 1024);
    out.Body = b ? std::move(*b) : std::string();
    r.Body->Close();
  }
  return out;
}

class AuthorizingUpgrader : public http::UpgradeTransport {
 public:
  AuthorizingUpgrader(std::shared_ptr<RoundTripper> auth, std::shared_ptr<DeviceUpgradeTarget> devices,
                      std::shared_ptr<http::UpgradeTransport> dialer)
      : auth_(std::move(auth)), devices_(std::move(devices)), dialer_(std::move(dialer)) {}

  Result<http::UpgradeResponse> Upgrade(httpclient::Request& req) override {
    bool toDevice = false;
    if (auto refusal = auth_->AuthorizeUpgrade(req, &toDevice)) return AsUpgradeAnswer(std::move(*refusal));
    if (!toDevice) return dialer_->Upgrade(req);
    if (!devices_) return Err("device proxy round tripper not available");
    auto target = devices_->PrepareUpgrade(req);
    if (!target) return Unexpected(target.error());
    if (target->Refusal) return AsUpgradeAnswer(std::move(*target->Refusal));
    auto resp = dialer_->Upgrade(req);
    if (!resp || resp->StatusCode != 401 || target->User.empty()) return resp;
    // The device's challenge, answered once with its stored credentials.
    httpclient::Header challenge;
    for (const auto& f : resp->Header) challenge.Add(f.Name, f.Value);
    std::string authz;
    if (auto c = deviceauth::GetResponseDigestComponents(challenge)) {
      deviceauth::AddRequestDigestComponents(*c, req, target->User, target->Password);
      auto h = deviceauth::BuildAuthHeaderDigest(*c);
      if (!h) return Unexpected(h.error());
      authz = std::move(*h);
    } else if (EqualFold(std::string_view(challenge.Get("WWW-Authenticate")).substr(0, 5), "basic")) {
      // Basic only where the connection is encrypted.
      if (!req.URL.starts_with("https://") && !req.URL.starts_with("wss://")) return Err("auth scheme not allowed");
      authz = deviceauth::BasicAuthorization(target->User, target->Password);
    } else {
      return resp;
    }
    req.Header.Set("Authorization", authz);
    return dialer_->Upgrade(req);
  }

 private:
  std::shared_ptr<RoundTripper> auth_;
  std::shared_ptr<DeviceUpgradeTarget> devices_;
  std::shared_ptr<http::UpgradeTransport> dialer_;
};

}  // namespace

std::shared_ptr<http::UpgradeTransport> NewAuthorizingUpgrader(std::shared_ptr<RoundTripper> auth,
                                                               std::shared_ptr<DeviceUpgradeTarget> devices,
                                                               std::shared_ptr<http::UpgradeTransport> dialer) {
  return std::make_shared<AuthorizingUpgrader>(std::move(auth), std::move(devices), std::move(dialer));
}

namespace {
http::UpgradeDialerOptions DeviceUpgradeDialerOptions() {
  http::UpgradeDialerOptions o;
  o.InsecureSkipVerify = true;
  return o;
}
}  // namespace

AuthorizationFactory NewAuthorizationFactory(JWTOptions o) {
  return [o](const AuthorizationParams& p) -> std::shared_ptr<Authorization> {
    auto jwt = std::make_shared<JWT>(p.OrgID, p.Serial, p.CloudEnv, p.OnPremIssuer, p.TracerProvider, o);
    auto rt = MakeRoundTripper(p.LocalEndpoint, p.TokenEndpoint, p.JWTDelegate, jwt, p.CredentialsDelegate, p.Level);
    // The device proxy round tripper also prepares websocket handshakes.
    auto devices = std::dynamic_pointer_cast<DeviceUpgradeTarget>(p.JWTDelegate);
    // Devices present self-signed certificates.
    auto upgrader = NewAuthorizingUpgrader(rt, std::move(devices), http::NewUpgradeDialer(DeviceUpgradeDialerOptions()));
    return std::make_shared<TokenAuthorization>(std::move(jwt), std::move(rt), std::move(upgrader));
  };
}

}  // namespace nw::deviceaccess
