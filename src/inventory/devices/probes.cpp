#include "inventory/devices/probes.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "deviceapi/deviceops/ops.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/image.hpp"
#include "deviceapi/quira/jsonread.hpp"
#include "host/deviceauth/auth.hpp"
#include "inventory/devices/basic_info.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devices {

const Error ErrDeviceNotReachable = Error::Sentinel("device not reachable");

namespace {

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// The address family of an address text: AF_INET, AF_INET6 or 0.
int AddressFamily(const std::string& ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return AF_INET;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) return AF_INET6;
  return 0;
}

std::string HostPort(const std::string& ip, int family, std::optional<int> port) {
  std::string host = family == AF_INET6 ? "[" + ip + "]" : ip;
  if (port) host += ":" + std::to_string(*port);
  return host;
}

// One anonymous request; the body closed unless the caller reads it.
Result<httpclient::Response> Send(const Context& ctx, const httpclient::Client& client, std::string method,
                                  std::string url, std::optional<std::string> body = {}, bool vexoHeader = false) {
  httpclient::Request req;
  req.Method = std::move(method);
  req.URL = std::move(url);
  req.Ctx = ctx;
  if (vexoHeader) deviceauth::AddMorvaneLineHeader(req);
  if (body) {
    req.Header.Set("Content-Type", "application/json");
    req.SetBody(std::move(*body));
  }
  return client.Do(std::move(req));
}

std::tm LocalTime(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm out{};
  localtime_r(&tt, &out);
  return out;
}

}  // namespace

// --- reverse lookups ----------------------------------------------------------

SystemResolver::SystemResolver() : pool_(WorkerPoolOptions{.Name = "reverse-dns", .Workers = 2, .QueueCapacity = 64}) {}
SystemResolver::~SystemResolver() { (void)pool_.Stop(); }
Result<void> SystemResolver::Start(const Context& ctx) { return pool_.Start(ctx); }
Result<void> SystemResolver::Stop(Nanos bound) { return pool_.Stop(bound); }

Result<std::vector<std::string>> SystemResolver::LookupAddr(const Context& ctx, const std::string& ip) {
  if (ctx.Done()) return Err("lookup %s: %w", ip, *ctx.Err());
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, ip.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, ip.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  } else {
    return Err("unrecognized address: %s", ip);
  }
  // Shared with the worker, which may finish after the caller gave up.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::string name;
  };
  auto st = std::make_shared<State>();
  auto submitted = pool_.TrySubmit([st, ss, len](const Context&) {
    char host[NI_MAXHOST] = {};
    int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    std::lock_guard l(st->mu);
    st->rc = rc;
    if (rc == 0) st->name = host;
    st->done = true;
    st->cv.notify_all();
  });
  if (!submitted) return Err("lookup %s: %w", ip, submitted.error());
  auto wake = ctx.OnDone([st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock l(st->mu);
  st->cv.wait(l, [&] { return st->done || ctx.Done(); });
  if (!st->done) return Err("lookup %s: %w", ip, ctx.Err().value_or(Error("context canceled")));
  if (st->rc != 0) return Err("lookup %s: %s", ip, std::string(gai_strerror(st->rc)));
  return std::vector<std::string>{st->name};
}

// --- the probes -----------------------------------------------------------------

Result<void> checkReachable(const Context& ctx, const httpclient::Client& client, types::Device& device,
                            const types::AddressBlocks& local) {
  const std::string ip = types::String(device.IP);
  const int family = AddressFamily(ip);
  if (family == 0) {
    // A host name (or anything else) from a report never becomes a request
    // target: the device counts as not reachable.
    nw::log::Warnf("invalid IP for device %q", device.DeviceID);
    if (!device.PresentationURL) device.PresentationURL = "";
    return Unexpected(ErrDeviceNotReachable);
  }
  if (local.Contains(ip)) {
    device.PresentationURL = ip == "127.0.0.1" ? "http://" + HostPort(ip, family, device.HTTPPort) + "/"
                                               : "http://" + HostPort(ip, family, std::nullopt) + "/";
    return {};
  }
  if (device.HTTPSPort && *device.HTTPSPort != 0) {
    std::string url = "https://" + HostPort(ip, family, device.HTTPSPort) + "/";
    if (auto resp = Send(ctx, client, "GET", url)) {
      resp->Body->Close();
      device.PresentationURL = url;
      nw::log::Debugf("device reachable on https %v", url);
      return {};
    }
  }
  if (device.HTTPPort && *device.HTTPPort != 0) {
    std::string url = "http://" + HostPort(ip, family, device.HTTPPort) + "/";
    if (auto resp = Send(ctx, client, "GET", url)) {
      resp->Body->Close();
      device.PresentationURL = url;
      nw::log::Debugf("device reachable on http %v", url);
      return {};
    }
  }
  if (!device.PresentationURL) device.PresentationURL = "http://" + HostPort(ip, family, std::nullopt) + "/";
  return Unexpected(ErrDeviceNotReachable);
}

const nlohmann::json* fetchJSONMapVal(const nlohmann::json& object, std::string_view path) {
  const nlohmann::json* current = &object;
  for (const std::string& part : Split(path, ".")) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(part);
    if (it == current->end()) return nullptr;
    if (!it->is_object()) return &*it;
    current = &*it;
  }
  return nullptr;
}

