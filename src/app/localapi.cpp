#include "app/localapi.hpp"

#include "app/apihost.hpp"
#include "app/device_proxy.hpp"
#include "app/device_wiring.hpp"
#include "app/frame.hpp"
#include "app/program.hpp"
#include "app/services.hpp"
#include "cloudlink/provisioning/handler.hpp"
#include "cloudlink/userevents/handler.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "host/cloudenv/table.hpp"
#include "host/mode/mode.hpp"
#include "log/log.hpp"
#include "remote/remoteaccess/handler.hpp"
#include "sitelog/systemreport/report.hpp"

namespace nw::app {

namespace {

// The API reads policies through the engine.
class PoliciesOfTheAPI final : public devicemanagement::PolicySource {
 public:
  explicit PoliciesOfTheAPI(std::shared_ptr<policy::Handler> h) : handler_(std::move(h)) {}
  std::vector<types::Policy> All(const std::optional<std::string>& id, const std::vector<std::string>& tags) override {
    return handler_->All(id, tags);
  }
  bool ZMOCompatible() override { return handler_->ZMOCompatible(); }

 private:
  std::shared_ptr<policy::Handler> handler_;
};

// The device-account policy's accounts, as the site query lists them.
class AccountsOfTheAPI final : public devicemanagement::DeviceAccountPolicy {
 public:
  explicit AccountsOfTheAPI(std::shared_ptr<deviceaccount::Handler> h) : handler_(std::move(h)) {}
  Result<std::vector<devicemanagement::DeviceAccountStatus>> ListAccountsInPasswordPolicy(const Context& ctx) override {
    auto list = handler_->ListAccountsInPasswordPolicy(ctx);
    if (!list) return Unexpected(list.error());
    std::vector<devicemanagement::DeviceAccountStatus> out;
    out.reserve(list->size());
    for (const auto& a : *list) out.push_back({a.Username, a.AppliedSuccessCount, a.AppliedFailedCount});
    return out;
  }
  Result<void> SetAccountInPasswordPolicy(const Context& ctx, const std::string& username,
                                          const std::string& password) override {
    return handler_->SetAccountInPasswordPolicy(ctx, username, password);
  }

 private:
  std::shared_ptr<deviceaccount::Handler> handler_;
};

// What the deployer offers: firmware policy rules and installable apps.
class SoftwareOffersOfTheAPI final : public devicemanagement::SoftwareOffers {
 public:
  explicit SoftwareOffersOfTheAPI(std::shared_ptr<devicesoftwaredeployer::Handler> h) : handler_(std::move(h)) {}
  std::vector<types::FirmwarePolicyType> FirmwarePolicyRules() override { return handler_->FirmwarePolicyRules(); }
  std::vector<devicemanagement::InstallableApp> InstallableUVROs() override {
    std::vector<devicemanagement::InstallableApp> out;
    for (auto& a : handler_->InstallableUVROs()) out.push_back({a.AppID, std::move(a.NiceName)});
    return out;
  }
  Result<std::vector<std::string>> InstallableUVROForDevices(const std::vector<std::string>& deviceIDs,
                                                             int appID) override {
    return handler_->InstallableUVROForDevices(deviceIDs, appID);
  }
  std::optional<types::Policy> policyExists(const types::FirmwarePolicyType& rule) override {
    return handler_->policyExists(rule);
  }
  bool IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& rule) override {
    return handler_->IsSupportedFirmwarePolicyRule(rule);
  }
  Result<void> SetFirmwarePolicyRule(const types::FirmwarePolicyType& rule,
                                     const std::vector<std::string>& deviceIDs) override {
    return handler_->SetFirmwarePolicyRule(rule, deviceIDs);
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> handler_;
};

// The deployer's application deployments behind the API's app mutations;
// the site record says which apps are prebundled.
class AppDeploymentsOfTheAPI final : public devicemanagement::ApplicationDeployer {
 public:
  AppDeploymentsOfTheAPI(std::shared_ptr<devicesoftwaredeployer::Handler> h, std::shared_ptr<site::Handler> site)
      : handler_(std::move(h)), site_(std::move(site)) {}
  Result<devicemanagement::AppDeployments> DeployApplications(
      const std::vector<devicemanagement::DeviceApplications>& apps, bool force) override {
    std::vector<devicesoftwaredeployer::DeviceApplications> in;
    for (const auto& a : apps) in.push_back({a.DeviceID, a.AppIDs});
    auto r = handler_->DeployApplications(in, force);
    if (!r) return Unexpected(r.error());
    devicemanagement::AppDeployments out{.Started = r->Pending, .FailedDevices = {}};
    for (const auto& e : r->Errors) out.FailedDevices.push_back(e.DeviceID);
    return out;
  }
  Result<void> RemoveApplication(const std::string& deviceID, int appID, bool force) override {
    return handler_->RemoveApplication(deviceID, appID, force);
  }
  Result<void> SetApplicationState(const std::string& deviceID, int appID, const std::string& state) override {
    return handler_->SetApplicationState(deviceID, appID, state);
  }
  std::vector<devicemanagement::SupportedApp> SupportedApplications() override {
    std::vector<devicemanagement::SupportedApp> out;
    if (auto apps = site_->GetSite().SupportedApplications)
      for (const auto& a : *apps) out.push_back({static_cast<int>(a.ID), a.IsPrebundled});
    return out;
  }

