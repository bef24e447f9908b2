#include "app/provisioned.hpp"

#include "app/diagnostics.hpp"
#include "app/startup.hpp"
#include "log/log.hpp"
#include "mode/mode.hpp"
#include "telemetry/telemetry.hpp"
#include "watchdog/watchdog.hpp"

namespace nw::app {

void NotInThisBuild(const std::string& step) { nw::log::Infof("not in this build: %s", step); }

namespace {

struct QuiraSwitch : site::BasicAuthSwitch {
  explicit QuiraSwitch(std::shared_ptr<quiranew::Quira> q) : devices(std::move(q)) {}
  void AllowBasicAuth(bool allowed) override { devices->AllowBasicAuth(allowed); }
  std::shared_ptr<quiranew::Quira> devices;
};

// Step 35: the site handler reads and refreshes the site record; without a
// record the provisioned start cannot go on.
Result<void> StartSiteHandler(ProvisionedFrame& f, const Context& root) {
  auto file = f.cfg->GetFileConfig();
  auto opts = f.siteOptions;
  if (!opts.Cloud) opts.Cloud = f.cloud;
  auto h = site::Handler::New(f.db, f.store, f.proxies, f.cfg, mode::Current().String(), file.Ports.API, kKelPort,
                              file.MaxNbrOfSiteDevices, f.prov, BasicAuthSwitchOf(f.ownDevices), std::move(opts));
  if (auto r = h->Init(); !r) nw::log::Panicf("%v", r.error());
  if (auto r = h->Start(root); !r) {
    (void)h->Stop();
    return r;
  }
  f.siteHandler = std::move(h);
  f.site = f.siteHandler->GetSite();
  return {};
}

// The heartbeat first: its sends go through the publisher.
void StopCloudSide(ProvisionedFrame& f, Nanos bound) {
  const auto begun = std::chrono::steady_clock::now();
  if (f.heartbeat) (void)f.heartbeat->Stop(bound);  // an overrun ends with the process
  if (!f.publisher) return;
  if (bound != Nanos::max())
    bound = std::max(Nanos::zero(),
                     bound - std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now() - begun));
  (void)f.publisher->Stop(bound);
}

// Step 61: the publisher of the site's own cloud traffic and the heartbeat
// that tells the site handler whether the cloud can be reached.
Result<void> StartCloudSide(ProvisionedFrame& f, const Context& root) {
  // A failed start stops what it started here: the frame stops only the
  // steps that started in full.
  auto fail = [&f](Error e) -> Result<void> {
    StopCloudSide(f, Nanos::max());
    return Unexpected(std::move(e));
  };
  f.publisher = cloud::Publisher::New(f.track.Name(), f.track.ExperimentalName(), f.state.CloudEnv, f.signer,
                                      f.siteHandler->OrgID(), f.siteHandler->SiteID(), mode::Current().String(),
                                      std::string(mode::kVersion), f.proxies, f.prov, *f.cloudClient,
                                      {.Cloud = f.cloud});
  if (auto r = f.publisher->Start(root); !r) return fail(r.error());
  auto tls = f.publisher->TLSPublisher();
  if (auto r = RemoveBundlesDir(); !r) nw::log::Debugf("failed to remove bundles dir: %v", r.error());
  NotInThisBuild("the metrics service");
  f.heartbeat = cloud::HeartbeatConnection::New(tls, f.proxies);
  if (auto r = f.heartbeat->StartV3(root); !r) return fail(r.error());
  if (auto r = f.heartbeat->Start(root); !r) return fail(r.error());
  if (auto r = f.siteHandler->RegisterSiteConnection(root, f.heartbeat->StatusStream()); !r) return fail(r.error());
  NotInThisBuild("the entity publisher");
  NotInThisBuild("the warranty handler's cloud side");
  NotInThisBuild("the user-event handler");
  NotInThisBuild("the log publisher");
  return {};
}

Step Pending(std::string name) {
  return {name,
          [name](const Context&) {
            NotInThisBuild(name);
            return Result<void>{};
          },
          nullptr};
}

}  // namespace

std::shared_ptr<site::BasicAuthSwitch> BasicAuthSwitchOf(std::shared_ptr<quiranew::Quira> devices) {
  if (!devices) return nullptr;
  return std::make_shared<QuiraSwitch>(std::move(devices));
}

