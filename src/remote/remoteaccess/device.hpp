#pragma once
// The on-device remote-access app (application 413622): a hidden app policy
// installs it on a site device, and the provisioning hands the app the
// device's own credentials, fetches the app's public key and configures it
// (target ID, organisation, permitted media, signaling address), all
// through the device's "local/webrtc/config.cgi" JSON endpoint. The outcome
// lands in the device record's RemoteAccessStatus.
//
//   auto h = remoteaccess::DeviceHandler::New({.events = store, .policies = engine, .devices = registry,
//                                              .cgi = cgi, .installer = executor, .site = site,
//                                              .cloudEnv = "prod", .signalingServer = base});
//   h->InitializeDevicePolicy();                  // once, after the policy engine started
//   h->InstallAndProvisionDeviceRemoteAccess(config, device);   // blocks for the whole provisioning

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deviceapi/quira/cgi.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::remoteaccess {

inline constexpr std::string_view kWebRTCPolicyID = "a2dcea17-ab4d-4b69-8c4f-93ff2bdbfced";
inline constexpr std::string_view kWebRTCPolicyName = "Remote Access Uvro Policy";
inline constexpr int kWebRTCApplicationID = 413622;
inline constexpr std::string_view kWebRTCConfigPath = "local/webrtc/config.cgi";

// What the app's installation asks of the policy engine.
class DevicePolicies {
 public:
  virtual ~DevicePolicies() = default;
  virtual std::optional<types::Policy> Get(const std::string& id) = 0;
  virtual std::optional<types::Policy> GetWithTX(eventsource::Transaction& tx, const std::string& id) = 0;
  virtual Result<void> AddDeviceConnections(eventsource::Transaction& tx, const std::string& policyID,
                                            const std::vector<std::string>& deviceIDs, bool ignoreIsSupported) = 0;
  virtual Result<void> RemoveDeviceConnection(const std::string& policyID,
                                              const std::vector<std::string>& deviceIDs) = 0;
  // Waits until the engine has taken the check request (or `ctx` ends).
  virtual void CheckPolicies(const std::vector<std::string>& policyIDs, const std::vector<std::string>& deviceIDs,
                             const Context& ctx) = 0;
};

// What the provisioning asks of the device registry.
class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;
  virtual std::pair<types::Device, bool> GetDevice(const std::string& serial) = 0;
  // Merges the given fields into the stored record.
  virtual Result<void> UpdateDevice(const types::Device& device) = 0;
  virtual quira::Device ToQuiraDevice(const types::Device& device) = 0;
};

// Has the app installed on a device.
class WebRTCInstaller {
 public:
  virtual ~WebRTCInstaller() = default;
  virtual Result<void> InstallWebRTC(const std::string& policyID, const types::Device& device) = 0;
};

// The installer over the policy engine: a check of the app policy on the
// device, now; the engine's app settings handler then installs the app.
class WebRTCPolicyExecutor final : public WebRTCInstaller {
 public:
  explicit WebRTCPolicyExecutor(std::shared_ptr<DevicePolicies> policies, Context root = Context::Background())
      : policies_(std::move(policies)), root_(std::move(root)) {}
  // Always succeeds once the engine took the request.
  Result<void> InstallWebRTC(const std::string& policyID, const types::Device& device) override;

 private:
  std::shared_ptr<DevicePolicies> policies_;
  Context root_;
};

struct DeviceHandlerOptions {
  TimeSourcePtr Clock;                       // the system's when unset
  Context Root = Context::Background();      // ends every wait and call
  Nanos Pause = std::chrono::seconds(10);    // between attempts
  Nanos CallTimeout = std::chrono::seconds(10);
  // How long an app that does not answer, or answers without a key, is
  // waited for.
  Nanos RunWait = std::chrono::seconds(300);
  Nanos KeyWait = std::chrono::seconds(300);
};

struct DeviceHandlerDeps {
  std::shared_ptr<eventsource::Handler> events;
  std::shared_ptr<DevicePolicies> policies;
  std::shared_ptr<DeviceRegistry> devices;
  std::shared_ptr<const quira::cgi::CgiHandler> cgi;
  std::shared_ptr<WebRTCInstaller> installer;
  types::Site site;
  std::string cloudEnv;
  // The signaling base address of the cloud environment ("wss://...", no
  // path): the production one for "prod", the staging one otherwise.
  std::string signalingServer;
};

class DeviceHandler {
 public:
  static std::shared_ptr<DeviceHandler> New(DeviceHandlerDeps deps, DeviceHandlerOptions options = {});

  // Creates the hidden app policy when it is missing, and turns its
  // maintenance window back on when it was turned off. A failed commit
  // raises.
  void InitializeDevicePolicy();
  // Installs the app on the device through the app policy, then provisions
  // it. Blocks for the whole run; the outcome is the device record and the
  // log.
  void InstallAndProvisionDeviceRemoteAccess(types::DeviceRemoteAccessStatusAndConfig config,
                                             const types::Device& device);
  // The provisioning alone, for an app already installed.
  void ProvisionDeviceRemoteAccess(types::DeviceRemoteAccessStatusAndConfig config, const types::Device& device);
  // Takes the device out of the app policy and clears its remote-access
  // record.
  void RemoveDevicePolicy(const types::Device& device);

  // The answers' parts used (tests).
  struct KeyAnswer {
    bool found = false;
    std::string key;
  };
  static Result<void> checkPassCredsResponseError(const std::string& body);
  static KeyAnswer checkGetPublicKeyResponse(const std::string& body);
  // The request body of a method: "apiVersion", "method", "context",
  // "params", in this order.
  static std::string RequestBody(std::string_view method, const std::string& paramsJSON);

 private:
  DeviceHandler(DeviceHandlerDeps deps, DeviceHandlerOptions options);

  Result<bool> addDevice(const types::Device& device);
  void setAutoupdate(bool autoupdate);
  Result<void> waitForWebRTCToRun(const types::Device& device);
  Result<std::string> waitForPublicKey(const types::Device& device);
  Result<void> passCredentialsToWebRTCUvro(const types::Device& device);
  Result<void> setParamsWebRTCUvro(const types::DeviceRemoteAccessStatusAndConfig& config,
                                   const types::Device& device);
  Result<KeyAnswer> getPublicKeyWebRTCUvro(const types::Device& device);
  Result<std::string> getConfigurationWebRTCUvro(const types::Device& device);
  Result<std::string> call(const quira::Device& device, std::string_view method, const std::string& paramsJSON);
  // The device record as stored now, else the copy in hand (with the
  // ERROR line that names the step).
  types::Device reread(const types::Device& device, std::string_view step);
  // Steps 7 to 16 of a provisioning; false when a step ended it before the
  // final write.
  enum class Outcome { Stopped, WriteFailed, Written };
  Outcome provision(types::DeviceRemoteAccessStatusAndConfig& config, types::Device device, bool installed);
  // Pauses between attempts; false when the root context ended.
  bool pause();

  DeviceHandlerDeps d_;
  DeviceHandlerOptions o_;
};

// The hidden app policy as first written.
types::Policy WebRTCPolicy();

}  // namespace nw::remoteaccess