 private:
  std::shared_ptr<devicesoftwaredeployer::Handler> handler_;
  std::shared_ptr<site::Handler> site_;
};

// The remote-access handler's key life cycle behind the API's site
// mutations.
class RemoteAccessOfTheAPI final : public devicemanagement::RemoteAccessKeys {
 public:
  explicit RemoteAccessOfTheAPI(std::shared_ptr<remoteaccess::Handler> h) : h_(std::move(h)) {}
  Result<std::string> ProvisionNewKeys() override { return h_->ProvisionNewKeys(); }
  Result<void> EnableKey(const std::string& publicKey) override { return h_->EnableKey(publicKey); }
  Result<void> DisableKey() override { return h_->DisableKey(); }
  void Start() override { h_->Start(); }
  void Stop() override { h_->Stop(); }

 private:
  std::shared_ptr<remoteaccess::Handler> h_;
};

// The API's user events, stored by the user-event handler.
class UserEventsOfTheAPI final : public devicemanagement::UserEventRegistry {
 public:
  explicit UserEventsOfTheAPI(std::shared_ptr<userevents::Handler> h) : handler_(std::move(h)) {}
  void RegisterUserEventsLogError(std::span<const devicemanagement::UserEvent> events) override {
    std::vector<userevents::Event> out;
    out.reserve(events.size());
    for (const auto& e : events) {
      userevents::Event u;
      u.UserID = e.UserID;
      u.Operation = e.Operation;
      u.Timestamp = e.Timestamp;
      const auto& d = e.Data;
      if (d.DeviceID) u.Data.Device = userevents::Device{*d.DeviceID};
      if (d.PolicyID || d.PolicyName) u.Data.Policy = userevents::Policy{d.PolicyID.value_or(""), d.PolicyName.value_or("")};
      if (d.AppID) u.Data.App = userevents::App{*d.AppID, ""};
      if (d.DeviceUserName) u.Data.DeviceUser = userevents::DeviceUser{*d.DeviceUserName};
      u.Data.AppState = d.AppState.value_or("");
      u.Data.FirmwarePolicyRule = d.FirmwarePolicyRule.value_or("");
      out.push_back(std::move(u));
    }
    handler_->RegisterUserEventsLogError(std::span<const userevents::Event>(out));
  }

