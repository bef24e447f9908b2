#include "inventory/ssdp/ssdp.hpp"

#include <curl/curl.h>

#include <unordered_set>
#include <vector>

#include "inventory/discovery/handler.hpp"
#include "inventory/discovery/ssdp.hpp"
#include "log/log.hpp"
#include "util/group.hpp"
#include "util/strings.hpp"
#include "util/sync.hpp"
#include "util/workerpool.hpp"

namespace nw::ssdp {

namespace dd = deviceops::discovery;
namespace desc = discovery::ssdp;
using namespace std::chrono_literals;

namespace {

constexpr size_t kFetchSlots = 150;

struct URLParts {
  std::string host;  // IPv6 in brackets
  std::optional<std::string> port;
};

std::optional<URLParts> ParseURL(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string text(url);
  std::optional<URLParts> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts p;
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK) p.host = v;
    curl_free(v);
    v = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &v, 0) == CURLUE_OK) p.port = v;
    curl_free(v);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

Result<void> Validate(const Device* d) {
  if (!d) return Err("ssdp: device required");
  if (!discovery::IsDeviceSerial(d->DiscoveredDeviceID)) return Err("ssdp: invalid device ID");
  if (!d->Location) return Err("ssdp: device location required");
  return {};
}

std::pair<std::string, int> parseEndpoint(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return {"", 80};
  std::string address = u->host;
  int port = 80;
  if (u->port) {
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    if (auto p = ParseDecimal(*u->port); p && *p >= 0 && *p <= 65535) port = static_cast<int>(*p);
  }
  return {address, port};
}

Device deviceFromXML(const desc::xmlDevice& x) {
  Device d;
  d.SerialNumber = ToUpper(x.SerialNumber);
  d.DiscoveredDeviceID = d.SerialNumber;
  d.FriendlyName = x.FriendlyName;
  d.Manufacturer = x.Manufacturer;
  d.ModelName = x.ModelName;
  d.ModelNumber = x.ModelNumber;
  d.PresentationURL = x.PresentationURL;
  std::tie(d.IP, d.HTTPPort) = parseEndpoint(x.PresentationURL);
  if (ParseURL(x.PresentationURL)) d.Location = x.PresentationURL;
  return d;
}

Result<desc::xmlDevice> fetchDeviceInfo(const Context& ctx, const httpclient::Client& client, const dd::Candidate& c) {
  if (c.Location.empty()) return Err("ssdp: empty device location");
  // Answers come from any host of the LAN: only the sender's own
  // description is fetched.
  std::string sender = c.IP.find(':') != std::string::npos ? "[" + c.IP + "]" : c.IP;
  if (auto ok = desc::checkLocation(c.Location, sender); !ok) return Err("ssdp: %w", ok.error());
  httpclient::Request req;
  req.URL = c.Location;
  req.Ctx = ctx;
  req.Header.Set("Vexo-Orig-sw", "true");
  auto resp = client.Do(std::move(req));
  if (!resp) return Err("http request: %w", resp.error());
  struct Closer {
    httpclient::Response& r;
    ~Closer() {
      if (r.Body) r.Body->Close();
    }
  } closer{*resp};
  if (resp->StatusCode != 200) return Err("invalid status code from %s: %d", RedactURL(c.Location), resp->StatusCode);
  auto body = resp->Body->ReadAll(desc::kMaxDescriptionBytes);
  if (!body) return Unexpected(body.error());
  return desc::parseSSDPXml(*body);
}

Result<std::map<std::string, Device>> Discover(const Context& ctx, size_t queueSize, const std::string&,
                                               Options options) {
  if (!options.Time) options.Time = SystemTime();
  auto [window, endWindow] = WithTimeoutOn(ctx, 10s, *options.Time);
  auto listener = options.Listen ? options.Listen(queueSize) : dd::ListenSSDP(queueSize);
  if (!listener) {
    endWindow();
    return Err("ssdp listen: %w", listener.error());
  }
  std::unique_ptr<dd::Discoverer> d = std::move(*listener);
  // The listener has no multicast socket: without a search nothing answers.
  if (auto [sent, err] = d->Trigger(); !err) nw::log::Debugf("SSDP search: %v", err.error());
  const httpclient::Client client = options.Client ? *options.Client : desc::DescriptionClient();

  WorkerPool fetches({.Name = "ssdp-fetch", .Workers = kFetchSlots, .QueueCapacity = 1});
  Mutex mu;
  std::vector<deviceResult> outcomes;  // in the order they ended
  Group reader;
  auto started = fetches.Start(window);
  if (started)
    started = reader.Go(window, "ssdp-read", [&](const Context& c) {
      std::unordered_set<std::string> seen;
      while (auto cand = d->Read()) {
        if (c.Done()) continue;  // read on until Close, fetch nothing
        // Once per description, whatever the letter case.
        if (!seen.insert(ToUpper(cand->Location)).second) continue;
        // Waits while every slot is busy; the window's end drops it.
        (void)fetches.Submit(c, [&, cand = std::move(*cand)](const Context& fc) {
          if (fc.Done()) return;
          auto x = fetchDeviceInfo(fc, client, cand);
          MutexLock l(mu);
          if (x)
            outcomes.push_back({std::move(*x), std::nullopt});
          else
            outcomes.push_back({{}, x.error()});
        });
      }
    });
  if (started) window.Wait();
  (void)d->Close();
  reader.Wait();
  // The fetches' requests end with the window.
  (void)fetches.Stop();
  endWindow();
  if (!started) return Unexpected(started.error());

  std::map<std::string, Device> out;
  MutexLock l(mu);
  for (const deviceResult& r : outcomes) {
    if (r.Err) {
      nw::log::Debugf("SSDP device error: %v", *r.Err);
      continue;
    }
    Device dev = deviceFromXML(r.XMLDevice);
    if (auto ok = Validate(&dev); !ok) {
      nw::log::Debugf("SSDP device validation failed: %v", ok.error());
      continue;
    }
    out[dev.SerialNumber] = std::move(dev);
  }
  return out;
}

}  // namespace nw::ssdp
