#include "host/deviceauth/auth.hpp"

#include <curl/curl.h>

#include <map>
#include <mutex>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceauth {

using httpclient::Request;
using httpclient::Response;
using namespace std::chrono_literals;

namespace {

using Send = std::function<Result<Response>(Request)>;

// One transport per TLS version setting serves every device request: each
// request opens and closes its own connection anyway.
constexpr int kDeviceTransportLoops = 4;
std::shared_ptr<httpclient::RoundTripper> DeviceTransport(std::optional<httpclient::TLSVersion> v) {
  static std::mutex mu;
  static std::map<int, std::shared_ptr<httpclient::RoundTripper>> transports;
  int key = v ? static_cast<int>(*v) : -1;
  std::lock_guard l(mu);
  auto& t = transports[key];
  if (!t) {
    httpclient::TransportOptions o;
    o.DialTimeout = {};
    o.TLSHandshakeTimeout = {};
    o.DisableKeepAlives = true;
    o.TLS.InsecureSkipVerify = true;
    if (v) o.TLS.MinVersion = o.TLS.MaxVersion = *v;
    // Every device request makes a TLS handshake of its own (two with a
    // digest challenge), and a site's start inspects each device with a
    // dozen of them: on one loop the handshakes' key agreement alone keeps
    // a core busy for minutes at 1000 devices, and every other device call
    // (a policy check's) waits behind them.
    o.Loops = kDeviceTransportLoops;
    t = httpclient::MustNewCurlTransport(std::move(o));
  }
  return t;
}

std::string Scheme(const std::string& url) {
  size_t p = url.find("://");
  return p == std::string::npos ? "" : url.substr(0, p);
}

Result<void> AddAuthHeader(Request& request, const Response& probe, std::string_view username,
                           std::string_view password, bool basicAllowed) {
  std::string where = RedactURL(request.URL);
  auto method = GetAuthMethod(probe);
  if (!method) return Err("[%s] Could not read device's authentication method", where);
  if (*method == AuthMethod::Digest) {
    auto c = GetResponseDigestComponents(probe);
    if (!c) return Err("[%s] Failed to create digest request: %w", where, c.error());
    AddRequestDigestComponents(*c, request, username, password);
    auto h = BuildAuthHeaderDigest(*c);
    if (!h) return Err("[%s] Failed to create digest request: %w", where, h.error());
    request.Header.Set("Authorization", *h);
    return {};
  }
  if (ToLower(Scheme(request.URL)) == "http" && !basicAllowed)
    return Err("[%s] Device is using HTTP Basic, which is disabled for this request", where);
  request.Header.Set("Authorization", BasicAuthorization(username, password));
  return {};
}

Result<void> AddAuthVia(const Send& send, Request& request, std::string_view username, std::string_view password,
                        bool basicAllowed) {
  auto url = ProbeURL(request.URL);
  if (!url) return Unexpected(url.error());
  Request probe;
  probe.URL = *url;
  probe.Ctx = request.Ctx;
  auto resp = send(std::move(probe));
  if (!resp) return Unexpected(resp.error());
  resp->Body->Close();
  if (resp->StatusCode != 401) {
    // The device lets anyone in: the caller's request goes as it is.
    nw::log::Debugf("[%s] Unauthorized request without a body was successful", RedactURL(request.URL));
    return {};
  }
  return AddAuthHeader(request, *resp, username, password, basicAllowed);
}

Result<Response> SendAuthenticated(const Send& send, Request request, std::string_view username,
                                   std::string_view password, bool basicAllowed) {
  auto ok = AddAuthVia(send, request, username, password, basicAllowed);
  if (!ok) return Unexpected(ok.error());
  bool replayable = !request.Body && request.Header.Get("Authorization").starts_with("Digest ");
  Request again = replayable ? request : Request{};
  auto resp = send(std::move(request));
  if (!resp || resp->StatusCode != 401 || !replayable) return resp;
  // A nonce that went stale between probe and request: the credentials
  // were right, answer the fresh challenge once.
  auto c = GetResponseDigestComponents(*resp);
  if (!c || !EqualFold((*c)["stale"], "true")) return resp;
  AddRequestDigestComponents(*c, again, username, password);
  auto h = BuildAuthHeaderDigest(*c);
  if (!h) return resp;
  again.Header.Set("Authorization", *h);
  resp->Body->Close();
  return send(std::move(again));
}

Send ClientSend(const httpclient::Client& c) {
  return [&c](Request r) { return c.Do(std::move(r)); };
}

class AuthTransport : public httpclient::RoundTripper {
 public:
  AuthTransport(std::shared_ptr<httpclient::RoundTripper> inner, std::string user, std::string password,
                std::function<bool()> basic)
      : inner_(std::move(inner)), user_(std::move(user)), password_(std::move(password)), basic_(std::move(basic)) {}

