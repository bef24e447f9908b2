// One-time-token provisioning: the network checks, certificate requests for
// the organisation and host named in the token, the cloud's
// host-provisioning call, and the commit of what it answers.

#include "cloudlink/provisioning/handler.hpp"
#include "log/log.hpp"
#include "storage/types/uuid.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::provisioning {

namespace {

// The host-provisioning answer: at most this much is read of a success,
// and at most the first kDetailBytes of a failure's body reach the error.
constexpr size_t kMaxAnswerBytes = 1u << 20;
constexpr size_t kDetailBytes = 1024;

// The base URL with the request path appended; the base's own path is kept
// as a prefix (the simulated cloud serves each environment under a path).
std::string JoinPath(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

}  // namespace

std::vector<std::string> Handler::networkCheckURLs() const {
  return {cloud_->MustFixed(cloudenv::fixed::ConnectivityProbe)};
}

Result<void> Handler::ProvisionWithOTP(const Context& ctx, const std::string& otp, const std::string& cloudEnv,
                                       const std::string& proxy, const std::string& siteName) {
  otpProvisioningRequest r;
  r.OTP = otp;
  r.CloudEnv = cloudEnv;
  r.Proxy = proxy;
  r.SiteName = siteName;
  return handleProvisionOTPRequest(ctx, r);
}

Result<void> Handler::handleProvisionOTPRequest(const Context& ctx, const otpProvisioningRequest& r) {
  return RunFlow([&]() -> Result<void> {
    if (r.OTP.empty()) return Err("%w: no OTP was provided in request", ErrInvalidParameters);
    // The cloud spends the token when it answers: a requested track that
    // the commit would refuse is refused before the token is sent.
    if (auto t = resolveTrack(r.Track, ""); !t) return Err("resolve track %q: %w", r.Track, t.error());
    auto token = decodeOTP(r.OTP);
    if (!token) return Err("failed to decode OTP: %w", token.error());
    std::vector<std::string> ntps, urls;
    if (r.NetworkValidation) {
      ntps = r.NetworkValidation->NTPs;
      urls = r.NetworkValidation->URLs;
    }
    if (auto c = checkNetwork(ctx, r.Proxy, ntps, urls); !c) return Err("network check failed: %w", c.error());
    auto keys = getPrivateKeys({kKeyCertIDs.begin(), kKeyCertIDs.end()});
    if (!keys) return Err("%w: failed to get private keys: %w", ErrInternal, keys.error());
    PEMByID csrs;
    for (const auto& [id, pem] : *keys) {
      auto csr = generateCSR(id, pem, token->OrganizationID, token->HostID);
      if (!csr) return Err("%w: generate CSR: %w", ErrInternal, csr.error());
      csrs[id] = std::move(*csr);
    }
    auto answer = dmHostsProvision(ctx, r.CloudEnv, dmReqFromCSR(r.OTP, csrs));
    if (!answer) return Err("cloud cert signing failed: %w", answer.error());
    auto ids = parseHostARN(answer->HostArn);
    if (!ids) return Err("%w: parse host ARN %q: %w", ErrInternal, answer->HostArn, ids.error());
    auto certs = certsFromDMResp(*answer);
    if (!certs) return Err("%w: failed to convert DM response to certs: %w", ErrInternal, certs.error());
    if (auto p = provision(ids->first, ids->second, *certs, r.CloudEnv, "", r.Track, r.SiteName, r.SiteComment); !p)
      return Err("%w: provision failed: %w", ErrInternal, p.error());
    return {};
  });
}

Result<void> Handler::checkNetwork(const Context& ctx, const std::string& proxyText, const std::vector<std::string>& ntps,
                                   const std::vector<std::string>& urls) {
  std::optional<std::string> proxy;
  if (!proxyText.empty()) {
    // The parser's error quotes the text with its password masked.
    if (auto r = config::CheckURLSyntax(proxyText); !r)
      return Err("%w: failed to parse proxy URL: %w", ErrInvalidParameters, r.error());
    proxy = proxyText;
  } else if (proxy_) {
    proxy = proxy_->ProxyURL();
  }
  std::vector<std::string> all = networkCheckURLs();
  all.insert(all.end(), urls.begin(), urls.end());
  if (auto r = validateURLConnectivity(all, proxy); !r)
    return Err("%w: network URLs check failed: %w", ErrConnectivity, r.error());
  if (auto r = validateNTPServers(ctx, ntps); !r)
    return Err("%w: network NTPs check failed: %w", ErrConnectivity, r.error());
  if (proxy && proxy_) {
    if (auto r = proxy_->SetProxy(*proxy); !r)
      nw::log::Errorf("failed to set proxy %q: %v", RedactURL(*proxy), RedactURL(r.error().Message()));
  }
  return {};
}

Result<void> Handler::validateURLConnectivity(const std::vector<std::string>& urls,
                                              const std::optional<std::string>& proxy) {
  auto statuses = httpproxy::CheckConnectivity(proxy, urls, opts_.CheckTimeout, cloud_->TrustAnchorsPEM());
  std::vector<Error> failures;
  for (const auto& st : statuses) {
    if (st.Reachable) continue;
    failures.push_back(Errorf("couldn't connect to %s (proxy: %s), %w", RedactURL(st.URL),
                              proxy ? RedactURL(*proxy) : std::string("<nil>"), st.Err.value_or(Error("unreachable"))));
  }
  if (failures.empty()) return {};
  return Unexpected(Error::Join(std::move(failures)));
}

Result<void> Handler::validateNTPServers(const Context& ctx, const std::vector<std::string>& servers) {
  std::vector<Error> failures;
  for (const auto& s : servers)
    if (auto r = testNTPServer(ctx, s, opts_.NTP); !r)
      failures.push_back(Errorf("NTP server: %s check failed: %w", s, r.error()));
  if (failures.empty()) return {};
  return Unexpected(Error::Join(std::move(failures)));
}

Result<dmHostsProvisionResp> Handler::dmHostsProvision(const Context& ctx, std::string_view cloudEnv,
                                                       const dmHostsProvisionReq& request) {
  std::string env = cloudenv::NormalizeEnv(cloudEnv);
  auto base = cloud_->ServiceURL(cloudenv::service::HostProvisioning, env);
  if (!base) return Unexpected(base.error());
  auto key = cloud_->APIKey(cloudenv::service::HostProvisioning, env);
  if (!key) return Unexpected(key.error());
  auto correlation = types::NewRandomUUID();
  if (!correlation) return Unexpected(correlation.error());

  httpclient::Request req;
  req.Method = "POST";
  req.URL = JoinPath(*base, "/hosts/provision");
  req.Ctx = ctx;
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("x-vexo-correlation-id", correlation->String());
  req.Header.Set("x-vexo-api-key", *key);
  req.SetBody(EncodeDMRequest(request));
  auto resp = cloudClient_->Do(std::move(req));
  if (!resp) return Err("%w: request failed: %v", ErrConnectivity, resp.error());
  struct Closer {
    httpclient::ResponseBody& b;
    ~Closer() { b.Close(); }
  } closer{*resp->Body};
  if (resp->StatusCode == 401) return Unexpected(ErrUnauthorized);
  if (resp->StatusCode != 200) {
    auto body = resp->Body->ReadUpTo(kDetailBytes);
    if (!body) return Err("%w: failed to read response body", ErrInternal);
    return Err("%w: unexpected response: status %d, body: %s", ErrInternal, resp->StatusCode, *body);
  }
  auto body = resp->Body->ReadAll(kMaxAnswerBytes);
  if (!body) return Err("%w: failed to decode response body: %w", ErrInternal, body.error());
  auto decoded = DecodeDMResponse(*body);
  if (!decoded) return Err("%w: failed to decode response body: %w", ErrInternal, decoded.error());
  return decoded;
}

}  // namespace nw::provisioning
