#include "inventory/mdns/mdns.hpp"


#include "log/log.hpp"
#include "storage/types/logentry.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"

namespace nw::mdns {

namespace dd = deviceops::discovery;
using namespace std::chrono_literals;

std::string_view EnumName(ServiceType t) {
  switch (t) {
    case ServiceType::VexoNVRHTTP: return "VexoNVRHTTP";
    case ServiceType::VexoVideoHTTP: return "VexoVideoHTTP";
    case ServiceType::QUIRAHTTP: return "QUIRAHTTP";
    case ServiceType::QUIRAHTTPS: return "QUIRAHTTPS";
    default: return "UNKNOWN";
  }
}

Result<void> Validate(ServiceType t) {
  auto v = static_cast<uint8_t>(t);
  if (v < 1 || v > 4) return Err("Service type required");
  return {};
}

Result<void> Validate(const Service* s) {
  if (!s) return Err("Service required");
  if (!types::IsValidSerialNumber(s->SerialNumber)) return Err("Service serial number required");
  if (auto t = Validate(s->Type); !t) return t;
  if (!s->Location) return Err("Service location required");
  return {};
}

Service mapCandidate(const dd::Candidate& c) {
  Service s;
  s.SerialNumber = c.HardwareAddr.String();
  switch (c.ServiceType) {
    case dd::ServiceType::VexoVideo: s.Type = ServiceType::VexoVideoHTTP; break;
    case dd::ServiceType::VexoNVR: s.Type = ServiceType::VexoNVRHTTP; break;
    case dd::ServiceType::QuiraHTTP: s.Type = ServiceType::QUIRAHTTP; break;
    case dd::ServiceType::QuiraHTTPS: s.Type = ServiceType::QUIRAHTTPS; break;
    default: s.Type = ServiceType::Unknown;
  }
  s.Location = c.ServiceURL;
  return s;
}

Result<std::map<std::string, std::vector<Service>>> Discover(const Context& ctx, size_t queueSize, const std::string&,
                                                             Options options) {
  if (!options.Time) options.Time = SystemTime();
  auto [window, endWindow] = WithTimeoutOn(ctx, 5s, *options.Time);
  auto listener = options.Listen ? options.Listen(queueSize) : dd::ListenMDNS(queueSize);
  if (!listener) {
    endWindow();
    return Unexpected(listener.error());
  }
  std::unique_ptr<dd::Discoverer> d = std::move(*listener);
  // Without a query of its own the window only overhears other hosts.
  if (auto [sent, err] = d->Trigger(); !err) nw::log::Debugf("mDNS query: %v", err.error());

  Mutex mu;
  std::vector<Service> heard;  // in the order read
  Group reader;
  auto started = reader.Go(window, "mdns-read", [&](const Context& c) {
    while (auto cand = d->Read()) {
      if (c.Done()) continue;  // read on until Close, keep nothing
      Service s = mapCandidate(*cand);
      if (!Validate(&s)) continue;
      MutexLock l(mu);
      heard.push_back(std::move(s));
    }
  });
  if (started) window.Wait();
  auto closed = d->Close();
  reader.Wait();
  endWindow();
  if (!started) return Unexpected(started.error());
  (void)closed;

  std::map<std::string, std::vector<Service>> out;
  MutexLock l(mu);
  for (auto& s : heard) out[s.SerialNumber].push_back(std::move(s));
  return out;
}

}  // namespace nw::mdns