 private:
  std::shared_ptr<userevents::Handler> handler_;
};

}  // namespace

std::unique_ptr<LocalAPI> LocalAPI::MustServe(const Context& ctx, LocalAPIInputs in, const apiserver::Mounts& mounts) {
  std::unique_ptr<LocalAPI> api(new LocalAPI());
  const bool withCertificate = in.tls.has_value();
  const http::TLSConfig tls = in.tls.value_or(http::TLSConfig{});
  // Each attempt gets new layers and a tracker of its own.
  auto layers = [&] {
    auto tracker = in.newTracker();
    if (auto r = tracker->Start(ctx); !r) throw MustError(r.error());
    api->trackers_.push_back(tracker);
    return LocalHostLayers(in.orgCA, in.orgID, tracker, in.time);
  };
  auto host = apiserver::ServeTLS(in.port, tls, mounts, layers(), in.host);
  if (host) {
    nw::log::Debugf("serving TLS on port: %d", in.port);
  } else {
    nw::log::Warnf("failed to bind tcp listener on :%d, %v. Trying random port instead...", in.port, host.error());
    host = apiserver::ServeTLSRandomPort(tls, mounts, layers(), in.host);
    if (!host) Raise("failed to bind tcp listener on random port: %v", host.error());
    nw::log::Debugf("serving TLS on port: %d", (*host)->Port());
    if (in.storeAPIPort) in.storeAPIPort((*host)->Port());
  }
  api->host_ = std::move(*host);
  if (!withCertificate && in.readCertificate) {
    // Every handshake fails until a certificate is installed: try again on
    // the clock until one can be had.
    auto* h = api->host_.get();
    (void)api->retry_.Go(ctx, "server-certificate-retry", [h, read = in.readCertificate, time = in.time](const Context& c) {
      while (time->Sleep(c, kCertificateRetry)) {
        auto next = read();
        if (!next) continue;
        if (auto r = h->SetCertificate(*next); !r) {
          nw::log::Errorf("Unable to install the server TLS certificate: %v", r.error());
          continue;
        }
        nw::log::Infof("Installed the server TLS certificate");
        return;
      }
    });
  }
  return api;
}

Result<void> LocalAPI::Stop() {
  (void)retry_.Stop();
  Result<void> out;
  if (host_) out = host_->Shutdown();
  for (auto& t : trackers_) t->Stop();
  return out;
}

LocalAPI::~LocalAPI() { (void)Stop(); }

std::optional<http::TLSConfig> ReadServerTLS(provisioning::Handler& prov) {
  auto certs = prov.TLSCertificates(provisioning::CertID::Server, std::nullopt);
  if (!certs || certs->empty()) return std::nullopt;
  auto key = certs->front().KeyPEM();
  if (!key) return std::nullopt;
  return http::TLSConfig{certs->front().ChainPEM(), *key, http::TLSVersion::TLS12};
}

namespace {

// The API's user-connection reports go to the system log.
class SystemLogUsers : public userconnection::Logger {
 public:
  explicit SystemLogUsers(std::shared_ptr<systemlog::Handler> log) : log_(std::move(log)) {}
  void UserAttached(const std::string& user, int count) override { log_->UserAttached(user, count); }
  void UserDetached(const std::string& user, TimePoint lastSeen, int count) override {
    log_->UserDetached(user, lastSeen, count);
  }

 private:
  std::shared_ptr<systemlog::Handler> log_;
};

std::shared_ptr<userconnection::Handler> NewTracker(const std::shared_ptr<systemlog::Handler>& log) {
  if (!log) return userconnection::New(std::make_shared<userconnection::LogOnlyLogger>());
  return userconnection::New(std::make_shared<SystemLogUsers>(log));
}

// The API's system report: written in the data folder beside the
// database, answered in base64; the process's root ends a report under way.
class SystemReportOfTheAPI final : public devicemanagement::SystemReportGenerator {
 public:
  SystemReportOfTheAPI(std::string folder, Context root) : root_(std::move(root)) {
    systemreport::Options o;
    o.Folder = std::move(folder);
    o.Version = std::string(mode::kVersion);
    o.ServiceName = kServiceName;
    o.SecretKeys = SecretBucketKeys();
    gen_ = systemreport::Generator::New(std::move(o));
  }
  Result<std::string> GenerateFromAPI(const std::string& text, std::optional<int64_t> maxSize) override {
    return gen_->GenerateFromAPI(root_, text, maxSize);
  }