void fetchModelNameAnonymously(const Context& ctx, const httpclient::Client& client, types::Device& device) {
  const std::string base = types::String(device.PresentationURL);
  auto text = [](const nlohmann::json* v) -> std::optional<std::string> {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    std::string s = v->get<std::string>();
    if (IsBlank(s)) return std::nullopt;
    return s;
  };
  if (auto resp = Send(ctx, client, "GET", base + std::string(kGetBrandPath), std::nullopt, true)) {
    if (resp->StatusCode == 200) {
      auto body = resp->Body->ReadAll(kMaxModelNameAnswer);
      resp->Body->Close();
      if (body) {
        auto parsed = nlohmann::json::parse(*body, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object())
          if (auto name = text(fetchJSONMapVal(parsed, "Brand.ProdShortName"))) {
            device.ModelName = *name;
            return;
          }
      }
    } else {
      resp->Body->Close();
    }
  }
  auto resp = Send(ctx, client, "POST", base + std::string(kBasicDeviceInfoProbePath),
                   std::string(kUnrestrictedPropertiesBody), true);
  if (!resp) return;
  if (resp->StatusCode != 200) {
    resp->Body->Close();
    return;
  }
  auto body = resp->Body->ReadAll(kMaxModelNameAnswer);
  resp->Body->Close();
  if (!body) return;
  auto parsed = quira::jsonread::ParseObject(*body);
  if (!parsed) {
    nw::log::Warnf("[%s] the unrestricted properties are no JSON: %v", device.DeviceID, parsed.error());
    return;
  }
  if (auto name = text(fetchJSONMapVal(*parsed, "data.propertyList.ProdShortName"))) device.ModelName = *name;
}

void updateHostname(const Context& ctx, ReverseResolver& resolver, types::Device& device) {
  if (!device.IP) return;
  auto names = resolver.LookupAddr(ctx, *device.IP);
  if (names && !names->empty()) device.Hostname = names->front();
}

Result<SetupStateAnswer> probeSetupState(const Context& ctx, const httpclient::Client& client,
                                         const types::Device& device) {
  auto resp = Send(ctx, client, "GET", types::String(device.PresentationURL) + std::string(kSetupStatePath));
  if (!resp) return Unexpected(resp.error());
  resp->Body->Close();
  SetupStateAnswer out;
  if (resp->StatusCode == 401) {
    for (auto v : resp->Header.Values("Vexo-Setup"))
      if (v == "quira") out.InSetupState = true;
    if (auto serial = quira::cgi::ParseSerial(*resp)) out.ChallengeSerial = *serial;
  }
  return out;
}

std::pair<SetupStateAnswer, Result<void>> deviceInDefaultState(const Context& ctx, TimeSource& time,
                                                               const httpclient::Client& client,
                                                               const types::Device& device, int retries, Nanos pause) {
  SetupStateAnswer last;
  auto err = retryer(
      ctx, time,
      [&]() -> Result<void> {
        last = {};
        auto a = probeSetupState(ctx, client, device);
        if (!a) return Unexpected(a.error());
        last = *a;
        return {};
      },
      retries, pause, device);
  return {last, err};
}

