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

// What answers a device's challenge, held by the steps of an exchange
// that may go on from a transport's callback.
struct Answerer {
  std::string username, password;
  bool basicAllowed = false;
};

// The sending of a request as the steps below see it: `next` gets the
// answer, at once (a blocking send) or from a transport's callback.
using StartSend = std::function<void(Request, httpclient::ResponseFunc)>;

StartSend Blocking(const Send& send) {
  return [&send](Request r, httpclient::ResponseFunc next) { next(send(std::move(r))); };
}

// The probe's answer decides the request's credentials.
Result<void> ApplyProbe(Request& request, Response& probe, const Answerer& a) {
  probe.Body->Close();
  if (probe.StatusCode != 401) {
    // The device lets anyone in: the caller's request goes as it is.
    nw::log::Debugf("[%s] Unauthorized request without a body was successful", RedactURL(request.URL));
    return {};
  }
  return AddAuthHeader(request, probe, a.username, a.password, a.basicAllowed);
}

// GCC 12 takes the error side of the probe's answer for uninitialized once
// the callback is inlined into its std::function (a false report).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sends the probe, then hands `next` the request with its credentials.
void StartAddAuth(const StartSend& send, Request request, std::shared_ptr<const Answerer> a,
                  std::function<void(Result<Request>)> next) {
  auto url = ProbeURL(request.URL);
  if (!url) return next(Unexpected(url.error()));
  Request probe;
  probe.URL = *url;
  probe.Ctx = request.Ctx;
  send(std::move(probe), [request = std::move(request), a, next = std::move(next)](Result<Response> answer) mutable {
    if (!answer) return next(Unexpected(std::move(answer).error()));
    if (auto ok = ApplyProbe(request, *answer, *a); !ok) return next(Unexpected(ok.error()));
    next(std::move(request));
  });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A nonce that went stale between probe and request: the credentials were
// right, the fresh challenge is answered once. The request to send again,
// or none when `resp` is the answer.
std::optional<Request> StaleRetry(Result<Response>& resp, const std::optional<Request>& again, const Answerer& a) {
  if (!again || !resp || resp->StatusCode != 401) return std::nullopt;
  auto c = GetResponseDigestComponents(*resp);
  if (!c || !EqualFold((*c)["stale"], "true")) return std::nullopt;
  Request retry = *again;
  AddRequestDigestComponents(*c, retry, a.username, a.password);
  auto h = BuildAuthHeaderDigest(*c);
  if (!h) return std::nullopt;
  retry.Header.Set("Authorization", *h);
  resp->Body->Close();
  return retry;
}

// Probe, challenge, request; with a blocking send all of it runs before
// this returns, with a transport's it goes on from its callbacks.
void StartAuthenticated(StartSend send, Request request, std::shared_ptr<const Answerer> a,
                        httpclient::ResponseFunc done) {
  auto sendAuthenticated = [send, a, done](Result<Request> request) mutable {
    if (!request) return done(Unexpected(request.error()));
    std::optional<Request> again;
    if (!request->Body && request->Header.Get("Authorization").starts_with("Digest ")) again = *request;
    send(std::move(*request), [send, a, again = std::move(again), done](Result<Response> resp) mutable {
      if (auto retry = StaleRetry(resp, again, *a)) return send(std::move(*retry), std::move(done));
      done(std::move(resp));
    });
  };
  StartAddAuth(send, std::move(request), std::move(a), std::move(sendAuthenticated));
}

Result<void> AddAuthVia(const Send& send, Request& request, std::string_view username, std::string_view password,
                        bool basicAllowed) {
  Result<void> out;
  StartAddAuth(Blocking(send), request,
               std::make_shared<const Answerer>(Answerer{std::string(username), std::string(password), basicAllowed}),
               [&](Result<Request> r) {
                 if (!r) out = Unexpected(r.error());
                 else request = std::move(*r);
               });
  return out;
}

Result<Response> SendAuthenticated(const Send& send, Request request, std::string_view username,
                                   std::string_view password, bool basicAllowed) {
  std::optional<Result<Response>> out;
  StartAuthenticated(
      Blocking(send), std::move(request),
      std::make_shared<const Answerer>(Answerer{std::string(username), std::string(password), basicAllowed}),
      [&](Result<Response> r) { out.emplace(std::move(r)); });
  return std::move(*out);
}

Send ClientSend(const httpclient::Client& c) {
  return [&c](Request r) { return c.Do(std::move(r)); };
}

class AuthTransport : public httpclient::AsyncRoundTripper {
 public:
  AuthTransport(std::shared_ptr<httpclient::RoundTripper> inner, std::string user, std::string password,
                std::function<bool()> basic)
      : inner_(std::move(inner)), user_(std::move(user)), password_(std::move(password)), basic_(std::move(basic)) {}

  Result<Response> RoundTrip(Request& req) override {
    Send send = [this](Request r) { return inner_->RoundTrip(r); };
    return SendAuthenticated(send, std::move(req), user_, password_, basic_ && basic_());
  }

  // The same steps, each started from the last one's callback. The steps
  // hold the inner transport weakly: a callback's leftovers never hold its
  // last reference on its thread.
  void StartRoundTrip(Request req, httpclient::ResponseFunc done) override {
    auto async = std::dynamic_pointer_cast<httpclient::AsyncRoundTripper>(inner_);
    if (!async) return done(Err("http: the device transport runs no exchange without a waiting caller"));
    std::weak_ptr<httpclient::AsyncRoundTripper> weak = async;
    StartSend send = [weak](Request r, httpclient::ResponseFunc next) {
      auto t = weak.lock();
      if (!t) return next(Err("http: transport closed"));
      t->StartRoundTrip(std::move(r), std::move(next));
    };
    StartAuthenticated(std::move(send), std::move(req),
                       std::make_shared<const Answerer>(Answerer{user_, password_, basic_ && basic_()}),
                       std::move(done));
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

std::shared_ptr<httpclient::AsyncRoundTripper> NewAuthTransport(std::shared_ptr<httpclient::RoundTripper> inner,
                                                           std::string username, std::string password,
                                                           std::function<bool()> basicAllowed) {
  return std::make_shared<AuthTransport>(std::move(inner), std::move(username), std::move(password),
                                         std::move(basicAllowed));
}

}  // namespace nw::deviceauth
