// The device proxy and onboarding of the local API host, and the device
// proxy round tripper that the device-access proxy sends token requests
// through.

#include "accessproxy/deviceaccess/authorization.hpp"
#include "api/deviceproxy/deviceproxy.hpp"
#include "api/onboarding/onboarding.hpp"
#include "app/apihost.hpp"
#include "app/device_proxy.hpp"
#include "host/cloudenv/table.hpp"
#include "log/log.hpp"
#include "remote/remoteaccess/handler.hpp"

namespace nw::app {
namespace {

// The registry as the proxy's and the onboarding run's device source.
class RegistryOfTheProxy final : public deviceproxy::DeviceGetter, public onboarding::DevicesHandler {
 public:
  explicit RegistryOfTheProxy(std::shared_ptr<devices::Handler> r) : r_(std::move(r)) {}
  std::pair<types::Device, bool> GetDevice(const std::string& id) override {
    if (!r_) return {types::Device{}, false};
    return r_->GetDevice(id);
  }
  std::vector<std::string> GetAllSiteDeviceIDs() override { return r_ ? r_->GetAllSiteDeviceIDs() : std::vector<std::string>{}; }

 private:
  std::shared_ptr<devices::Handler> r_;
};

// The device-access proxy's look-up, for the round tripper.
class AccessDevices final : public deviceproxy::DeviceGetter {
 public:
  explicit AccessDevices(std::shared_ptr<deviceaccess::DeviceGetter> d) : d_(std::move(d)) {}
  std::pair<types::Device, bool> GetDevice(const std::string& id) override { return d_->GetDevice(id); }

 private:
  std::shared_ptr<deviceaccess::DeviceGetter> d_;
};

// The round tripper, also choosing the device of a websocket handshake.
class DeviceProxyTripper final : public httpclient::RoundTripper, public deviceaccess::DeviceUpgradeTarget {
 public:
  explicit DeviceProxyTripper(std::shared_ptr<deviceproxy::ProxyRoundTripper> rt) : rt_(std::move(rt)) {}
  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override { return rt_->RoundTrip(req); }
  Result<Target> PrepareUpgrade(httpclient::Request& req) override {
    if (auto refusal = rt_->Prepare(req)) return Target{std::move(*refusal), "", ""};
    Target t;
    if (req.Credentials) t.User = req.Credentials->Username, t.Password = req.Credentials->Password;
    req.Credentials.reset();
    return t;
  }

 private:
  std::shared_ptr<deviceproxy::ProxyRoundTripper> rt_;
};

class SiteOfOnboarding final : public onboarding::SiteHandler {
 public:
  explicit SiteOfOnboarding(std::shared_ptr<site::Handler> s) : s_(std::move(s)) {}
  void MustUpdateSite(types::Site site) override { s_->MustUpdateSite(std::move(site)); }
  std::string SiteID() override { return s_->GetSite().ID; }
  bool CloudConnected() override { return s_->GetAnnounceInfo().CloudConnected; }

 private:
  std::shared_ptr<site::Handler> s_;
};

// The deployer as the onboarding run uses it.
class DeployerOfOnboarding final : public onboarding::Deployer {
 public:
  explicit DeployerOfOnboarding(std::shared_ptr<devicesoftwaredeployer::Handler> d) : d_(std::move(d)) {}
  void SetOnboardingRunning(bool on) override { d_->SetOnboardingRunning(on); }
  void ApplyDeviceManagement(const std::vector<std::string>& dm) override { d_->ApplyDeviceManagement(dm); }
  Result<void> DeployApplications(const std::vector<onboarding::DeviceApps>& apps) override {
    std::vector<devicesoftwaredeployer::DeviceApplications> in;
    for (const auto& a : apps) in.push_back({a.DeviceID, a.AppIDs});
    auto r = d_->DeployApplications(in, true);
    if (!r) return Unexpected(r.error());
    return {};
  }
  std::vector<types::SupportedApplication> SupportedApplications() override {
    return d_->DeviceInfoProvider().SupportedApplications();
  }
  void SetDeviceSoftwareUpdateDelay(Nanos delay) override { d_->SetDeviceSoftwareUpdateDelay(delay); }
  Result<void> SetAutomatedFirmwareUpgrades(bool on) override { return d_->SetAutomatedFirmwareUpgrades(on); }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> d_;
};

// The site's remote-access keys and status for the onboarding run.
class RemoteAccessOfOnboarding final : public onboarding::RemoteAccess {
 public:
  explicit RemoteAccessOfOnboarding(std::shared_ptr<remoteaccess::Handler> h) : h_(std::move(h)) {}
  Result<std::string> ProvisionNewKeys() override { return h_->ProvisionNewKeys(); }
  Result<void> EnableKey(const std::string& publicKey) override { return h_->EnableKey(publicKey); }
  int Status() override { return static_cast<int>(h_->Status()); }
  void Start() override { h_->Start(); }
  void Stop() override { h_->Stop(); }

