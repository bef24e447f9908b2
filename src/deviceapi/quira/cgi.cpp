#include "deviceapi/quira/cgi.hpp"

#include "deviceapi/quira/form.hpp"
#include "host/deviceauth/auth.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::quira::cgi {

Result<httpclient::Response> HTTPClientProd::DoAuth(httpclient::Request& request, nanoseconds timeout,
                                                   const Device& device, bool basicAllowed) {
  return deviceauth::DoAuth(std::move(request), timeout, device.Username, device.Password, basicAllowed);
}

Result<httpclient::Response> HTTPClientProd::Do(httpclient::Request& request, nanoseconds timeout) {
  return deviceauth::Do(std::move(request), timeout);
}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<HTTPClientAccessor> httpClient,
                                      std::shared_ptr<const IAuthenticationObserver> authObserver) {
  return std::shared_ptr<Handler>(new Handler(std::move(httpClient), std::move(authObserver)));
}

Result<Answer> Handler::doRequest(httpclient::Request& request, nanoseconds timeout, const Device& device) const {
  request.Header.Set("Vexo-Orig-sw", "true");
  bool basicAllowed = authObserver_ && authObserver_->IsBasicAllowed();
  // The accessor may take the request over.
  std::string method = request.Method, url = request.URL;
  auto resp = httpClient_->DoAuth(request, timeout, device, basicAllowed);
  if (!resp) return Unexpected(resp.error());
  auto body = resp->Body->ReadAll(kMaxAnswerSize);
  resp->Body->Close();
  if (!body) {
    nw::log::Warnf("Response body error, %s %s,\n%v", method, RedactURL(url), body.error());
    return Unexpected(body.error());
  }
  return Answer{resp->StatusCode, resp->Status, std::move(*body)};
}

Result<std::string> Handler::textRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                         std::string_view path, std::optional<std::string> body) const {
  std::string url = device.URL + std::string(path);
  if (auto ok = ParseURL(url); !ok) return Err("could not create request: %s", ok.error());
  const bool post = body.has_value();
  httpclient::Request req;
  req.Method = post ? "POST" : "GET";
  req.URL = url;
  req.Ctx = ctx;
  if (body) req.SetBody(std::move(*body));
  auto answer = doRequest(req, timeout, device);
  if (!answer) {
    return Unexpected(NewError(device.URL, 0,
                               Sprintf("failed to contact %s, %s", device,
                                       ScrubRequestURL(answer.error().Message(), url)),
                               {answer.error()}));
  }
  if (answer->StatusCode == 200) return std::move(answer->Body);
  std::string message = !post
                            ? Sprintf("failed to GET: %s%q\n%q", RedactURL(url), answer->Status, answer->Body)
                            : Sprintf("failed to POST to '%s'. Got response %q:\n%q", RedactURL(url),
                                      answer->Status, answer->Body);
  return Unexpected(NewError(device.URL, answer->StatusCode, std::move(message)));
}

Result<std::string> Handler::GetTextRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                            std::string_view path) const {
  return textRequest(ctx, timeout, device, path, std::nullopt);
}

Result<std::string> Handler::PostTextRequest(const Context& ctx, nanoseconds timeout, const Device& device,
                                             std::string_view path, std::string body) const {
  return textRequest(ctx, timeout, device, path, std::move(body));
}

Result<Answer> Handler::Send(httpclient::Request request, nanoseconds timeout, const Device& device) const {
  std::string url = request.URL;
  auto answer = doRequest(request, timeout, device);
  if (!answer)
    return Unexpected(NewError(device.URL, 0, ScrubRequestURL(answer.error().Message(), url), {answer.error()}));
  return answer;
}

Result<httpclient::Response> Handler::SendUnauthenticated(httpclient::Request request, nanoseconds timeout) const {
  return httpClient_->Do(request, timeout);
}

const nw::Error ErrSerialPrefixNotFound = nw::Error::Sentinel("the expected prefix was not found in the auth header");

std::optional<std::string> SerialChallenge(const httpclient::Header& header) {
  for (auto value : header.Values("Www-Authenticate")) {
    std::string upper = ToUpper(value);
    if (upper.starts_with("DIGEST REALM") || upper.starts_with("BASIC REALM")) return upper;
  }
  return std::nullopt;
}

Result<std::string> ParseSerial(int statusCode, const httpclient::Header& header) {
  if (statusCode != 401 && statusCode != 403) return Err("response does not contain serial number");
  std::optional<std::string> challenge = SerialChallenge(header);
  if (!challenge) return Err("could not parse serial number");
  size_t at = challenge->find("VEXO_");
  if (at == std::string::npos) return Unexpected(ErrSerialPrefixNotFound);
  std::string serial = challenge->substr(at + 5, 12);
  if (serial.size() < 12) return Err("not a valid serial number");
  for (char c : serial) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-' || c == ':';
    if (!ok) return Err("not a valid serial number");
  }
  return serial;
}

bool IsBadRequestError(const std::optional<nw::Error>& err) {
  return err && err->Message().find("status 400") != std::string::npos;
}

namespace {
bool StartsWithErrorMarker(std::string_view line) {
  line = TrimSpace(line);
  if (!line.empty() && line[0] == '#') line = TrimSpace(line.substr(1));
  return line.size() >= 6 && EqualFold(line.substr(0, 6), "error:");
}
}  // namespace

bool HasErrorLine(std::string_view answer) {
  // Markup counts as a line break: "<h1>Error: ...</h1>" is an error line.
  size_t start = 0;
  for (size_t i = 0; i <= answer.size(); ++i) {
    bool end = i == answer.size() || answer[i] == '\n' || answer[i] == '<' || answer[i] == '>';
    if (!end) continue;
    std::string_view line = answer.substr(start, i - start);
    if (i < answer.size() && answer[i] == '>') line = {};  // the inside of a tag
    if (StartsWithErrorMarker(line)) return true;
    start = i + 1;
  }
  return false;
}

std::string ScrubRequestURL(std::string text, const std::string& url) {
  std::string redacted = RedactURL(url);
  if (redacted != url) text = ReplaceAll(text, url, redacted);
  httpclient::Request r;
  r.URL = url;
  std::string uri = r.RequestURI();
  std::string redactedURI = RedactURL(uri);
  if (redactedURI != uri) text = ReplaceAll(text, uri, redactedURI);
  return text;
}

}  // namespace nw::quira::cgi
