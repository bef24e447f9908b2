#include "deviceapi/deviceops/fetch.hpp"

#include <curl/curl.h>

#include "httpclient/curl_transport.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::fetch {

const DetailedError ErrNetwork("network");
const DetailedError ErrUnreachable("unreachable");
const DetailedError ErrInvalidCredentials("invalid credentials");
const DetailedError ErrNotAuthorized("not authorized");
const DetailedError ErrUnexpectedResponse("unexpected response");
const DetailedError ErrUnavailable("unavailable");
const DetailedError ErrMalformedDigestChallenge("malformed digest challenge");

namespace {

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  std::string Get(CURLUPart part) const {
    char* s = nullptr;
    std::string out;
    if (curl_url_get(u, part, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
    return out;
  }
};

bool IsMethod(std::string_view m) {
  for (char c : m)
    if (!httpclient::IsTokenChar(c)) return false;
  return true;
}

// The answer of a refused status rides on the error, which keeps its kind.
Error WithAnswer(Error err, Response answer) {
  std::string text = err.Message();
  return Error::WithPayload(std::move(text), std::move(answer), {std::move(err)});
}

// The kind of a failed exchange: a time-out, or anything else.
Error ExchangeError(const Error& cause) {
  if (cause.Is(httpclient::ErrTimeout) || cause.Is(ErrDeadlineExceeded)) return ErrUnreachable.Detail(cause);
  return ErrNetwork.Detail(cause);
}

}  // namespace

Result<std::string> ResolveReference(std::string_view base, std::string_view ref) {
  CurlURL u;
  if (!u.u) return Err("out of memory");
  std::string b(base), r(ref);
  if (!b.empty()) {
    CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Err("parse %q: %s", RedactURL(b), curl_url_strerror(rc));
  }
  // With a URL in the handle a relative reference is resolved against it.
  CURLUcode rc = curl_url_set(u.u, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err("parse %q: %s", RedactURL(r), curl_url_strerror(rc));
  return u.Get(CURLUPART_URL);
}

std::string Hostname(std::string_view url) {
  CurlURL u;
  std::string s(url);
  if (!u.u || curl_url_set(u.u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  std::string host = u.Get(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

Body Body::Bytes(std::string data) {
  Body b;
  if (data.empty()) {
    b.ContentLength = 0;
    return b;
  }
  httpclient::Request r;
  r.SetBody(std::move(data));
  b.Reader = std::move(r.Body);
  b.ContentLength = r.ContentLength;
  b.Replay = std::move(r.GetBody);
  return b;
}

Body Body::Stream(std::shared_ptr<httpclient::BodyReader> reader, int64_t contentLength) {
  Body b;
  b.Reader = std::move(reader);
  b.ContentLength = contentLength;
  return b;
}

std::shared_ptr<httpclient::RoundTripper> DeviceTransport() {
  static const std::shared_ptr<httpclient::RoundTripper> t = [] {
    httpclient::TransportOptions o;
    o.Proxy = nullptr;
    o.FollowRedirects = false;
    o.DisableKeepAlives = false;
    o.TLS.InsecureSkipVerify = true;
    return httpclient::MustNewCurlTransport(std::move(o));
  }();
  return t;
}

std::shared_ptr<AuthTransport> DefaultAuthTransport() {
  static const std::shared_ptr<AuthTransport> t = std::make_shared<AuthTransport>(DeviceTransport());
  return t;
}

Result<Response> Client::Fetch(const Context& ctx, std::string_view url, std::string_view method, Body body,
                               const Headers& headers) const {
  auto target = ResolveReference(BaseURL, url);
  if (!target) return Unexpected(ErrNetwork.Detail(target.error()));
  if (!IsMethod(method)) return Unexpected(ErrNetwork.Detail(Sprintf("net/http: invalid method %q", method)));
  httpclient::Request req;
  req.Method = method.empty() ? "GET" : std::string(method);
  req.URL = std::move(*target);
  req.Ctx = ctx;
  req.Body = std::move(body.Reader);
  req.ContentLength = req.Body ? body.ContentLength : -1;
  req.GetBody = std::move(body.Replay);
  for (const auto& [name, value] : DefaultHeaders) req.Header.Set(name, value);
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "content-length")) {
      auto n = ParseDecimal(value);
      if (!n) return Unexpected(ErrNetwork.Detail(Sprintf("strconv.ParseInt: parsing %q: invalid syntax", value)));
      req.ContentLength = *n;
      continue;
    }
    req.Header.Set(name, value);
  }

  std::shared_ptr<fetch::AuthTransport> transport = AuthTransport ? AuthTransport : DefaultAuthTransport();
  transport->AddCredentials(Hostname(BaseURL), Username, Password);
  httpclient::Client client(transport, Timeout);

  auto resp = client.Do(std::move(req));
  if (!resp) return Unexpected(ExchangeError(resp.error()));
  auto text = resp->Body->ReadAll(kMaxAnswerSize);
  resp->Body->Close();
  if (!text) return Unexpected(ExchangeError(text.error()));

  int status = resp->StatusCode;
  Response answer(status, std::move(resp->Header), std::move(*text));
  if (status == 401) return Unexpected(WithAnswer(ErrInvalidCredentials, std::move(answer)));
  if (status == 403) return Unexpected(WithAnswer(ErrNotAuthorized, std::move(answer)));
  if (status >= 500)
    return Unexpected(WithAnswer(Error::Join({ErrUnexpectedResponse.Detail(status), ErrUnavailable}), std::move(answer)));
  if (status >= 300) return Unexpected(WithAnswer(ErrUnexpectedResponse.Detail(status), std::move(answer)));
  return answer;
}

Result<Response> Client::Post(const Context& ctx, std::string_view url, std::string_view contentType,
                              std::string body, Headers headers) const {
  headers["Content-Type"] = std::string(contentType);
  return Fetch(ctx, url, "POST", Body::Bytes(std::move(body)), headers);
}

}  // namespace nw::deviceops::fetch
