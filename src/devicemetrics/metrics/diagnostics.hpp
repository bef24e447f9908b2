#pragma once
// One device's diagnostics: the device app's data page, wrapped with a time
// line and sections about the collection into a diagnostics document and
// handed to the relayer.
//
//   UnitCollector device{proxy, "deviceDiagnostics", "", "3.272.0"};
//   Processor p{relayer, "dovrane-stable", "VexoMetricsService(NW)/3.272.0", &device, counter};
//   auto err = p.Process(ctx, roundID, unit);
//
// The data page is read whole into memory, at most kMaxDataPage bytes: a
// larger announced length fails the unit before reading, and so does a
// body that grows past it. A device counts as collected once the relayer
// has accepted its document.

#include <memory>
#include <string>
#include <vector>

#include "devicemetrics/metrics/relayer.hpp"
#include "devicemetrics/metrics/workunit.hpp"
#include "httpclient/http.hpp"
#include "util/clock.hpp"

namespace nw::metrics {

inline constexpr int64_t kMaxDataPage = 64ll << 20;

// One authenticated request to the device of a unit (the device proxy
// client).
class RequestPerformer {
 public:
  virtual ~RequestPerformer() = default;
  virtual Result<httpclient::Response> Perform(const Context& ctx, const std::string& method, const WorkUnit& unit,
                                               const std::string& contentType, const std::string& url,
                                               std::string body) = 0;
  // The same request, without a body, with no thread waiting for the
  // answer: `done` gets it once its head is in, on the transport's thread
  // (it must not block there). A performer that cannot fails it.
  virtual void StartPerform(const Context& ctx, const std::string& method, const WorkUnit& unit,
                            const std::string& url, httpclient::ResponseFunc done) {
    (void)ctx, (void)method, (void)unit, (void)url;
    done(Err("the device requests of this performer need a waiting thread"));
  }
};

class MetricsStatsPerformer {
 public:
  virtual ~MetricsStatsPerformer() = default;
  virtual void Increase() = 0;
};

struct PluginOutput {
  std::string Title;
  std::string Content;
};

// The document: the time line ("2025-01-31T09:05:00Z\n"), the data page
// (with "\n" added when it lacks one), then each section with content.
std::string NewDocument(TimePoint time, std::string_view data, const std::vector<PluginOutput>& sections);

// The collection ID: Unix microseconds in lower-case hex, then the serial's
// bytes in hex.
std::string CollectionID(TimePoint now, std::string_view serial);

struct Collected {
  std::unique_ptr<httpclient::ResponseBody> Body;  // null: nothing to send
  int64_t Length = 0;
};

class UnitCollector {
 public:
  UnitCollector(std::shared_ptr<RequestPerformer> proxy, std::string uvroName, std::string appName,
                std::string version)
      : DeviceProxyClient(std::move(proxy)),
        UvroName(std::move(uvroName)),
        NWAppName(std::move(appName)),
        NWVersion(std::move(version)) {}
  // The data page's answer: "Response from unit is nil", "Unexpected HTTP
  // status from device: %s", the length's parse error, "data page too
  // large: %d bytes, %d maximum".
  Result<Collected> Collect(const Context& ctx, const WorkUnit& unit);
  std::string formatUvroURL(const WorkUnit& unit) const;

  const std::shared_ptr<RequestPerformer> DeviceProxyClient;
  const std::string UvroName;
  const std::string NWAppName;
  const std::string NWVersion;
};

class Processor {
 public:
  Processor(std::shared_ptr<APIGWMessageRelayer> relay, std::string integrationName, std::string collectionTool,
            std::shared_ptr<UnitCollector> device, std::shared_ptr<MetricsStatsPerformer> stats, TimeSourcePtr time)
      : Relay(std::move(relay)),
        IntegrationName(std::move(integrationName)),
        CollectionTool(std::move(collectionTool)),
        Device(std::move(device)),
        stats_(std::move(stats)),
        time_(std::move(time)) {}
  Result<void> Process(const Context& ctx, const std::string& roundID, const WorkUnit& unit);

  const std::shared_ptr<APIGWMessageRelayer> Relay;
  const std::string IntegrationName;
  const std::string CollectionTool;
  const std::shared_ptr<UnitCollector> Device;

 private:
  std::shared_ptr<MetricsStatsPerformer> stats_;
  TimeSourcePtr time_;
};

}  // namespace nw::metrics