 private:
  std::shared_ptr<remoteaccess::Handler> h_;
};

// The on-device remote-access app for the onboarding run.
class RemoteAccessDevicesOfOnboarding final : public onboarding::RemoteAccessDevices {
 public:
  explicit RemoteAccessDevicesOfOnboarding(std::shared_ptr<remoteaccess::DeviceHandler> h) : h_(std::move(h)) {}
  void InstallAndProvisionDeviceRemoteAccess(const types::DeviceRemoteAccessStatusAndConfig& config,
                                             const types::Device& device) override {
    h_->InstallAndProvisionDeviceRemoteAccess(config, device);
  }

 private:
  std::shared_ptr<remoteaccess::DeviceHandler> h_;
};

}  // namespace

deviceaccess::DeviceRoundTripperFactory DeviceProxyRoundTripper(std::string machineID) {
  return [machineID](std::shared_ptr<deviceops::fetch::AuthTransport> credentials,
                     std::shared_ptr<deviceaccess::DeviceGetter> devices) -> std::shared_ptr<httpclient::RoundTripper> {
    auto rt = std::make_shared<deviceproxy::ProxyRoundTripper>(std::move(credentials),
                                                               std::make_shared<AccessDevices>(std::move(devices)), machineID);
    return std::make_shared<DeviceProxyTripper>(std::move(rt));
  };
}

std::pair<std::string, http::Handler> DeviceProxyRoute(ProvisionedFrame& f) {
  auto transport = deviceproxy::NewCredentialTransport(f.deviceProxyTransport);
  auto proxy = deviceproxy::NewProxy(std::make_shared<RegistryOfTheProxy>(f.registry), std::move(transport), false);
  auto limit = ReadCountSetting(cloudenv::SettingsPath("."), deviceproxy::kMaxBodyBytesSetting, 0, int64_t{1} << 40);
  if (!limit) throw MustError(limit.error());
  uint64_t maxBody = *limit ? static_cast<uint64_t>(**limit) : deviceproxy::kDefaultMaxBodyBytes;
  return deviceproxy::Routes(http::ReverseProxy::AsHandler(std::move(proxy)), maxBody);
}

std::pair<std::string, http::Handler> OnboardingRoute(ProvisionedFrame& f, const Context& root) {
  onboarding::Deps d;
  d.eventSourceHandler = f.store;
  d.siteHandler = std::make_shared<SiteOfOnboarding>(f.siteHandler);
  d.db = f.db;
  d.devicesHandler = std::make_shared<RegistryOfTheProxy>(f.registry);
  if (f.deployer) d.dsdHandler = std::make_shared<DeployerOfOnboarding>(f.deployer);
  if (f.remoteAccess) d.remoteAccessHandler = std::make_shared<RemoteAccessOfOnboarding>(f.remoteAccess);
  if (f.remoteAccessDevices)
    d.remoteAccessDeviceHandler = std::make_shared<RemoteAccessDevicesOfOnboarding>(f.remoteAccessDevices);
  d.done = [] { nw::log::Infof("Onboarding done"); };
  d.time = f.onboardingTime;
  d.ctx = root;
  f.onboarding = onboarding::Handler::New(std::move(d));
  return f.onboarding->Routes();
}

}  // namespace nw::app
