#include "api/deviceproxy/deviceproxy.hpp"

#include "api/userauthorization/userauthorization.hpp"
#include "http/response.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceproxy {
namespace {

// The base URL's query, "&" and the request's when both are non-empty,
// else whichever is.
std::string MergeQuery(const std::string& base, const std::string& request) {
  if (base.empty()) return request;
  if (request.empty()) return base;
  return base + "&" + request;
}

// Points `url` at the device of `base`: its scheme and host (its path is not
// used), the device prefix stripped from the path when it begins with it,
// the queries merged.
Result<void> Retarget(http::Url& url, const http::Url& base, const std::string& prefix) {
  url.Scheme = base.Scheme;
  url.Host = base.Host;
  url.User.clear();
  url.Password.clear();
  url.HasPassword = false;
  std::string path = url.EscapedPath();
  if (path.starts_with(prefix) || path == prefix) {
    if (auto r = url.SetEscapedPath(deviceStripBasePathPrefix(path, prefix)); !r) return r;
  }
  url.RawQuery = MergeQuery(base.RawQuery, url.RawQuery);
  return {};
}

// The media type of a "Content-Type" value, lower case; none when it is
// missing or not of the form type/subtype.
Result<std::string> MediaType(std::string_view value) {
  std::string_view mt = TrimSpace(value.substr(0, value.find(';')));
  if (mt.empty()) return Err("mime: no media type");
  size_t slash = mt.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mt.size()) return Err("mime: expected slash after first token");
  for (char c : mt)
    if (c != '/' && !httpclient::IsTokenChar(c)) return Err("mime: unexpected content after media subtype");
  if (mt.find('/', slash + 1) != std::string_view::npos) return Err("mime: unexpected content after media subtype");
  return ToLower(mt);
}

bool IsStreamingMediaType(const std::string& mt) {
  for (auto s : kStreamingMediaTypes)
    if (mt == s) return true;
  return false;
}

bool HasStreamingMediaType(const httpclient::Request& req) {
  auto mt = MediaType(req.Header.Get("Content-Type"));
  return mt && IsStreamingMediaType(*mt);
}

// A tunnelled stream goes as it comes; a repeat after a challenge goes with
// an empty body.
void ReplayEmpty(httpclient::Request& req) {
  req.GetBody = []() -> Result<std::shared_ptr<httpclient::BodyReader>> { return httpclient::StringBody(""); };
}

class BodyTransport final : public httpclient::RoundTripper {
 public:
  BodyTransport(std::shared_ptr<httpclient::RoundTripper> inner, uint64_t held) : inner_(std::move(inner)), held_(held) {}

  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override {
    if (!req.Body || req.GetBody) return inner_->RoundTrip(req);
    if (HasStreamingMediaType(req)) {
      ReplayEmpty(req);
      return inner_->RoundTrip(req);
    }
    if (req.ContentLength >= 0 && static_cast<uint64_t>(req.ContentLength) <= held_) return inner_->RoundTrip(req);
    // Too large to hold: the body can go once only, so the device's
    // challenge is learnt first, by a request that has no body and changes
    // nothing on the device.
    if (req.Credentials && !req.Credentials->Username.empty()) {
      httpclient::Request probe{.Method = "HEAD", .URL = req.URL};
      probe.Header = req.Header;
      for (const char* h : {"Content-Length", "Content-Type", "Content-Encoding", "Transfer-Encoding", "Expect"})
        probe.Header.Del(h);
      probe.Credentials = req.Credentials;
      probe.Trace = req.Trace;
      if (auto r = inner_->RoundTrip(probe); r && r->Body) r->Body->Close();
    }
    req.GetBody = []() -> Result<std::shared_ptr<httpclient::BodyReader>> {
      return Err("the request body went to the device as it came and cannot go again after a challenge");
    };
    return inner_->RoundTrip(req);
  }

 private:
  std::shared_ptr<httpclient::RoundTripper> inner_;
  uint64_t held_;
};

// The device's parsed base URL and its credentials, or why not.
struct Target {
  http::Url base;
  httpclient::UserCredentials credentials;
};
Result<Target> DeviceTarget(const types::Device& device) {
  // The stored URL itself: its path is not used, and the "/" that the
  // device API handle appends to it would land in a query.
  auto base = http::ParseURL(device.PresentationURL.value_or(""));
  if (!base) return Unexpected(base.error());
  if (base->Scheme != "http" && base->Scheme != "https") return Err("unsupported protocol scheme %q", base->Scheme);
  if (base->Host.empty()) return Err("no host in URL");
  return Target{std::move(*base), {device.Username.value_or(""), device.Password.value_or("")}};
}

}  // namespace

std::optional<std::string> parseDeviceID(std::string_view target) {
  if (target.size() < kDevicesPrefix.size() || !target.starts_with(kDevicesPrefix)) return std::nullopt;
  std::string_view rest = target.substr(kDevicesPrefix.size());
  size_t slash = rest.find('/');
  std::string_view id = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string deviceStripBasePathPrefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.empty()) return "/";
  return std::string(path);
}

std::shared_ptr<deviceops::fetch::AuthTransport> NewCredentialTransport(std::shared_ptr<httpclient::RoundTripper> inner) {
  // Only the transport is set: Basic over plain HTTP stays refused.
  return std::make_shared<deviceops::fetch::AuthTransport>(std::move(inner));
}

