#include <optional>

#include "deviceapi/deviceops/fetch.hpp"
#include "host/deviceauth/digest.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::fetch {

const Error ErrNoChallenge = Error::Sentinel("401 response must have at least one WWW-Authenticate header");
const Error ErrAuthSchemeNotAllowed = Error::Sentinel("auth scheme not allowed");
const Error ErrInvalidatedNonce = Error::Sentinel("unexpected invalidated nonce");
const Error ErrCannotRewindBody = Error::Sentinel("cannot rewind body");

namespace {

using httpclient::Request;
using httpclient::Response;

bool PlainHTTP(const std::string& url) {
  size_t p = url.find("://");
  return p != std::string::npos && EqualFold(std::string_view(url).substr(0, p), "http");
}

// The scheme word a header value begins with, lower-cased.
std::string FirstToken(std::string_view value) {
  value = TrimSpace(value);
  size_t n = 0;
  while (n < value.size() && httpclient::IsTokenChar(value[n])) ++n;
  return ToLower(value.substr(0, n));
}

Result<AuthState> DigestState(const deviceauth::Challenge& ch) {
  AuthState s;
  s.scheme = AuthScheme::Digest;
  // A later parameter of the same name replaces an earlier one.
  for (const auto& [name, value] : ch.Params) {
    if (name == "algorithm") s.algorithm = value;
    if (name == "nonce") s.nonce = value;
    if (name == "opaque") s.opaque = value;
    if (name == "realm") s.realm = value;
    if (name == "qop") s.qop = std::string(TrimSpace(value));
    if (name == "stale") s.stale = ToLower(value) == "true";
  }
  // A list of options ("auth-int,auth") is answered with "auth" when it
  // offers it; any other list stays as given and cannot be answered.
  if (!s.qop.empty()) {
    for (const auto& option : Split(s.qop, ","))
      if (EqualFold(TrimSpace(option), "auth")) {
        s.qop = "auth";
        break;
      }
  }
  if (s.nonce.empty() || s.realm.empty()) return Unexpected(ErrMalformedDigestChallenge);
  return s;
}

// Sends one copy of the request through the transport that really sends.
Result<Response> Forward(const std::shared_ptr<httpclient::RoundTripper>& inner, Request req) {
  if (!inner) return Err("no AuthTransport.RoundTripper or http.DefaultTransport");
  return inner->RoundTrip(req);
}

// "scheme://host:port" of a URL in lower case, without user information:
// the key of a server's challenge for requests that bring their own
// credentials (two devices behind one address keep theirs apart).
std::string OriginOf(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return ToLower(url);
  size_t end = url.find_first_of("/?#", p + 3);
  std::string_view authority = url.substr(p + 3, end == std::string_view::npos ? std::string_view::npos : end - p - 3);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return ToLower(std::string(url.substr(0, p + 3)) + std::string(authority));
}

Result<std::string> ReadBody(httpclient::BodyReader& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

Result<AuthState> ParseAuthChallenge(const httpclient::Header& header) {
  auto values = header.Values("Www-Authenticate");
  if (values.empty()) return Unexpected(ErrNoChallenge);
  std::optional<AuthState> lastDigest, firstBasic;
  AuthState basic;
  basic.scheme = AuthScheme::Basic;
  for (auto value : values) {
    auto challenges = deviceauth::ParseChallenges(value);
    if (!challenges) {
      // Only a Digest challenge is read for its parameters.
      std::string scheme = FirstToken(value);
      if (scheme == "digest") return Unexpected(ErrMalformedDigestChallenge);
      if (scheme == "basic" && !firstBasic) firstBasic = basic;
      continue;
    }
    for (const auto& ch : *challenges) {
      if (EqualFold(ch.Scheme, "basic")) {
        if (!firstBasic) firstBasic = basic;
      } else if (EqualFold(ch.Scheme, "digest")) {
        auto s = DigestState(ch);
        if (!s) return Unexpected(s.error());
        lastDigest = std::move(*s);
      }
    }
  }
  if (lastDigest) return *lastDigest;
  if (firstBasic) return *firstBasic;
  return AuthState{};
}

Result<void> SetDigestAuth(httpclient::Request& request, std::string_view username, std::string_view password,
                           const AuthState& state) {
  return SetDigestAuthWith(request, username, password, state, deviceauth::NewCnonce());
}

Result<void> SetDigestAuthWith(httpclient::Request& request, std::string_view username, std::string_view password,
                               const AuthState& state, std::string_view cnonce) {
  if (!state.algorithm.empty() && state.algorithm != "MD5")
    return Err("[digest]: unsupported algorithm: %q", state.algorithm);
  if (!state.qop.empty() && state.qop != "auth") return Err("[Digest]: unsupported qop: %q", state.qop);
  std::string nc = Sprintf("%08x", state.nc);
  deviceauth::DigestComponents c{{"username", std::string(username)},
                                 {"password", std::string(password)},
                                 {"realm", state.realm},
                                 {"nonce", state.nonce},
                                 {"method", request.Method.empty() ? "GET" : request.Method},
                                 {"uri", request.RequestURI()}};
  if (!state.qop.empty()) c["qop"] = state.qop;

  std::string out = "Digest ";
  bool first = true;
  auto raw = [&](std::string_view name, std::string_view value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += '=';
    out += value;
  };
  auto quoted = [&](std::string_view name, std::string_view value) -> Result<void> {
    auto q = deviceauth::QuoteDigestValue(name, value);
    if (!q) return Unexpected(q.error());
    raw(name, *q);
    return {};
  };
  for (auto [name, value] : {std::pair<const char*, std::string_view>{"username", username},
                             {"realm", state.realm},
                             {"uri", c["uri"]}})
    if (auto ok = quoted(name, value); !ok) return ok;
  if (!state.algorithm.empty()) raw("algorithm", state.algorithm);
  if (auto ok = quoted("nonce", state.nonce); !ok) return ok;
  if (!state.qop.empty()) {
    raw("nc", nc);
    if (auto ok = quoted("cnonce", cnonce); !ok) return ok;
    raw("qop", state.qop);
  }
  if (auto ok = quoted("response", deviceauth::DigestResponse(c, nc, cnonce)); !ok) return ok;
  if (!state.opaque.empty())
    if (auto ok = quoted("opaque", state.opaque); !ok) return ok;
  request.Header.Set("Authorization", out);
  return {};
}

void AuthTransport::AddCredentials(std::string_view host, std::string username, std::string password) {
  std::lock_guard l(mu_);
  authEntry& e = data_[std::string(host)];
  e.username = std::move(username);
  e.password = std::move(password);
}

void AuthTransport::RemoveCredentials(std::string_view host) {
  std::lock_guard l(mu_);
  data_.erase(std::string(host));
}

AuthTransport::authEntry AuthTransport::load(Table& table, const std::string& key) {
  std::lock_guard l(mu_);
  authEntry& e = table[key];
  ++e.state.nc;
  return e;
}

void AuthTransport::storeState(Table& table, const std::string& key, AuthState state) {
  std::lock_guard l(mu_);
  authEntry& e = table[key];
  // A nonce the host hands out again keeps its count, so no nonce count is
  // ever sent twice with the same nonce.
  bool sameNonce = state.scheme == AuthScheme::Digest && e.state.scheme == AuthScheme::Digest &&
                   state.nonce == e.state.nonce && state.realm == e.state.realm;
  state.nc = sameNonce ? e.state.nc : 0;
  e.state = std::move(state);
}

Result<void> AuthTransport::authorize(httpclient::Request& req, const authEntry& entry) const {
  if (req.Header.Has("Authorization") || entry.username.empty()) return {};
  switch (entry.state.scheme) {
    case AuthScheme::None:
      return {};
    case AuthScheme::Basic:
      // A Basic challenge learnt over https is never answered over plain
      // http to the same host.
      if (PlainHTTP(req.URL) && !AllowInsecureBasicAuth) return {};
      req.Header.Set("Authorization", deviceauth::BasicAuthorization(entry.username, entry.password));
      return {};
    case AuthScheme::Digest:
      return SetDigestAuth(req, entry.username, entry.password, entry.state);
  }
  return Err("internal error: invalid scheme enum value");
}

Result<httpclient::Response> AuthTransport::RoundTrip(httpclient::Request& req) {
  const std::shared_ptr<httpclient::RoundTripper> inner = RoundTripper ? RoundTripper : DeviceTransport();
  if (!req.Credentials) return exchange(req, data_, Hostname(req.URL), nullptr);
  httpclient::UserCredentials credentials = std::move(*req.Credentials);
  req.Credentials.reset();
  // Nothing to answer a challenge with: the request goes once, as it is,
  // and the server's own answer (a 401 too) comes back.
  if (credentials.Username.empty()) return Forward(inner, req);
  return exchange(req, origins_, OriginOf(req.URL), &credentials);
}

Result<httpclient::Response> AuthTransport::exchange(httpclient::Request& req, Table& table, const std::string& key,
                                                     const httpclient::UserCredentials* credentials) {
  // The body is kept for the retry after a challenge, unless the caller can
  // replay it (a streamed body is then never read ahead).
  if (req.Body && !req.GetBody) {
    auto bytes = ReadBody(*req.Body);
    if (!bytes) return Unexpected(bytes.error());
    int64_t declared = req.ContentLength;
    req.SetBody(std::move(*bytes));
    if (declared >= 0) req.ContentLength = declared;
  }
  const std::shared_ptr<httpclient::RoundTripper> inner = RoundTripper ? RoundTripper : DeviceTransport();
  // The request's own credentials, or those stored for the host.
  auto entry = [&] {
    authEntry e = load(table, key);
    if (credentials) {
      e.username = credentials->Username;
      e.password = credentials->Password;
    }
    return e;
  };

  Request first = req;
  if (auto ok = authorize(first, entry()); !ok) return Unexpected(ok.error());
  auto resp = Forward(inner, std::move(first));
  if (!resp || resp->StatusCode != 401) return resp;

  resp->Body->Close();
  auto challenge = ParseAuthChallenge(resp->Header);
  if (!challenge) return Unexpected(challenge.error());
  if (PlainHTTP(req.URL) && challenge->scheme == AuthScheme::Basic && !AllowInsecureBasicAuth)
    return Unexpected(ErrAuthSchemeNotAllowed);
  storeState(table, key, std::move(*challenge));

  Request second = req;
  second.Header.Del("Authorization");
  if (req.Body) {
    if (!req.GetBody) return Unexpected(ErrCannotRewindBody);
    auto body = req.GetBody();
    if (!body) return Unexpected(body.error());
    second.Body = std::move(*body);
  }
  if (auto ok = authorize(second, entry()); !ok) return Unexpected(ok.error());
  resp = Forward(inner, std::move(second));
  if (!resp || resp->StatusCode != 401) return resp;

  challenge = ParseAuthChallenge(resp->Header);
  if (!challenge) {
    resp->Body->Close();
    return Unexpected(challenge.error());
  }
  if (PlainHTTP(req.URL) && challenge->scheme == AuthScheme::Basic && !AllowInsecureBasicAuth) {
    resp->Body->Close();
    return Unexpected(ErrAuthSchemeNotAllowed);
  }
  bool stale = challenge->stale;
  storeState(table, key, std::move(*challenge));
  if (stale) {
    resp->Body->Close();
    return Unexpected(ErrInvalidatedNonce);
  }
  return resp;
}

}  // namespace nw::deviceops::fetch
