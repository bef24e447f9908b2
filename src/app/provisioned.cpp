#include "app/provisioned.hpp"

#include "dsddbsettings/settings.hpp"
#include "log/log.hpp"
#include "mode/mode.hpp"
#include "watchdog/watchdog.hpp"

namespace nw::app {

void NotInThisBuild(const std::string& step) { nw::log::Infof("not in this build: %s", step); }

namespace {

Step Pending(std::string name) {
  return {name,
          [name](const Context&) {
            NotInThisBuild(name);
            return Result<void>{};
          },
          nullptr};
}

}  // namespace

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
      Pending("make, initialise and start the site handler"),
      Pending("give tracing the site and announce the provisioned site"),
      Pending("start the system log"),
      Pending("store the version in the site record and follow the connection URLs"),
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
      {"apply the recommended-firmware and tracked-OS options",
       [&f](const Context&) {
         dsddbsettings::HandleCommandLineParameters(*f.db, f.flags.recommended_fw_rule, f.flags.use_tracked_vexoos,
                                                    kNoValue);
         return Result<void>{};
       },
       nullptr},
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
      cloudSide(Pending("take the site's digital-signature handler")),
      cloudSide(Pending("start the cloud side")),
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
      cloudSide(Pending("start the resource watchdog")),
      cloudSide(Pending("start the cloud task loops")),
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