std::pair<std::string, http::Handler> Routes(http::Handler proxy, uint64_t maxBodyBytes) {
  auto bounded = [proxy = std::move(proxy), maxBodyBytes](http::ResponseWriter& w, http::Request& r) {
    // A tunnelled stream lasts as long as its session; any other body is
    // bounded, by its declared length at once or by its reads.
    auto mt = MediaType(r.Header.Get("Content-Type"));
    if (!mt || !IsStreamingMediaType(*mt)) {
      if (r.ContentLength > 0 && static_cast<uint64_t>(r.ContentLength) > maxBodyBytes) {
        http::WriteError(w, http::StatusRequestEntityTooLarge, "request body too large");
        return;
      }
      r.SetBodyLimit(maxBodyBytes);
    }
    proxy(w, r);
  };
  return {std::string(kDevicesPrefix), std::move(bounded)};
}

std::shared_ptr<httpclient::RoundTripper> NewBodyTransport(std::shared_ptr<httpclient::RoundTripper> credentials,
                                                           uint64_t heldBytes) {
  return std::make_shared<BodyTransport>(std::move(credentials), heldBytes);
}

std::function<void(http::ProxyRequest&, http::Request&)> generateDirector(std::shared_ptr<DeviceGetter> devices,
                                                                           bool allowUnauthorizedUser) {
  return [devices = std::move(devices), allowUnauthorizedUser](http::ProxyRequest& out, http::Request& in) {
    // The caller's token is the caller's: a device never sees it.
    out.Header.Del(kPermissionHeader);
    if (!allowUnauthorizedUser && !userauthorization::CallerIsValidatedAdmin(in)) return;
    auto id = parseDeviceID(in.Target);
    if (!id) {
      nw::log::Warnf("No device id in %q", in.Target);
      return;
    }
    auto [device, found] = devices->GetDevice(*id);
    if (!found) {
      nw::log::Warnf("not found device id: %s", *id);
      return;
    }
    if (!device.PartOfSite()) {
      nw::log::Warnf("device not part of site: %s", *id);
      return;
    }
    auto target = DeviceTarget(device);
    if (!target) {
      nw::log::Warnf("Error parsing reverse proxy URL %s: %v", RedactURL(device.PresentationURL.value_or("")), target.error());
      return;
    }
    http::Url url = out.URL;
    if (auto r = Retarget(url, target->base, std::string(kDevicesPrefix) + *id); !r) {
      nw::log::Warnf("Error parsing reverse proxy URL %s: %v", RedactURL(target->base.String()), r.error());
      return;
    }
    out.URL = std::move(url);
    // Without a "User-Agent" of the client's the device gets none: the
    // transport adds no agent of its own.
    out.Credentials = std::move(target->credentials);
  };
}

std::shared_ptr<http::ReverseProxy> NewProxy(std::shared_ptr<DeviceGetter> devices,
                                             std::shared_ptr<httpclient::RoundTripper> transport,
                                             bool allowUnauthorizedUser) {
  auto p = std::make_shared<http::ReverseProxy>();
  p->Director = generateDirector(std::move(devices), allowUnauthorizedUser);
  p->Transport = NewBodyTransport(std::move(transport));
  p->ErrorHandler = [](http::ResponseWriter& w, http::Request& r, const Error& err) {
    if (r.Ctx().Done()) return;  // the client has gone
    nw::log::Errorf("network error: %s", RedactURL(err.Message()));
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(http::StatusBadGateway);
  };
  return p;
}

std::optional<httpclient::Response> ProxyRoundTripper::Prepare(httpclient::Request& req) {
  auto plain = [](int status, std::string text) {
    auto r = httpclient::MakeResponse(status, text, {{"Content-Type", "text/plain"}});
    r.ContentLength = static_cast<int64_t>(text.size());
    r.Header.Set("Content-Length", std::to_string(text.size()));
    return r;
  };
  req.Header.Del(kPermissionHeader);
  std::string serial(req.Header.Get(kDeviceSerialHeader));
  if (serial.empty()) {
    nw::log::Warnf("No device id in header");
    return plain(http::StatusBadRequest, "no device id in request");
  }
  auto [device, found] = deviceHandler_->GetDevice(serial);
  if (!found) return plain(http::StatusNotFound, "not found device id");
  if (!device.PartOfSite()) return plain(http::StatusForbidden, "device not part of site");
  auto target = DeviceTarget(device);
  auto url = http::ParseURL(req.URL);
  if (!target || !url) {
    nw::log::Warnf("Error parsing reverse proxy URL %s: %v", RedactURL(device.PresentationURL.value_or("")),
                   target ? url.error() : target.error());
    return plain(http::StatusInternalServerError, "failed to parse reverse proxy URL");
  }
  if (auto r = Retarget(*url, target->base, std::string(kDevicesPrefix) + serial); !r) {
    nw::log::Warnf("Error parsing reverse proxy URL %s: %v", RedactURL(target->base.String()), r.error());
    return plain(http::StatusInternalServerError, "failed to parse reverse proxy URL");
  }
  req.URL = url->String();
  req.Credentials = std::move(target->credentials);
  return std::nullopt;
}

Result<httpclient::Response> ProxyRoundTripper::RoundTrip(httpclient::Request& req) {
  if (auto refusal = Prepare(req)) return std::move(*refusal);
  auto mt = MediaType(req.Header.Get("Content-Type"));
  if (!mt) {
    nw::log::Warnf("Failed to get content-type:%v", mt.error());
  } else if (req.Body && !req.GetBody && IsStreamingMediaType(*mt)) {
    ReplayEmpty(req);
  }
  return authTransport_->RoundTrip(req);
}

}  // namespace nw::deviceproxy
