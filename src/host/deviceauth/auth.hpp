#pragma once
// Requests to devices: the device clients (never a proxy, no certificate
// checks, one connection per request), the probe that finds out how a device
// wants to be authenticated, and the layer that answers its challenge.
//
//   httpclient::Request req{.URL = "https://10.0.0.5/vexo-cgi/param.cgi?action=list"};
//   deviceauth::AddMorvaneLineHeader(req);
//   auto resp = deviceauth::DoAuth(std::move(req), 15s, user, password, observer.IsBasicAllowed());
//
// or, as a layer over any transport (the device proxy, the device API client):
//
//   auto t = deviceauth::NewAuthTransport(inner, user, password, basicAllowed);
//   httpclient::Client c(t, 15s);

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/deviceauth/digest.hpp"
#include "httpclient/curl_transport.hpp"
#include "httpclient/http.hpp"

namespace nw::deviceauth {

// The path the probe asks for without credentials.
inline constexpr const char* kProbePath = "/vexo-cgi/admin/pwdgrp.cgi?action=get";

// The URL of the probe for a request to `url`: its scheme, host and port
// with kProbePath (user information and fragment dropped).
Result<std::string> ProbeURL(const std::string& url);

// Sets "Vexo-Orig-Sw: true": the request comes from the nodeward's own
// software.
void AddMorvaneLineHeader(httpclient::Request& request);

// Certificate checks off, keep-alives off, no proxy, overall time-out
// `timeout`; `tlsVersion`, when given, is the lowest and highest version.
httpclient::Client NoProxyShortKeepAliveClientWithHTTPS(std::chrono::nanoseconds timeout,
                                                       std::optional<httpclient::TLSVersion> tlsVersion = {});
// Plain HTTP towards devices: connect 5 s, TCP keep-alive 5 s, continue 3 s,
// idle 3 s, answer heads up to 16,384 bytes within 10 s, no overall limit.
httpclient::Client NoProxyShortKeepAliveClient();

// Sends the request as it is on a device client.
Result<httpclient::Response> Do(httpclient::Request request, std::chrono::nanoseconds timeout,
                                std::optional<httpclient::TLSVersion> tlsVersion = {});

// Sends the probe and adds the matching "Authorization" to `request`. A
// probe that is not answered 401 leaves the request without credentials
// (the device does not ask for any).
Result<void> AddAuth(httpclient::Request& request, std::chrono::nanoseconds timeout, std::string_view username,
                     std::string_view password, bool basicAllowed,
                     std::optional<httpclient::TLSVersion> tlsVersion = {});
// The same over a given client (its transport and time-out serve the probe).
Result<void> AddAuthWith(const httpclient::Client& client, httpclient::Request& request, std::string_view username,
                         std::string_view password, bool basicAllowed);

// AddAuth, then the request itself. A Digest answer 401 with stale=true to
// a request without a body is answered once more with the fresh nonce.
Result<httpclient::Response> DoAuth(httpclient::Request request, std::chrono::nanoseconds timeout,
                                    std::string_view username, std::string_view password, bool basicAllowed,
                                    std::optional<httpclient::TLSVersion> tlsVersion = {});

// A RoundTripper that authenticates every request it passes to `inner`
// (probe, challenge, request; stale nonces answered as in DoAuth).
// `basicAllowed` is asked per request (the site's setting may change).
// StartRoundTrip takes the same steps without a waiting thread when `inner`
// is an AsyncRoundTripper (each step starts from the last one's callback,
// on the inner transport's thread; the probe's answer is closed there,
// unread), and fails otherwise; the caller keeps `inner` alive until
// `done` has run.
std::shared_ptr<httpclient::AsyncRoundTripper> NewAuthTransport(std::shared_ptr<httpclient::RoundTripper> inner,
                                                           std::string username, std::string password,
                                                           std::function<bool()> basicAllowed);

}  // namespace nw::deviceauth
