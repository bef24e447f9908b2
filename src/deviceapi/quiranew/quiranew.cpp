#include "deviceapi/quiranew/quiranew.hpp"

#include <cctype>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/form.hpp"
#include "host/deviceauth/auth.hpp"
#include "host/deviceauth/digest.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::quiranew {

namespace {

using httpclient::Request;
using httpclient::Response;

constexpr const char* kProbePath = "vexo-cgi/admin/pwdgrp.cgi?action=get";

template <class Kind>
Error Failure(const char* format, const Error& cause) {
  return Error::WithPayload(Sprintf(format, cause.Message()), Kind{});
}

bool PlainHTTP(const std::string& url) {
  size_t p = url.find("://");
  return p != std::string::npos && EqualFold(std::string_view(url).substr(0, p), "http");
}

// The realm of the first challenge of a WWW-Authenticate value.
std::optional<std::string> FirstRealm(std::string_view value) {
  auto challenges = deviceauth::ParseChallenges(value);
  if (!challenges || challenges->empty()) return std::nullopt;
  const std::string* realm = challenges->front().Param("realm");
  if (!realm) return std::nullopt;
  return *realm;
}

// Realms and serials as devices write them: in any case, with or without
// ":" or "-".
bool SameSerial(std::string_view a, std::string_view b) {
  auto plain = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != ':' && c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  return plain(a) == plain(b);
}

Result<void> AddCredentials(Request& request, const Response& probe, std::string_view username,
                            std::string_view password, bool basicAllowed) {
  std::string where = RedactURL(request.URL);
  std::string scheme = ToLower(TrimSpace(probe.Header.Get("Www-Authenticate")));
  if (scheme.starts_with("basic")) {
    if (PlainHTTP(request.URL) && !basicAllowed)
      return Err("[%s] Device is using HTTP Basic, which is disabled for this request", where);
    request.Header.Set("Authorization", deviceauth::BasicAuthorization(username, password));
    return {};
  }
  if (!scheme.starts_with("digest"))
    return Err("%w from url %q", Errorf("could not read device's authentication method"), where);
  auto c = deviceauth::GetResponseDigestComponents(probe);
  if (!c) return Err("[%s] Failed to create digest request: %v", where, c.error());
  deviceauth::AddRequestDigestComponents(*c, request, username, password);
  auto header = deviceauth::BuildAuthHeaderDigest(*c);
  if (!header) return Err("[%s] Failed to create digest request: %v", where, header.error());
  request.Header.Set("Authorization", *header);
  return {};
}

}  // namespace

Result<Response> Client::Get(std::string url, const Context& ctx) const {
  // The bound ends by itself after the time-out; the caller closes the body.
  Request r;
  r.URL = std::move(url);
  r.Ctx = WithTimeout(ctx, kProbeTimeout).first;
  return http_.Do(std::move(r));
}

Result<void> Client::AddAuth(Request& request, std::string_view serialNumber, std::string_view username,
                             std::string_view password, bool basicAllowed) const {
  // An empty serial would match any device: refuse to hand out credentials.
  if (serialNumber.empty()) return Err("no expected device serial given");
  auto url = deviceauth::ProbeURL(request.URL);
  if (!url) return Unexpected(url.error());
  auto [probeCtx, cancel] = WithTimeout(request.Ctx, kProbeTimeout);
  Request r;
  r.URL = *url;
  r.Ctx = probeCtx;
  auto probe = http_.Do(std::move(r));
  if (probe) probe->Body->Close();
  cancel();
  if (!probe) return Unexpected(probe.error());
  if (probe->StatusCode != 401) return Err("unauth request was successful");
  auto values = probe->Header.Values("Www-Authenticate");
  if (values.empty()) return Err("[%s] Could not read device's authentication method", RedactURL(*url));
  std::string value(values.front());
  // The realm must be exactly "VEXO_" and this serial: a realm that merely
  // contains it (another device's "VEXO_X" + serial + "Y", a text a host
  // chose) proves nothing, and a nonce or opaque value may carry any text.
  auto realm = FirstRealm(value);
  if (!realm || !SameSerial(*realm, "VEXO_" + std::string(serialNumber)))
    return Err("device serial did not match expected %q got auth header %q", serialNumber, value);
  return AddCredentials(request, *probe, username, password, basicAllowed);
}

std::shared_ptr<const Client> NewProductionClient() {
  return std::make_shared<const Client>(deviceauth::NoProxyShortKeepAliveClientWithHTTPS(std::chrono::nanoseconds{}));
}