 private:
  Context root_;
  std::shared_ptr<systemreport::Generator> gen_;
};

}  // namespace

Result<void> MakeAPIServices(ProvisionedFrame& f, const Context& root) {
  f.taskService = std::make_shared<tasks::TaskService>(f.db, f.store->Sealer(), f.taskWakeups);
  auto tracker = NewTracker(f.systemLog);
  if (auto r = tracker->Start(root); !r) return r;
  f.apiUsers = tracker;
  return {};
}

Result<void> MakeDeviceManagementAPI(ProvisionedFrame& f, const Context& root) {
  devicemanagement::HandlerDeps deps;
  deps.resolver.eventsource = f.store;
  // The devices and policies queries and the conversions' lookups.
  deps.resolver.devicesHandler = f.registry;
  if (f.policies) deps.resolver.policyHandler = std::make_shared<PoliciesOfTheAPI>(f.policies);
  deps.resolver.policyEngine = f.policies;
  deps.resolver.database = f.db;
  if (f.deviceAccounts) deps.resolver.deviceAccountHandler = std::make_shared<AccountsOfTheAPI>(f.deviceAccounts);
  deps.resolver.track = f.track.String();
  deps.resolver.httpProxyHandler = f.proxies;
  deps.resolver.siteHandler = f.siteHandler;
  deps.resolver.configHandler = f.cfg;
  deps.resolver.systemReport = std::make_shared<SystemReportOfTheAPI>(DataFolderOf(*f.db), root);
  deps.resolver.systemLogHandler = f.systemLog;
  // The local tasks of addDevicesToSiteV2 and discoverAndAddDevices, and
  // taskGroup; the deployer's offers.
  deps.resolver.taskRepo = f.taskService;
  if (f.deployer) deps.resolver.deployer = std::make_shared<SoftwareOffersOfTheAPI>(f.deployer);
  if (f.deployer) deps.resolver.appDeployer = std::make_shared<AppDeploymentsOfTheAPI>(f.deployer, f.siteHandler);
  if (f.remoteAccess) deps.resolver.remoteAccess = std::make_shared<RemoteAccessOfTheAPI>(f.remoteAccess);
  // The discovery rounds: the deviceDiscoveryResult subscription follows
  // them, triggerDeviceDiscovery asks for one.
  deps.resolver.discovery = DiscoveryOf(f.registry);
  deps.discoverDone = DiscoverDoneOf(f.registry);
  if (f.userEvents) deps.resolver.userEventHandler = std::make_shared<UserEventsOfTheAPI>(f.userEvents);
  // The cost bound of an operation, each from the settings file when it is
  // set there.
  const std::string settings = cloudenv::SettingsPath(".");
  auto depth = ReadCountSetting(settings, kAPIMaxQueryDepthSetting, 1, 10'000);
  if (!depth) return Unexpected(depth.error());
  if (*depth) deps.maxQueryDepth = static_cast<int>(**depth);
  auto aliases = ReadCountSetting(settings, kAPIMaxQueryAliasesSetting, 1, 10'000'000);
  if (!aliases) return Unexpected(aliases.error());
  if (*aliases) deps.maxQueryAliases = static_cast<size_t>(**aliases);
  auto cost = ReadCountSetting(settings, kAPIMaxQueryCostSetting, 1, int64_t{1} << 50);
  if (!cost) return Unexpected(cost.error());
  if (*cost) deps.maxQueryCost = static_cast<double>(**cost);
  deps.orgID = f.siteHandler->OrgID();
  deps.orgCACert = f.orgCA;
  deps.userConnectionHandler = f.apiUsers;
  f.api = devicemanagement::Handler::New(std::move(deps));
  f.deviceProxyRoute = DeviceProxyRoute(f);
  return {};
}

Result<void> ServeLocalAPI(ProvisionedFrame& f, const Context& root) {
  if (!f.api || !f.deviceProxyRoute) return Err("the device-management API was not made");
  auto routes = f.api->Routes(root);
  if (!routes) return Unexpected(routes.error());

  LocalAPIInputs in;
  in.port = f.cfg->GetFileConfig().Ports.API;
  in.orgCA = f.orgCA;
  in.orgID = f.siteHandler->OrgID();
  in.tls = f.serverTLS;
  in.readCertificate = [prov = f.prov] { return ReadServerTLS(*prov); };
  in.newTracker = [log = f.systemLog] { return NewTracker(log); };
  in.storeAPIPort = [site = f.siteHandler](int port) {
    types::Site s;
    s.APIPort = port;
    site->MustUpdateSite(std::move(s));
  };
  in.host = f.apiHostOptions;
  in.time = f.apiTime;
  f.localAPI = LocalAPI::MustServe(root, std::move(in), {*f.deviceProxyRoute, *routes, OnboardingRoute(f, root)});
  return {};
}

void StopLocalAPI(ProvisionedFrame& f, Nanos bound) {
  if (f.localAPI) (void)f.localAPI->Stop();
  if (f.onboarding) (void)f.onboarding->Stop(bound);
  // The GraphQL server's subscriptions run from the moment it serves.
  if (f.api) (void)f.api->Stop(bound);
}

}  // namespace nw::app
