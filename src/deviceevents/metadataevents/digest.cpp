#include "deviceevents/metadataevents/digest.hpp"

#include <cstdio>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "deviceevents/metadataevents/tunnel.hpp"
#include "host/deviceauth/digest.hpp"
#include "httpclient/curl_transport.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {

const char* const kDefaultFallbackNonce = "5e8c0a3fQ0d41b9a27c6e83f15ad094be72c6f1d8a3b05";

namespace {

std::atomic<int64_t> nonceCount{0};

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const std::string& Param(const DigestParams& p, const char* name) {
  static const std::string empty;
  auto it = p.find(name);
  return it == p.end() ? empty : it->second;
}

std::shared_ptr<httpclient::RoundTripper> ProcessGenericTransport() {
  static std::shared_ptr<httpclient::RoundTripper> t = [] {
    httpclient::TransportOptions o;
    o.DisableKeepAlives = true;
    o.MaxResponseHeaderBytes = 16384;
    o.FollowRedirects = false;
    o.TLS.InsecureSkipVerify = true;
    auto made = httpclient::NewCurlTransport(o);
    return made ? *made : nullptr;
  }();
  return t;
}

}  // namespace

std::string md5Hex(std::string_view text) { return Hex(crypto::Digest(crypto::Hash::MD5, text)); }

Result<std::string> getNonce() {
  auto b = crypto::RandomBytes(8);
  if (!b) return Unexpected(b.error());
  return Hex(*b);
}

int64_t NextNonceCount() { return nonceCount.fetch_add(1) + 1; }

Result<DigestParams> getResponseDigestComponents(const httpclient::Header& header) {
  DigestParams out;
  for (std::string_view v : header.Values("Www-Authenticate")) {
    if (!v.starts_with("Digest")) continue;
    // Values are tokens or quoted strings: a quoted qop list keeps its
    // commas. A value that does not follow the grammar adds nothing.
    auto parsed = deviceauth::ParseChallenges(v);
    if (!parsed || parsed->empty()) continue;
    for (const auto& [name, value] : parsed->front().Params) {
      if (name == "qop") {
        // "auth" when offered, else the first option.
        std::string chosen;
        for (auto& opt : Split(value, ",")) {
          std::string o(TrimSpace(opt));
          if (o == "auth" || (chosen.empty() && !o.empty())) chosen = o;
          if (o == "auth") break;
        }
        if (!chosen.empty()) out["qop"] = chosen;
      } else if (name == "nonce" || name == "realm" || name == "opaque") {
        out[name] = value;
      }
    }
  }
  for (const char* k : {"nonce", "realm"})
    if (!out.count(k)) return Err("could not find %s in digest authentication header", k);
  return out;
}

Result<std::string> buildAuthHeader(const DigestParams& p) {
  const std::string& username = Param(p, "username");
  const std::string& realm = Param(p, "realm");
  const std::string& nonce = Param(p, "nonce");
  const std::string& uri = Param(p, "uri");
  std::string ha1 = md5Hex(username + ":" + realm + ":" + Param(p, "password"));
  std::string ha2 = md5Hex(Param(p, "method") + ":" + uri);
  int64_t nc = NextNonceCount();
  auto cnonce = getNonce();
  if (!cnonce) return Unexpected(cnonce.error());
  auto qopIt = p.find("qop");
  std::string response;
  if (qopIt != p.end())
    response = md5Hex(Sprintf("%s:%s:%d:%s:%s:%s", ha1, nonce, nc, *cnonce, qopIt->second, ha2));
  else
    response = md5Hex(Sprintf("%s:%s:%s", ha1, nonce, ha2));
  std::string qop = qopIt != p.end() ? qopIt->second : "auth";
  std::string v = Sprintf(
      "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", cnonce=\"%s\", nc=\"%d\", qop=\"%s\", "
      "response=\"%s\"",
      username, realm, nonce, uri, *cnonce, nc, qop, response);
  if (auto o = p.find("opaque"); o != p.end()) v = Sprintf("%s, opaque=%s", v, o->second);
  return v;
}

int64_t getContentLength(const httpclient::Request& req) {
  if (!req.Header.Has("Content-Length")) return req.ContentLength;
  auto n = ParseDecimal(TrimSpace(req.Header.Get("Content-Length")));
  return n ? *n : -1;
}

Result<size_t> CombiReader::Read(char* buf, size_t n) {
  if (read_ < first_.size()) {
    size_t k = std::min(n, first_.size() - read_);
    std::copy_n(first_.data() + read_, k, buf);
    read_ += k;
    return k;
  }
  if (!rest_) return size_t{0};
  return rest_->Read(buf, n);
}

DigestHandler::DigestHandler(DigestHandlerOptions options) : options_(std::move(options)) {
  if (!options_.Generic) options_.Generic = ProcessGenericTransport();
  if (options_.FallbackNonce.empty()) options_.FallbackNonce = kDefaultFallbackNonce;
}

Result<httpclient::Response> DigestHandler::DoDigestAuth(httpclient::Request req, const std::string& username,
                                                         PasswordFunc password, const std::string& deviceID) const {
  int64_t contentLength = getContentLength(req);
  if (req.Header.Get("Content-Type") == kTunnelContentType || req.Header.Get("Accept") == kTunnelContentType) {
    req.ContentLength = contentLength;
    TunnelOptions t{.DeviceID = deviceID, .FallbackNonce = options_.FallbackNonce};
    return doRTSP(std::move(req), username, std::move(password), std::nullopt, t);
  }

  // The generic path: a probe without credentials first.
  constexpr size_t kProbeLimit = 1024;
  std::string first;
  bool hadBody = req.Body != nullptr;
  bool wholeBody = true;
  std::shared_ptr<httpclient::BodyReader> rest = req.Body;
  if (hadBody) {
    first.resize(kProbeLimit);
    auto n = req.Body->Read(first.data(), kProbeLimit);
    if (!n) return Unexpected(n.error());
    first.resize(*n);
    wholeBody = *n < kProbeLimit;
  }
  httpclient::Request probe{.Method = req.Method, .URL = req.URL, .Header = req.Header, .Ctx = req.Ctx};
  if (hadBody && wholeBody) {
    probe.SetBody(first);
  } else if (hadBody) {
    probe.ContentLength = 0;
  }
  probe.Header.Del("Content-Length");
  if (!options_.Generic) return Err("no HTTP transport for device requests");
  auto answer = options_.Generic->RoundTrip(probe);
  if (!answer) return Unexpected(answer.error());
  if (wholeBody && answer->StatusCode != 401) return answer;
  answer->Body->Close();

  // The request again: the same method, URL, headers and context (also when
  // only the body's length made the probe insufficient), with the whole body.
  httpclient::Request again{.Method = req.Method, .URL = req.URL, .Header = req.Header, .Ctx = req.Ctx};
  again.Header.Del("Content-Length");
  if (hadBody && wholeBody) {
    again.SetBody(first);
  } else if (hadBody) {
    again.Body = std::make_shared<CombiReader>(first, rest);
    again.ContentLength = contentLength;
  }
  if (answer->StatusCode == 401) {
    auto params = getResponseDigestComponents(answer->Header);
    if (!params) return Unexpected(params.error());
    (*params)["uri"] = req.RequestURI();
    (*params)["method"] = req.Method;
    (*params)["username"] = username;
    (*params)["password"] = password ? password() : "";
    auto value = buildAuthHeader(*params);
    if (!value) return Unexpected(value.error());
    again.Header.Set("Authorization", *value);
  }
  return options_.Generic->RoundTrip(again);
}

}  // namespace nw::metadataevents
