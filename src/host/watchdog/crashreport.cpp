/*
 * Gathers the identity, key and track needed to publish a panic text, and gives up with a log line
 * at the first one it can't do without. The key is fetched only once both IDs are known.
 */
#include "host/watchdog/crashreport.hpp"

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::watchdog {

void ReportPanicToCloud(const std::string& panicText, CrashReportServices& services, const std::string& version) {
  ProvisionedState partial;
  ProvisionedState state;
  if (auto s = services.GetState(&partial); s) {
    state = *s;
  } else {
    nw::log::Errorf("Inconsistent provisioning state: %v", s.error());
    // A failed read may still have filled in both IDs, and those are enough to go on.
    state = partial;
  }
  if (state.OrgID.empty() || state.SiteID.empty()) {
    nw::log::Warnf("Could not publish panic because not provisioned");
    return;
  }
  auto key = services.MQTTPrivateKey();
  if (!key) {
    nw::log::Warnf("Could not get MQTT private key from database: %v", key.error());
    return;
  }
  std::string kid = Sprintf("%s_%s", state.OrgID, state.SiteID);
  std::string track = services.Track();
  if (auto r = services.PublishPanic(state, kid, *key, track, version, panicText); !r)
    nw::log::Warnf("could not publish panic %v", r.error());
}

}  // namespace nw::watchdog