Device Quira::Device(std::string baseURL, std::string serialNumber, std::string username, std::string password,
                     VexoOS os) const {
  return quiranew::Device(client_, allowBasicAuth_.load(), std::move(serialNumber), std::move(baseURL),
                          std::move(username), std::move(password), os);
}

Result<void> Quira::AddAuth(Request& request, std::string_view serialNumber, std::string_view username,
                            std::string_view password) const {
  return client_->AddAuth(request, serialNumber, username, password, allowBasicAuth_.load());
}

Device::Device(std::shared_ptr<const Client> client, bool allowBasicAuth, std::string serialNumber,
               std::string baseURL, std::string username, std::string password, quiranew::VexoOS os)
    : client_(std::move(client)),
      allowBasicAuth_(allowBasicAuth),
      serialNumber_(std::move(serialNumber)),
      baseURL_(std::move(baseURL)),
      username_(std::move(username)),
      password_(std::move(password)),
      vexoOS_(os) {}

std::string Device::URL(std::string_view path) const {
  std::string_view base = baseURL_;
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

Result<Request> Device::NewRequestWithContext(const Context& ctx, std::string_view method, std::string_view path,
                                              std::optional<std::string> body) const {
  Request req;
  req.Method = method.empty() ? "GET" : std::string(method);
  req.URL = URL(path);
  req.Ctx = ctx;
  for (char c : req.Method)
    if (!httpclient::IsTokenChar(c))
      return Unexpected(Failure<NewRequestError>("error creating request, %s",
                                                 Errorf("net/http: invalid method %q", req.Method)));
  if (auto ok = nw::quira::ParseURL(req.URL); !ok)
    return Unexpected(Failure<NewRequestError>("error creating request, %s", ok.error()));
  if (body) req.SetBody(std::move(*body));
  if (auto ok = client_->AddAuth(req, serialNumber_, username_, password_, allowBasicAuth_); !ok)
    return Unexpected(Failure<AddingAuthToRequestError>("error adding auth headers to request, %s", ok.error()));
  req.Header.Set("Vexo-Orig-sw", "true");
  return req;
}

Result<Response> Device::Do(Request request) const {
  if (auto err = request.Ctx.Err()) return Unexpected(*err);
  auto resp = client_->Do(std::move(request));
  if (!resp) return Unexpected(Failure<DoError>("error performing the request, %s", resp.error()));
  return resp;
}

Result<void> Device::Restart(const Context& ctx) const {
  auto req = NewRequestWithContext(ctx, "GET", "vexo-cgi/restart.cgi");
  if (!req) return Unexpected(req.error());
  auto resp = Do(std::move(*req));
  if (!resp) return Unexpected(resp.error());
  int status = resp->StatusCode;
  resp->Body->Close();
  if (status != 200) return Unexpected(Error::WithPayload(Sprintf("status code not ok, %d", status), StatusCodeNotOKError{status}));
  return {};
}

void Device::UpdateHandlerAuth(std::optional<std::string> username, std::optional<std::string> password) {
  if (username) username_ = std::move(*username);
  if (password) password_ = std::move(*password);
}

Result<bool> Device::Reachable(const Context& ctx) const {
  auto req = NewRequestWithContext(ctx, "GET", "/vexo-cgi/admin/pwdgrp.cgi?action=get");
  if (!req) return Unexpected(req.error());
  auto resp = Do(std::move(*req));
  if (!resp) return false;
  resp->Body->Close();
  return true;
}

Result<std::string> Device::FetchSerial() const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProbeTimeout);
  Request req;
  req.URL = URL(kProbePath);
  req.Ctx = ctx;
  if (auto ok = nw::quira::ParseURL(req.URL); !ok) return Err("malformed new http request: %v", ok.error());
  req.Header.Set("Vexo-Orig-sw", "true");
  auto resp = client_->Do(std::move(req));
  cancel();
  if (!resp) return Unexpected(resp.error());
  resp->Body->Close();
  auto serial = nw::quira::cgi::ParseSerial(*resp);
  if (!serial && serial.error().Is(nw::quira::cgi::ErrSerialPrefixNotFound)) {
    std::string value = nw::quira::cgi::SerialChallenge(resp->Header).value_or("");
    return Err(
        "the expected prefix was not found in the auth header. If VEXO is missing from the header, this likely\n"
        "means BRAND has not been set in HW and one alternative is to replace the device.\n"
        "Header has the value: %s",
        value);
  }
  return serial;
}

}  // namespace nw::quiranew
