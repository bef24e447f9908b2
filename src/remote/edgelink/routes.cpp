#include "remote/edgelink/routes.hpp"

#include <vector>

#include "host/platform/registry.hpp"
#include "http/header.hpp"
#include "http/url.hpp"
#include "remote/signaling/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::edgelink {

namespace log = signaling::log;

namespace {

class NopUpdater : public SchedulesUpdater {
 public:
  void UpdateAllSchedules() override {}
  Result<void> UpdateSchedules(const DeviceIdentity&) override { return {}; }
};

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

constexpr std::string_view kReloadPrefix = "metadata-events/reload";
constexpr std::string_view kVMSPrefix = "zmo/";
constexpr std::string_view kQuiraPrefix = "quira/";

// `base` + "/" + `path`, the path as a URL may carry it: control
// characters refused, spaces and bytes beyond ASCII percent-encoded.
Result<std::string> JoinURL(std::string_view base, std::string_view path) {
  std::string out(base);
  out += '/';
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Err("parse %q: net/url: invalid control character in URL", std::string(path));
    if (c == ' ' || c >= 0x80) {
      out += Sprintf("%%%02X", int(c));
    } else {
      out += ch;
    }
  }
  return out;
}

RouteAnswer Send(const httpclient::Client& client, const std::string& url, LocalRequest& r) {
  auto header = LocalHeader(r.Headers);
  if (!header) return RouteAnswer::Failed(0, header.error());
  httpclient::Request req;
  req.Method = r.Method;
  req.URL = url;
  req.Header = std::move(*header);
  req.Body = std::move(r.Body);
  req.ContentLength = req.Body ? r.Length : -1;
  req.Ctx = r.Ctx.Ctx;
  req.Trace = r.Ctx.Trace;
  auto resp = client.Do(std::move(req));
  if (!resp) return RouteAnswer::Failed(0, resp.error());
  int status = resp->StatusCode;
  return {status, std::nullopt, std::move(*resp)};
}

// A path segment's name as the device's web server runs it: without its
// ";" parameters, in lower case.
std::string SegmentName(std::string_view seg) { return ToLower(seg.substr(0, seg.find(';'))); }

// Whether any segment names a media or audio-level script: the device's web
// server runs such a script wherever it stands in the path and hands it the
// rest as path information ("mjpg/video.cgi/x", "media.amp/stream=0").
bool Restricted(const std::vector<std::string>& segs) {
  std::string prev;
  for (const auto& seg : segs) {
    auto name = SegmentName(seg);
    for (std::string_view p : {"media.amp", "video.mjpg", "video.cgi", "media.cgi"})
      if (name.rfind(p, 0) == 0) return true;
    if (prev == "audio" && name.rfind("level.cgi", 0) == 0) return true;
    prev = std::move(name);
  }
  return false;
}

}  // namespace

std::shared_ptr<SchedulesUpdater> Nop() { return std::make_shared<NopUpdater>(); }

bool IsMetadataEventsReload(std::string_view url) { return HasPrefixFold(url, kReloadPrefix); }
bool IsVMSRequest(std::string_view url) { return HasPrefixFold(url, kVMSPrefix); }
bool IsQuiraRequest(std::string_view url) { return HasPrefixFold(url, kQuiraPrefix); }

Result<httpclient::Header> LocalHeader(const HeaderList& headers) {
  httpclient::Header h;
  for (const auto& [name, values] : headers) {
    if (!http::IsToken(name)) return Err("net/http: invalid header field name %q", name);
    for (const auto& v : values) {
      if (!http::IsValidFieldValue(v)) return Err("net/http: invalid header field value for %q", name);
      h.Add(name, v);
    }
  }
  http::RemoveHopByHopHeaders(h);
  for (std::string_view n : {"Content-Length", "Host", "Trailer"}) h.Del(n);
  std::vector<std::string> proxy;
  for (const auto& f : h)
    if (HasPrefixFold(f.Name, "Proxy-")) proxy.push_back(f.Name);
  for (const auto& n : proxy) h.Del(n);
  return h;
}

std::optional<Error> CheckQuiraPath(std::string_view raw) {
  std::string_view path = raw.substr(0, raw.find('#'));
  path = path.substr(0, path.find('?'));
  auto decoded = http::PathUnescape(path);
  if (!decoded) return Error("Request is restricted");
  auto refused = [&] { return Errorf("Request %s is restricted", *decoded); };
  // As the check has always been: the raw path split at "/", the query in
  // its last part.
  if (Restricted(Split(raw, "/"))) return refused();
  std::string lower = ToLower(*decoded);
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos) return refused();
  std::vector<std::string> segs;
  for (auto& s : Split(*decoded, "/")) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(std::move(s));
  }
  if (Restricted(segs)) return refused();
  return std::nullopt;
}

RouteAnswer GraphQLRoute::Do(LocalRequest req) const {
  auto url = JoinURL(addr_, req.URL);
  if (!url) return RouteAnswer::Failed(0, url.error());
  return Send(client_, *url, req);
}

