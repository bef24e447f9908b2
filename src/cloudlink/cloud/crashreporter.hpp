#pragma once
// What the start-up's crash report needs of the provisioning and cloud
// components: the provisioned state, the MQTT key, and the upload of the
// crash text through a short-lived publisher of its own (deployment mode
// "unknown", a signer made from the MQTT key), made before the cloud side
// of the start-up exists.
//
//   cloud::CrashReporter services(prov, cloudClient, proxies, track, table);
//   watchdog::ReportPanicToCloud(text, services, std::string(mode::kVersion));

#include <memory>

#include "cloudlink/provisioning/handler.hpp"
#include "host/cloudenv/table.hpp"
#include "host/httpproxy/handler.hpp"
#include "host/track/track.hpp"
#include "host/watchdog/crashreport.hpp"
#include "httpclient/http.hpp"

namespace nw::cloud {

class CrashReporter : public watchdog::CrashReportServices {
 public:
  // `proxy` may be null (direct); `cloud` null: the built-in table.
  CrashReporter(std::shared_ptr<provisioning::Handler> prov, httpclient::Client client,
                std::shared_ptr<httpproxy::Handler> proxy, track::Track track,
                std::shared_ptr<const cloudenv::Table> cloud = nullptr);

  Result<watchdog::ProvisionedState> GetState(watchdog::ProvisionedState* partial) override;
  Result<std::string> MQTTPrivateKey() override;
  std::string Track() override;
  Result<void> PublishPanic(const watchdog::ProvisionedState& state, const std::string& keyID,
                            const std::string& keyPEM, const std::string& track, const std::string& version,
                            const std::string& text) override;

 private:
  std::shared_ptr<provisioning::Handler> prov_;
  httpclient::Client client_;
  std::shared_ptr<httpproxy::Handler> proxy_;
  track::Track track_;
  std::shared_ptr<const cloudenv::Table> cloud_;
};

}  // namespace nw::cloud