std::map<std::string, std::string> ParseParamList(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view line = body.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An overlong line is skipped; the parameters after it still count.
    if (line.size() > kMaxParamLine) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

Result<std::map<std::string, std::string>> getParamCGIMap(const Context& ctx, const types::Device& device,
                                                          const deviceauth::IAuthenticationObserver& auth) {
  httpclient::Request req;
  req.URL = types::String(device.PresentationURL) + std::string(kParamListPath);
  req.Ctx = ctx;
  auto resp = deviceauth::DoAuth(std::move(req), kParamListTimeout, types::String(device.Username),
                                 types::String(device.Password), auth.IsBasicAllowed());
  if (!resp) return Unexpected(resp.error());
  if (resp->StatusCode == 401) {
    resp->Body->Close();
    return Unexpected(ErrUnexpected401);
  }
  if (resp->StatusCode != 200) {
    resp->Body->Close();
    return Err("getParamCGIMap returned %d", resp->StatusCode);
  }
  auto body = resp->Body->ReadAll(kMaxParamList);
  resp->Body->Close();
  if (!body) return Unexpected(body.error());
  return ParseParamList(*body);
}

bool shouldFetchSnapshot(const std::optional<TimePoint>& last, TimePoint now) {
  std::tm today = LocalTime(now);
  if (today.tm_hour != 12) return false;
  if (!last) return true;
  std::tm then = LocalTime(*last);
  return then.tm_year != today.tm_year || then.tm_mon != today.tm_mon || then.tm_mday != today.tm_mday;
}

Result<void> fillDeviceInfo(const Context& ctx, TimeSource& time, const std::string& user,
                            const std::string& password, const std::string& baseURL, types::Device& device,
                            bool thumbnailsAllowed) {
  namespace ops = deviceops::ops;
  auto [clientCtx, cancelClient] = WithTimeoutOn(ctx, kDeviceInfoTimeout, time);
  auto client = ops::NewClient(clientCtx, user, password, baseURL);
  cancelClient();
  if (!client) return Err("failed to create deviceops client: %w", client.error());
  const std::string model = types::String(device.ModelNumber);
  const std::string name = device.String();

  {  // memory cards
    auto [c, cancel] = WithTimeoutOn(ctx, kDeviceInfoTimeout, time);
    auto disks = client->GetDisks(c);
    cancel();
    if (disks) {
      std::vector<types::SDCard> cards;
      for (const auto& d : *disks) {
        if (d.Type != ops::DiskType::SDCard || d.Status == "disconnected") continue;
        cards.push_back(types::SDCard{.DiskID = d.DiskID, .FreeSize = 0, .Name = d.Name, .TotalSize = d.TotalSize});
      }
      device.SDCards = std::move(cards);
    } else if (disks.error().Is(ops::ErrUnexpectedDeviceResponse)) {
      nw::log::Errorf("[Deviceops] UnexpectedResponse: Failed to get disks for device %q model %q: %v", name, model,
                      disks.error());
    }
  }
  {  // own address
    auto [c, cancel] = WithTimeoutOn(ctx, kDeviceInfoTimeout, time);
    auto info = client->GetNetworkInfo(c);
    cancel();
    Result<std::string> address = info ? (info->IPAddress.IsValid()
                                              ? Result<std::string>(info->IPAddress.String())
                                              : Result<std::string>(Err("no IPAddress found in deviceops response")))
                                       : Result<std::string>(Unexpected(info.error()));
    if (address) {
      device.ExternalIP = *address;
    } else if (address.error().Is(ops::ErrUnexpectedDeviceResponse)) {
      nw::log::Errorf(
          "[Deviceops] UnexpectedResponse: Failed to get network device configuration for device %q model %q: %v",
          name, model, address.error());
    }
  }
  if (thumbnailsAllowed && types::IsTrue(device.IsPartOfSite) &&
      shouldFetchSnapshot(device.LastSnapshotTime, time.Now())) {
    auto [c, cancel] = WithTimeoutOn(ctx, kDeviceInfoTimeout, time);
    auto image = client->GetSnapshot(c, ops::Resolution{kThumbnailWidth, kThumbnailHeight});
    cancel();
    if (image) {
      if (auto jpeg = quira::EncodeJPEG(*image, kThumbnailQuality)) {
        device.Snapshot = std::vector<uint8_t>(jpeg->begin(), jpeg->end());
        device.LastSnapshotTime = time.Now();
      } else {
        nw::log::Errorf("Unable to obtain thumbnail: %v", jpeg.error());
      }
    } else if (image.error().Is(ops::ErrDeviceNotSupported)) {
      // The device takes no pictures.
    } else if (image.error().Is(ops::ErrUnexpectedDeviceResponse)) {
      nw::log::Errorf("[Deviceops] UnexpectedResponse: Unable to obtain thumbnail device %q model %q: %v", name, model,
                      image.error());
    } else {
      nw::log::Errorf("Unable to obtain thumbnail: %v", image.error());
    }
  }
  return {};
}

Result<void> retryer(const Context& ctx, TimeSource& time, const std::function<Result<void>()>& step, int retries,
                     Nanos pause, const types::Device& copy) {
  auto orUnknown = [](const std::optional<std::string>& s) { return s ? *s : std::string("Unknown"); };
  const std::string id = copy.DeviceID.empty() ? std::string("Unknown") : copy.DeviceID;
  std::optional<Error> last;
  for (int n = 0; n <= retries;) {
    if (ctx.Done()) return {};
    ++n;
    nw::log::Debugf("RETRY_DEVICE_OPERATION: making call nbr: %d", n);
    auto r = step();
    if (r) return {};
    if (ctx.Done()) {
      nw::log::Debugf("Context was canceled after retry func was called.");
      return {};
    }
    last = r.error();
    nw::log::Debugf("RETRY_DEVICE_OPERATION: Retry(%d) the device job on device: %s, firmware: %s, model: %s, err: %v",
                    n, id, orUnknown(copy.FirmwareVersion), orUnknown(copy.ModelName), *last);
    // The pause is not cut short: a cancellation is seen at the next turn.
    time.Sleep(Context::Background(), pause);
  }
  nw::log::Warnf("RETRY_DEVICE_OPERATION: The device job failed on device: %s, firmware: %s, model: %s, err: %v", id,
                 orUnknown(copy.FirmwareVersion), orUnknown(copy.ModelName), *last);
  return Unexpected(*last);
}

}  // namespace nw::devices
