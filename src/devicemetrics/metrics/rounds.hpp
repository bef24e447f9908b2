#pragma once
// The diagnostics collection rounds: at every tick of the round period
// (and at once), when the organisation has opted in, every eligible device
// is visited at its own second of the local hour (the FNV-1a hash of its
// serial modulo 3600), its document made by the Processor and batched by
// the relayer. Slots are timers on the injectable clock; a unit's work runs
// on the bounded pool of 64 workers, each within 90 s.
//
// Also here: the work-unit adapter (device records to work units with the
// site's organisation data) and the device proxy client through which every
// device request goes with the device's current credentials.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devicemetrics/metrics/diagnostics.hpp"
#include "devicemetrics/metrics/service.hpp"
#include "devicemetrics/metrics/servicemetrics.hpp"
#include "httpclient/http.hpp"
#include "util/workerpool.hpp"

namespace nw::metrics {

uint32_t secondFromSerialNumber(std::string_view serial);
// The wait from `now` (its local wall clock) to the slot's next second of
// the hour, 0 to 3599 s. `utcOffset` gives the local offset of a time.
// With a shorter `period` the slots repeat every `period` seconds of the
// local clock instead (the slot taken modulo it).
Nanos shouldWaitFor(uint32_t slot, TimePoint now, const std::function<Nanos(TimePoint)>& utcOffset = {},
                    uint32_t period = 3600);
// The local time zone's offset at `t` (localtime_r).
Nanos LocalOffset(TimePoint t);
// Unix seconds in lower-case hex, then the site ID's bytes in hex.
std::string RoundID(TimePoint now, std::string_view siteID);

class NwAdapter {
 public:
  NwAdapter(std::shared_ptr<DeviceGetter> devices, std::string siteID, std::string orgID, std::string endpoint,
            std::vector<std::string> clientIDs, std::string track, Location location)
      : devices_(std::move(devices)),
        siteID_(std::move(siteID)),
        orgID_(std::move(orgID)),
        endpoint_(std::move(endpoint)),
        clientIDs_(std::move(clientIDs)),
        track_(std::move(track)),
        location_(std::move(location)) {}
  std::vector<WorkUnit> GetDevices(Logger* log = nullptr) const;

 private:
  std::shared_ptr<DeviceGetter> devices_;
  std::string siteID_, orgID_, endpoint_;
  std::vector<std::string> clientIDs_;
  std::string track_;
  Location location_;
};

// Looks the device up by serial for every request and answers its
// challenge with a fresh authenticating layer over `transport`.
class DeviceProxyClient : public RequestPerformer {
 public:
  DeviceProxyClient(std::shared_ptr<httpclient::RoundTripper> transport, std::shared_ptr<DeviceGetter> devices,
                    std::shared_ptr<Logger> log, bool muteCancellation)
      : transport_(std::move(transport)), devices_(std::move(devices)), log_(std::move(log)), mute_(muteCancellation) {}
  Result<httpclient::Response> Perform(const Context& ctx, const std::string& method, const WorkUnit& unit,
                                       const std::string& contentType, const std::string& url,
                                       std::string body) override;
  // Waits on the transport (which must run exchanges without a waiting
  // thread), the authentication's steps included; keep this client alive
  // until `done` has run.
  void StartPerform(const Context& ctx, const std::string& method, const WorkUnit& unit, const std::string& url,
                    httpclient::ResponseFunc done) override;

 private:
  struct Prepared {
    std::shared_ptr<httpclient::AsyncRoundTripper> auth;
    httpclient::Request req;
  };
  Result<Prepared> prepare(const Context& ctx, const std::string& method, const WorkUnit& unit,
                           const std::string& contentType, const std::string& url, std::string body);
  // Logs a failed exchange, unless muted.
  static void noteFailure(const Result<httpclient::Response>& resp, const Context& ctx, Logger* log, bool mute);

  std::shared_ptr<httpclient::RoundTripper> transport_;
  std::shared_ptr<DeviceGetter> devices_;
  std::shared_ptr<Logger> log_;
  bool mute_;
};

struct RoundOptions {
  // The device transport (none: the device client without proxy, keep-alive
  // or certificate checks).
  std::shared_ptr<httpclient::RoundTripper> DeviceTransport{};
  size_t Workers = 64;
  Nanos UnitLimit = std::chrono::seconds(90);
  std::function<Nanos(TimePoint)> UTCOffset{};
  // The seconds over which a round's devices are spread, each at the
  // second its serial number picks.
  uint32_t SlotPeriodSeconds = kDefaultSlotPeriodSeconds;
};

// One round's device work: each unit at its slot; waits for all of them
// (or for ctx). Errors go to `onError` ("failed to process: %w").
Result<void> FullFill(const Context& ctx, const std::vector<WorkUnit>& units, const std::string& siteID,
                      Processor& processor, WorkerPool& pool, TimeSource& time, const RoundOptions& options,
                      const std::function<void(const Error&)>& onError);

// The loop of the rounds, until ctx ends.
void CollectMetrics(const Context& ctx, const CollectorParams& params, RoundOptions options = {});

}  // namespace nw::metrics
