#pragma once
// The local API host of a provisioned site with an organisation CA
// certificate: the device-management API on the configured API port behind
// the local host's layers, with one fall-back to a port the system chooses
// (stored in the site record), and the server certificate tried again every
// 60 s while the host serves without one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/devicemanagement/api.hpp"
#include "api/server/server.hpp"
#include "api/userconnection/userconnection.hpp"
#include "crypto/x509.hpp"
#include "http/tls.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::provisioning {
class Handler;
}

namespace nw::app {

inline constexpr std::chrono::seconds kCertificateRetry{60};

struct LocalAPIInputs {
  int port = 0;
  std::shared_ptr<const crypto::Certificate> orgCA;
  std::string orgID;
  // The server certificate of step "read the server certificates"; absent
  // when it could not be read.
  std::optional<http::TLSConfig> tls;
  // Reads the server certificate again (every kCertificateRetry while none
  // is installed).
  std::function<std::optional<http::TLSConfig>()> readCertificate;
  // Makes the activity-logging layer's user-connection tracker, one per
  // host attempt.
  std::function<std::shared_ptr<userconnection::Handler>()> newTracker;
  // Stores the port the system chose in the site record.
  std::function<void(int port)> storeAPIPort;
  apiserver::Options host{};
  TimeSourcePtr time = SystemTime();
};

class LocalAPI {
 public:
  // Serves `mounts` as step 59 says; raises "failed to bind tcp listener on
  // random port: %v" when the fall-back fails too.
  static std::unique_ptr<LocalAPI> MustServe(const Context& ctx, LocalAPIInputs in, const apiserver::Mounts& mounts);
  ~LocalAPI();
  Result<void> Stop();
  uint16_t Port() const { return host_->Port(); }

 private:
  LocalAPI() = default;
  std::unique_ptr<apiserver::Host> host_;
  std::vector<std::shared_ptr<userconnection::Handler>> trackers_;
  Group retry_;
};

struct ProvisionedFrame;

// The server certificate of the Server identity with its key, at least
// TLS 1.2; absent when it cannot be read.
std::optional<http::TLSConfig> ReadServerTLS(provisioning::Handler& prov);

// Step "serve the local API": serves the device-management API handler and
// the device proxy made before, with the onboarding handler, on the local
// API's host (f.localAPI); StopLocalAPI undoes it.
Result<void> ServeLocalAPI(ProvisionedFrame& f, const Context& root);
void StopLocalAPI(ProvisionedFrame& f, Nanos bound);

// The API's own components, made in every provisioned run whether or not
// the API is served: the task service and the user-connection handler on
// the system log (started: f.taskService, f.apiUsers), then the
// device-management API handler and the device proxy (f.api,
// f.deviceProxyRoute), which ServeLocalAPI serves.
Result<void> MakeAPIServices(ProvisionedFrame& f, const Context& root);
Result<void> MakeDeviceManagementAPI(ProvisionedFrame& f, const Context& root);

}  // namespace nw::app
