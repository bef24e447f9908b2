#include "devicemetrics/vexometricservice/service.hpp"

#include <nlohmann/json.hpp>

#include "devicemetrics/metrics/cores.hpp"
#include "devicemetrics/metrics/rounds.hpp"
#include "log/log.hpp"

namespace nw::vexometricservice {

Result<std::string> validateTrack(const std::string& name, const std::string& experimentalName) {
  std::string looked = name == "experimental" ? Sprintf("%s-%s", name, experimentalName) : name;
  if (looked == "beta" || looked == "alpha" || looked == "stable" || looked == "nightly") return looked;
  if (looked == "experimental-qyx") return std::string("stage");
  return Err("invalid track");
}

std::vector<metrics::Device> GetDevices(const SiteDevicesFunc& devices, const SiteFunc& site) {
  std::vector<metrics::Device> out;
  auto list = devices ? devices() : std::vector<types::DeviceWithModel>{};
  types::Site s = site ? site() : types::Site{};
  for (const auto& dm : list) {
    const types::Device& d = dm.Device;
    if (!d.IsPartOfSite.value_or(false)) continue;
    if (!d.NetworkStatus || *d.NetworkStatus != types::NetworkStatus::Reachable) continue;
    if (!d.CredentialsStatus.value_or(false)) continue;
    if (!d.PresentationURL) {
      nw::log::Debugf("qmx/device: PresentationURL is nil");
      continue;
    }
    if (!d.FirmwareVersion) {
      nw::log::Debugf("qmx/device: FirmwareVersion is nil");
      continue;
    }
    if (!d.Username) {
      nw::log::Debugf("qmx/device: Username is nil");
      continue;
    }
    if (!d.Password) {
      nw::log::Debugf("qmx/device: Password is nil");
      continue;
    }
    metrics::Device m;
    m.SerialNumber = d.DeviceID;
    m.URI = *d.PresentationURL;
    m.FirmwareVersion = *d.FirmwareVersion;
    m.Username = *d.Username;
    m.Password = *d.Password;
    if (s.UvroRuntime.value_or(false) && s.MachineID.value_or("") == d.DeviceID && s.Onboarding &&
        !s.Onboarding->DeviceProfileID.empty())
      m.DeviceProfileID = s.Onboarding->DeviceProfileID;
    int https = d.HTTPSStatus ? static_cast<int>(*d.HTTPSStatus) : 0;
    if (https == 0) m.HTTPSStatus = "UNKNOWN";
    else if (https == 1) m.HTTPSStatus = "NOT_SUPPORTED";
    else if (https == 2) m.HTTPSStatus = "SUPPORTED";
    else {
      nw::log::Warnf("Could not parse HTTPS status for device %v", d);
      continue;
    }
    if (!d.DeviceType || (*d.DeviceType != "VEXO" && *d.DeviceType != "ONVIF")) {
      nw::log::Warnf("Could not parse device type for device %v", d);
      continue;
    }
    m.DeviceType = *d.DeviceType;
    out.push_back(std::move(m));
  }
  return out;
}

Result<size_t> QMXLogWriter::Write(std::string_view record) {
  std::lock_guard l(mu_);
  auto j = nlohmann::json::parse(record, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("invalid character in the log record");
  std::string level;
  if (auto it = j.find("level"); it != j.end() && it->is_string()) level = it->get<std::string>();
  std::string_view text = record;
  if (text.ends_with("\r\n")) text.remove_suffix(2);
  if (text.ends_with("\n")) text.remove_suffix(1);
  auto loc = std::source_location::current();
  if (level == "panic") nw::log::PanicMessage(loc, std::string(text));
  nw::log::LogLevel at = nw::log::LogLevel::Info;
  if (level == "debug") at = nw::log::LogLevel::Debug;
  else if (level == "warn") at = nw::log::LogLevel::Warn;
  else if (level == "error") at = nw::log::LogLevel::Error;
  auto h = nw::log::Default();
  if (h && h->Enabled(at)) h->LogWithVarCallerLine(at, loc, std::string(text));
  return record.size();
}

Result<void> Signer::SignRequest(const Context&, httpclient::Header& headers) {
  if (!h_) return Err("private key can not be nil");
  return h_->SignRequest(&headers);
}

Result<httpclient::Response> Client::Do(httpclient::Request req) {
  if (!c_) return Err("vexometricsservice: client is nil");
  return c_->Do(std::move(req));
}

namespace {

class Adapter : public metrics::DeviceGetter {
 public:
  explicit Adapter(std::shared_ptr<metrics::DeviceAdapter> a) : a_(std::move(a)) {}
  std::vector<metrics::TranslatedDevice> GetDevices() override { return a_->GetDevices(); }
  Result<metrics::TranslatedDevice> GetDevice(const std::string& serial) override { return a_->GetDevice(serial); }

 private:
  std::shared_ptr<metrics::DeviceAdapter> a_;
};

}  // namespace

Result<void> New(const Context& ctx, const std::string& cloudEnv, SiteDevicesFunc devices, bool embedded,
                 const std::string& orgID, std::shared_ptr<digitalsignature::Handler> digitalSignature,
                 StartConfig config, Options options) {
  auto track = validateTrack(config.Track.Name(), config.Track.ExperimentalName());
  if (!track) return Err("failed to validate track: %w", track.error());
  auto writer = std::make_shared<QMXLogWriter>();
  auto time = options.Time ? options.Time : SystemTime();
  nw::log::Infof("Waiting 5m before starting QMX...");
  if (!time->Sleep(ctx, options.StartWait)) return {};
  nw::log::Infof("Starting QMX...");

  // The adapter's own lines (firmware it cannot read, profile names) go to
  // the service's log like the engine's.
  auto adapterLog = std::make_shared<metrics::Logger>(time, writer);
  SiteFunc site = config.SiteHandler;
  auto adapter = std::make_shared<metrics::DeviceAdapter>([devices, site] { return GetDevices(devices, site); },
                                                          adapterLog);
  auto signer = std::make_shared<Signer>(std::move(digitalSignature));
  auto client = std::make_shared<Client>(config.HTTPClient);
  metrics::RunConfig rc{.CloudEnv = cloudEnv,
                        .OrgID = orgID,
                        .SiteID = config.SiteID,
                        .Track = *track,
                        .Embedded = embedded,
                        .AppName = config.AppName,
                        .Version = config.Version,
                        .LogWriter = writer};
  options.Run.Time = time;
  if (!options.Run.CollectMetrics)
    options.Run.CollectMetrics = [](const Context& c, const metrics::CollectorParams& p) { metrics::CollectMetrics(c, p); };
  if (!options.Run.CollectCores)
    options.Run.CollectCores = [](const Context& c, const metrics::CollectorParams& p) { metrics::CollectCores(c, p); };
  if (auto r = metrics::Run(ctx, signer, std::make_shared<Adapter>(adapter), client, rc, options.Cloud, options.Run);
      !r)
    return Err("failed to start QMX: %w", r.error());
  return {};
}

}  // namespace nw::vexometricservice