RouteAnswer QuiraRoute::Do(LocalRequest req) const {
  std::string path = req.URL.substr(kQuiraPrefix.size());
  if (auto refused = CheckQuiraPath(path)) return RouteAnswer::Failed(403, *refused);
  if (!addr_) return RouteAnswer::Failed(410, Error("VEXO Kel Service is not enabled"));
  auto url = JoinURL(*addr_, path);
  if (!url) return RouteAnswer::Failed(0, url.error());
  return Send(client_, *url, req);
}

namespace {
class RegistryReader : public IntValueGetter {
 public:
  Result<int64_t> GetIntValue(const std::string& keyPath, const std::string& valueName) override {
    return platform::Registry::Default().GetInt(keyPath, valueName);
  }
};
}  // namespace

std::shared_ptr<IntValueGetter> PlatformRegistry() { return std::make_shared<RegistryReader>(); }

Result<int64_t> RetryInt(const std::function<Result<int64_t>()>& read, int count, Nanos interval, TimeSource& clock) {
  Result<int64_t> r = Err("no tries");
  for (int i = 0; i < count; ++i) {
    if (i > 0) clock.Sleep(Context::Background(), interval);
    r = read();
    if (r || r.error().Is(platform::ErrRegistryNotFound)) return r;
  }
  return r;
}

uint64_t VMSConfig::GetAPIPort() const {
  auto clock = Clock ? Clock : SystemTime();
  auto reg = Reg ? Reg : PlatformRegistry();
  auto read = [&](std::string_view name) {
    return RetryInt([&] { return reg->GetIntValue(std::string(kVMSRegistryKey), std::string(name)); },
                    GetAPIPortRetryCount, GetAPIPortRetryInterval, *clock);
  };
  auto v = read(kReverseProxyPortInternal);
  if (!v) {
    if (!v.error().Is(platform::ErrRegistryNotFound))
      log::Warnf("Failed to get reverseProxyPortInternalKey in registry after %d retries, err: %s, attempting to read "
                 "reverseProxyPort key instead",
                 GetAPIPortRetryCount, v.error());
    v = read(kReverseProxyPort);
    if (!v) {
      if (!v.error().Is(platform::ErrRegistryNotFound))
        log::Warnf("Failed to get reverseProxyPortKey in registry after %d retries, err: %s, using defaultPort %d instead",
                   GetAPIPortRetryCount, v.error(), DefaultPort);
      return DefaultPort;
    }
  }
  if (*v > 0) return static_cast<uint64_t>(*v);
  log::Infof("reverseProxyPortInternalKey or reverseProxyPortKey is empty or negative, using defaultPort %d",
             DefaultPort);
  return DefaultPort;
}

RouteAnswer VMSRoute::Do(LocalRequest req) const {
  uint64_t port = config_.GetAPIPort();
  std::string base = Sprintf("%s://%s:%d", config_.Protocol, config_.Address, port);
  auto url = JoinURL(base, std::string_view(req.URL).substr(kVMSPrefix.size()));
  if (!url) return RouteAnswer::Failed(0, Errorf("failed to create VMS API request: %w", url.error()));
  log::Infof("Making request to local VMS API URL: %s", *url);
  auto a = Send(client_, *url, req);
  a.Status = a.Err ? 0 : a.Status;
  return a;
}

std::pair<int, std::optional<Error>> ReloadRoute::Reload(const DownlinkRequest& req) const {
  std::string text = req.Payload.value_or("");
  auto fail = [](Error e) { return std::make_pair(500, std::optional<Error>(std::move(e))); };
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  std::string id, serial;
  std::optional<Error> decodeErr;
  if (j.is_discarded()) {
    decodeErr = text.empty() ? Error("unexpected end of JSON input") : Error("invalid character in the reload payload");
  } else if (!j.is_object() && !j.is_null()) {
    decodeErr = Errorf("json: cannot unmarshal %s into a reload object", std::string(j.type_name()));
  } else {
    for (auto [key, out] : {std::pair{"deviceId", &id}, std::pair{"serialNumber", &serial}}) {
      const auto* v = FindKeyFold(j, key);
      if (!v || v->is_null()) continue;
      if (!v->is_string()) {
        decodeErr = Errorf("json: cannot unmarshal %s into field %s of type string", std::string(v->type_name()), key);
        break;
      }
      *out = v->get<std::string>();
    }
  }
  if (decodeErr) return fail(Errorf("failed to unmarshal: %s, corrId: %s, err: %w", text, req.CorrelationID, *decodeErr));
  if (id.empty() && serial.empty())
    return fail(Errorf("missing deviceId and serialNumber in metadata schedule, corrId: %s", req.CorrelationID));
  auto start = std::chrono::steady_clock::now();
  auto r = mes_->UpdateSchedules({id, serial});
  Nanos took = std::chrono::steady_clock::now() - start;
  if (!r) {
    log::Infof("Failed to handle metadata schedules reload for device: %s, serialNumber: %s, err: %s. Duration: %s", id,
               serial, r.error(), took);
    return fail(Errorf("failed to update metadata schedules: %w, corrId: %s", r.error(), req.CorrelationID));
  }
  log::Infof("Successfully handled metadata schedules reload for device: %s, serialNumber: %s. Duration: %s", id, serial,
             took);
  return {204, std::nullopt};
}

}  // namespace nw::edgelink