  Result<Response> RoundTrip(Request& req) override {
    Send send = [this](Request r) { return inner_->RoundTrip(r); };
    return SendAuthenticated(send, std::move(req), user_, password_, basic_ && basic_());
  }

 private:
  std::shared_ptr<httpclient::RoundTripper> inner_;
  std::string user_, password_;
  std::function<bool()> basic_;
};

}  // namespace

Result<std::string> ProbeURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string out;
  if (rc == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u, CURLUPART_PATH, "/vexo-cgi/admin/pwdgrp.cgi", 0);
    curl_url_set(u, CURLUPART_QUERY, "action=get", 0);
    char* s = nullptr;
    rc = curl_url_get(u, CURLUPART_URL, &s, 0);
    if (s) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Err("invalid URL %q: %s", RedactURL(url), curl_url_strerror(rc));
  return out;
}

void AddMorvaneLineHeader(Request& request) { request.Header.Set("Vexo-Orig-sw", "true"); }

httpclient::Client NoProxyShortKeepAliveClientWithHTTPS(std::chrono::nanoseconds timeout,
                                                       std::optional<httpclient::TLSVersion> tlsVersion) {
  return httpclient::Client(DeviceTransport(tlsVersion), timeout);
}

httpclient::Client NoProxyShortKeepAliveClient() {
  static const std::shared_ptr<httpclient::RoundTripper> t = [] {
    httpclient::TransportOptions o;
    o.DialTimeout = 5s;
    o.KeepAlive = 5s;
    o.ExpectContinueTimeout = 3s;
    o.IdleConnTimeout = 3s;
    o.MaxResponseHeaderBytes = 16384;
    o.ResponseHeaderTimeout = 10s;
    return httpclient::MustNewCurlTransport(std::move(o));
  }();
  return httpclient::Client(t);
}

Result<Response> Do(Request request, std::chrono::nanoseconds timeout,
                    std::optional<httpclient::TLSVersion> tlsVersion) {
  return NoProxyShortKeepAliveClientWithHTTPS(timeout, tlsVersion).Do(std::move(request));
}

Result<void> AddAuthWith(const httpclient::Client& client, Request& request, std::string_view username,
                         std::string_view password, bool basicAllowed) {
  return AddAuthVia(ClientSend(client), request, username, password, basicAllowed);
}

Result<void> AddAuth(Request& request, std::chrono::nanoseconds timeout, std::string_view username,
                     std::string_view password, bool basicAllowed, std::optional<httpclient::TLSVersion> tlsVersion) {
  return AddAuthWith(NoProxyShortKeepAliveClientWithHTTPS(timeout, tlsVersion), request, username, password,
                     basicAllowed);
}

Result<Response> DoAuth(Request request, std::chrono::nanoseconds timeout, std::string_view username,
                        std::string_view password, bool basicAllowed,
                        std::optional<httpclient::TLSVersion> tlsVersion) {
  auto client = NoProxyShortKeepAliveClientWithHTTPS(timeout, tlsVersion);
  return SendAuthenticated(ClientSend(client), std::move(request), username, password, basicAllowed);
}

std::shared_ptr<httpclient::RoundTripper> NewAuthTransport(std::shared_ptr<httpclient::RoundTripper> inner,
                                                           std::string username, std::string password,
                                                           std::function<bool()> basicAllowed) {
  return std::make_shared<AuthTransport>(std::move(inner), std::move(username), std::move(password),
                                         std::move(basicAllowed));
}

}  // namespace nw::deviceauth