std::vector<Step> ProvisionedSteps(ProvisionedFrame& f) {
  // A step of the cloud side: runs only where the site has an organisation
  // CA certificate, and is silent on a test site (step "read the
  // organisation CA certificate" said so once).
  auto cloudSide = [&f](Step s) {
    auto start = std::move(s.start);
    s.start = [&f, start](const Context& root) { return f.orgCA ? start(root) : Result<void>{}; };
    return s;
  };
  // Steps after a test publication start nothing.
  auto unlessPublished = [&f](Step s) {
    auto start = std::move(s.start);
    s.start = [&f, start](const Context& root) { return f.testPublication ? Result<void>{} : start(root); };
    return s;
  };

  std::vector<Step> steps = {
      // Phase D, the provisioned core.
      {"read the update track again",
       [&f](const Context&) {
         f.track = track::GetTrack(*f.db);
         nw::log::Infof("Controller is provisioned in %q and on track %q", f.state.CloudEnv, f.track.String());
         return Result<void>{};
       },
       nullptr},
      {"make, initialise and start the site handler",
       [&f](const Context& root) { return StartSiteHandler(f, root); },
       [&f](Nanos bound) {
         if (f.siteHandler) (void)f.siteHandler->Stop(bound);  // an overrun ends with the process
       }},
      {"give tracing the site and announce the provisioned site",
       [&f](const Context&) {
         telemetry::SetSiteValues({f.state.CloudEnv,
                                   telemetry::DeploymentRing(f.track.Name(), f.track.ExperimentalName()),
                                   f.siteHandler->OrgID(), f.siteHandler->SiteID()});
         nw::log::Debugf("Set announce message to the provisioned information");
         NotInThisBuild("the LAN announcer's provisioned announcements");
         return Result<void>{};
       },
       nullptr},
      SystemLogStep([&f] { return SystemLogInputs{f.store, f.site.ID, f.proxies, f.updateError}; }, &f.systemLog),
      {"store the version in the site record and follow the connection URLs",
       [&f](const Context& root) {
         f.site = f.siteHandler->UpdateSiteVersion(f.site, f.track);
         // Joined when the site handler stops.
         return f.siteHandler->StartConnectionURLs(root);
       },
       nullptr},
      Pending("log the start-up banner and check the cloud storage reachability"),
      Pending("hand the track to self-update and start it"),
      Pending("make the device authentication observer"),
      Pending("make the device API handlers"),
      {"read the organisation CA certificate",
       [&f](const Context&) {
         auto ca = f.prov->X509Certificate(provisioning::CertID::OrgCA);
         if (ca) {
           f.orgCA = std::make_shared<const crypto::Certificate>(std::move(*ca));
         } else if (ca.error().Is(database::ErrValueNotFound)) {
           nw::log::Warnf("Test site with empty organization CA certificate, %v", ca.error());
         } else {
           nw::log::Panicf("Could not obtain organization CA certificate, %v", ca.error());
         }
         return Result<void>{};
       },
       nullptr},
      Pending("make the policy engine"),
      {"get the software-delivery base URL",
       [&f](const Context&) {
         auto url = watchdog::GetDSDCloudBaseURL(f.state.CloudEnv, *f.cloud);
         if (!url) throw MustError(url.error());
         f.dsdBaseURL = *url;
         return Result<void>{};
       },
       nullptr},
      Pending("make the warranty handler"),
      Pending("make and start the device registry"),
      Pending("make the core settings and register their handlers"),
      Pending("start the periodic status report"),
      Pending("apply the recommended-firmware and tracked-OS options"),
      Pending("make the device software deployer"),
      Pending("make the device-account handler"),
      Pending("start the policy engine and the deployer"),
      Pending("make and start the device model catalogue"),
      Pending("make the remote-access handlers"),
      Pending("make the task service, the user-event handler and the user-connection handler"),
      Pending("make the device-management API, the device proxy and the device-access proxy"),
      {"read the server certificates",
       [&f](const Context&) {
         auto certs = f.prov->TLSCertificates(provisioning::CertID::Server, std::nullopt);
         std::optional<http::TLSConfig> tls;
         if (certs && !certs->empty()) {
           if (auto key = certs->front().KeyPEM())
             tls = http::TLSConfig{certs->front().ChainPEM(), *key, http::TLSVersion::TLS12};
         }
         if (!tls) nw::log::Errorf("Unable to obtain cloud TLS certificates");
         f.serverTLS = std::move(tls);
         return Result<void>{};
       },
       nullptr},
      // Phase E, only with an organisation CA certificate.
      cloudSide(Pending("serve the local API")),
      cloudSide({"take the site's digital-signature handler",
                 [&f](const Context&) {
                   auto signer = f.siteHandler->Signer();
                   if (!signer) throw MustError(signer.error());
                   f.signer = *signer;
                   return Result<void>{};
                 },
                 nullptr}),
      cloudSide({"start the cloud side", [&f](const Context& root) { return StartCloudSide(f, root); },
                 [&f](Nanos bound) { StopCloudSide(f, bound); }}),
      cloudSide({"publish the test entries",
                 [&f](const Context&) {
                   if (f.flags.publish_log != kNoValue || f.flags.publish_panic != kNoValue) {
                     NotInThisBuild("publish a test log entry or crash report: the cloud publishers");
                   }
                   return Result<void>{};
                 },
                 nullptr}),
      cloudSide(Pending("start the log publisher")),
      cloudSide(Pending("start the metadata events")),
      cloudSide(Pending("start remote access")),
      cloudSide(ResourceWatchdogStep(f)),
      cloudSide({"start the cloud task loops",
                 [&f](const Context&) {
                   f.tasks.emplace(f.publisher->TLSPublisher(),
                                   f.publisher->ServiceURL(cloudenv::service::TaskManager));
                   NotInThisBuild("the cloud task push and pull loops");
                   return Result<void>{};
                 },
                 nullptr}),
      // Phase F, always once provisioned.
      Pending("launch the task dispatchers"),
      {"start the firmware feature flags",
       [&f](const Context&) {
         if (f.track.Name() == "alpha") NotInThisBuild("start the firmware feature flags");
         return Result<void>{};
       },
       nullptr},
      {"log the end of the start-up",
       [&f](const Context&) {
         nw::log::Infof("StartedNW: %s, %s, %s, track: %q", mode::kVersion, f.cfg->HostName(), f.cfg->MachineID(),
                        f.track.String());
         return Result<void>{};
       },
       nullptr},
  };
  // A test publication returns at once: nothing after it starts.
  bool after = false;
  for (auto& s : steps) {
    if (after) s = unlessPublished(std::move(s));
    if (s.name == "publish the test entries") after = true;
  }
  return steps;
}

}  // namespace nw::app
