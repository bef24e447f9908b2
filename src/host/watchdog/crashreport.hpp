#pragma once
// At start, the standard-error text a crashed previous run left behind is
// sent to the cloud.

#include <functional>
#include <string>

#include "util/error.hpp"

namespace nw::watchdog {

struct ProvisionedState {
  std::string OrgID, SiteID, CloudEnv;
};

// What the crash report needs of the provisioning and cloud components.
class CrashReportServices {
 public:
  virtual ~CrashReportServices() = default;
  // The state; on failure the error and whatever values could be read.
  virtual Result<ProvisionedState> GetState(ProvisionedState* partial) = 0;
  // The private key of the MQTT certificate (PEM).
  virtual Result<std::string> MQTTPrivateKey() = 0;
  virtual std::string Track() = 0;
  // Publishes the text through a cloud publisher signed with the key under
  // the key ID "<org>_<site>", deployment mode "unknown".
  virtual Result<void> PublishPanic(const ProvisionedState& state, const std::string& keyID, const std::string& keyPEM,
                                    const std::string& track, const std::string& version, const std::string& text) = 0;
};

// Every failure is logged; nothing is returned.
void ReportPanicToCloud(const std::string& panicText, CrashReportServices& services, const std::string& version);

}  // namespace nw::watchdog
