#pragma once
// The nodeward's wiring of the metrics service: the start entry New (track
// check, the 5-minute wait, then the service until the root context ends),
// the device source that turns the site's device records into the service's
// device records, the log writer that pours the service's JSON records into
// the program log, the request signer over the site's digital signature and
// the cloud request client over the shared cloud HTTP client.
//
//   auto err = vexometricservice::New(root, state.CloudEnv, devicesOf(registry), false, orgID, signer,
//                                     {.SiteID = ..., .Track = track, .Version = ..., .HTTPClient = cloud,
//                                      .AppName = "", .SiteHandler = siteOf(handler)}, options);
//   if (!err) log::Errorf("Qmx could not be started: %v", err.error());
//
// New blocks while the service runs and returns when the context ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloudlink/digitalsignature/signature.hpp"
#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/service.hpp"
#include "host/track/track.hpp"
#include "httpclient/http.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"

namespace nw::vexometricservice {

// The site's devices with their models, sorted by serial ("serial_ASC"), and
// the site record; both safe for concurrent callers.
using SiteDevicesFunc = std::function<std::vector<types::DeviceWithModel>()>;
using SiteFunc = std::function<types::Site()>;

struct StartConfig {
  std::string SiteID;
  track::Track Track;
  std::string Version;
  std::shared_ptr<httpclient::Client> HTTPClient;
  std::string AppName;
  SiteFunc SiteHandler;
};

struct Options {
  // None: the system clock.
  TimeSourcePtr Time{};
  Nanos StartWait = std::chrono::minutes(5);
  // The gateway's base URL and the IP echo endpoint of the environment.
  metrics::Endpoints Cloud{};
  // The engine's options (data folder, environment, the collection loops).
  metrics::RunOptions Run{};
};

// "invalid track" unless the track maps to one of the metrics tracks.
Result<std::string> validateTrack(const std::string& name, const std::string& experimentalName);

// The device source.
std::vector<metrics::Device> GetDevices(const SiteDevicesFunc& devices, const SiteFunc& site);

// The service's records into the program log, each at its level, as one
// line; a record that is not JSON is refused.
class QMXLogWriter : public metrics::Writer {
 public:
  Result<size_t> Write(std::string_view record) override;

 private:
  std::mutex mu_;
};

class Signer : public metrics::OnboardingRequestSigner {
 public:
  explicit Signer(std::shared_ptr<digitalsignature::Handler> h) : h_(std::move(h)) {}
  Result<void> SignRequest(const Context& ctx, httpclient::Header& headers) override;

 private:
  std::shared_ptr<digitalsignature::Handler> h_;
};

// "vexometricsservice: client is nil" without a client.
class Client : public metrics::Doer {
 public:
  explicit Client(std::shared_ptr<httpclient::Client> c) : c_(std::move(c)) {}
  Result<httpclient::Response> Do(httpclient::Request req) override;

 private:
  std::shared_ptr<httpclient::Client> c_;
};

// "failed to validate track: %w", "failed to start QMX: %w".
Result<void> New(const Context& ctx, const std::string& cloudEnv, SiteDevicesFunc devices, bool embedded,
                 const std::string& orgID, std::shared_ptr<digitalsignature::Handler> digitalSignature,
                 StartConfig config, Options options = {});

}  // namespace nw::vexometricservice
