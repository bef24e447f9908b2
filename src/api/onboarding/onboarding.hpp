#pragma once
// Onboarding: a freshly provisioned nodeward is set up in one go through
// "/onboard" of the local API. The client posts a template ("onboard"),
// polls the progress ("status") and ends the conversation ("close"), after
// which the endpoint answers {"closed": true} to everything until the
// process restarts. The run checks the template, answers at once and works
// through the configured steps on a thread of its own against the one
// device of the site (the host device): site settings, on-device apps,
// firmware rule, remote access. Progress is kept per step and the overall
// state is written to the site record's Onboarding.
//
//   auto h = onboarding::Handler::New(deps);
//   mounts.push_back(h->Routes());        // "/onboard", POST only, 1 MiB bodies
//   ...
//   h->Stop(bound);                        // ends and joins a run under way
//
// "onboard" and "close" need an administrator's token ("orl_admin");
// "status" is open to every authorized caller.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/handler.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/device.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"

namespace nw::onboarding {

// --- what the run needs of its neighbours ---------------------------------------------

class DevicesHandler {
 public:
  virtual ~DevicesHandler() = default;
  virtual std::pair<types::Device, bool> GetDevice(const std::string& deviceID) = 0;
  virtual std::vector<std::string> GetAllSiteDeviceIDs() = 0;
};

class SiteHandler {
 public:
  virtual ~SiteHandler() = default;
  // Writes the given fields of the site record, the others keep theirs.
  virtual void MustUpdateSite(types::Site site) = 0;
  // The site's ID and whether the nodeward is connected to its cloud (the
  // announcement record's flag).
  virtual std::string SiteID() = 0;
  virtual bool CloudConnected() = 0;
};

// One device and the apps to deploy to it.
struct DeviceApps {
  std::string DeviceID;
  std::vector<int> AppIDs;
};

// The device software deployer.
class Deployer {
 public:
  virtual ~Deployer() = default;
  virtual void SetOnboardingRunning(bool running) = 0;
  virtual void ApplyDeviceManagement(const std::vector<std::string>& deviceManagement) = 0;
  // Forced deployment of the apps.
  virtual Result<void> DeployApplications(const std::vector<DeviceApps>& entries) = 0;
  virtual std::vector<types::SupportedApplication> SupportedApplications() = 0;
  virtual void SetDeviceSoftwareUpdateDelay(Nanos delay) = 0;
  virtual Result<void> SetAutomatedFirmwareUpgrades(bool on) = 0;
};

// Remote access: its key and connection.
class RemoteAccess {
 public:
  virtual ~RemoteAccess() = default;
  virtual Result<std::string> ProvisionNewKeys() = 0;
  virtual Result<void> EnableKey(const std::string& publicKey) = 0;
  // 0 no active key, 1 enabled offline, 2 connected.
  virtual int Status() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Remote access of one device: installs and configures its on-device app.
class RemoteAccessDevices {
 public:
  virtual ~RemoteAccessDevices() = default;
  virtual void InstallAndProvisionDeviceRemoteAccess(const types::DeviceRemoteAccessStatusAndConfig& config,
                                                     const types::Device& device) = 0;
};

// --- the request records ---------------------------------------------------------------

struct SiteSettings {
  std::optional<std::string> SiteName;
  bool EnableCommunicationAgent = false;
  std::optional<std::vector<std::string>> DeviceManagement;
};
struct WebRTCSettings {
  bool WebRtcDataTunnelEnabled = false;
  bool WebRtcAudioEnabled = false;
  bool WebRtcExportEnabled = false;  // read, no effect
};
struct FirmwareSettings {
  std::string FirmwarePolicyRule;
  bool UseTrackedVexoOs = false;
  int64_t DeviceSoftwareUpdateDelayMinutes = 0;
};
struct UvroSettings {
  std::vector<int> IDs;
};
struct Parameters {
  std::optional<std::string> OnboardingID;
  std::optional<SiteSettings> siteSettings;
  std::optional<WebRTCSettings> webRTCSettings;
  std::optional<FirmwareSettings> firmwareSettings;
  std::optional<UvroSettings> uvroSettings;
};
struct Input {
  std::string Action;
  Parameters parameters;
};

// Decodes a request body: keys matched without regard to case, unknown keys
// ignored, null as absent.
Result<Input> DecodeInput(std::string_view body);

// The accepted firmware rules of a template.
extern const std::vector<std::string_view> kAcceptedFirmwareRules;

Result<void> verifyOnboardingInput(const Parameters& parameters);

// The steps and their states.
inline constexpr const char* kStepSite = "SITE";
inline constexpr const char* kStepWebRTC = "WEBRTC";
inline constexpr const char* kStepFirmware = "FIRMWARE";
inline constexpr const char* kStepUvro = "UVRO";
inline constexpr const char* kPending = "PENDING";
inline constexpr const char* kStarted = "STARTED";
inline constexpr const char* kCompleted = "COMPLETED";
inline constexpr const char* kError = "ERROR";

struct StepStatus {
  std::string SiteSettingsStep, WebRTCStep, UvroStep, FirmwareStep;
};

struct Deps {
  std::shared_ptr<eventsource::Handler> eventSourceHandler;
  std::shared_ptr<SiteHandler> siteHandler;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<RemoteAccessDevices> remoteAccessDeviceHandler;
  std::shared_ptr<RemoteAccess> remoteAccessHandler;
  std::shared_ptr<DevicesHandler> devicesHandler;
  // The software deployer; none: "onboard" fails.
  std::shared_ptr<Deployer> dsdHandler;
  // Called once, when the first run ends.
  std::function<void()> done;
  TimeSourcePtr time = SystemTime();
  // The runs' context (they end with it, or at Stop).
  Context ctx = Context::Background();
};

class Handler {
 public:
  static std::shared_ptr<Handler> New(Deps deps);
  ~Handler();

  // "/onboard": the body limit, then POST "/" to Onboard; other methods 405.
  std::pair<std::string, http::Handler> Routes();
  void Onboard(http::ResponseWriter& w, http::Request& r);
  // Ends a run under way and joins it.
  Result<void> Stop(Nanos bound = Nanos::max());

 private:
  explicit Handler(Deps d) : d_(std::move(d)) {}
  struct Run;
  Result<std::string> startOnboard(const Parameters& p) NW_REQUIRES(lock_);
  void runOnQuaybox(const Context& ctx, Parameters p);
  Result<void> waitForDeviceFieldsToBeSet(const Context& ctx, const std::string& deviceID);
  Result<std::string> runSiteSettings(const SiteSettings& s, const std::vector<std::string>& deviceManagement);
  Result<void> runUvroSettings(const Context& ctx, const std::string& hostDevice, const std::vector<int>& ids);
  Result<void> verifyApplicationInstall(const Context& ctx, eventsource::EventStream& stream, const std::string& deviceID,
                                        const std::vector<int>& appIDs);
  Result<void> runFirmwareSettings(const FirmwareSettings& f);
  Result<std::string> runWebRtcSettings(const Context& ctx, const std::string& hostDevice, const WebRTCSettings& w);
  std::string getStatus() NW_REQUIRES(lock_);
  std::string statusErrorForm() NW_REQUIRES(lock_);
  void updateStatus(const std::vector<std::pair<std::string, std::string>>& steps) NW_EXCLUDES(lock_);
  void setStep(const std::string& step, const std::string& status) NW_REQUIRES(lock_);
  void updateStatusWithErrorMessage(const std::string& step, const std::string& message) NW_EXCLUDES(lock_);
  void markComplete() NW_EXCLUDES(lock_);
  void writeOnboarding(std::string_view state);
  void finish() NW_EXCLUDES(lock_);

  Deps d_;
  Mutex lock_;
  StepStatus status_ NW_GUARDED_BY(lock_);
  std::string edgeLinkPublicKey_ NW_GUARDED_BY(lock_);
  std::string webRtcPublicKey_ NW_GUARDED_BY(lock_);
  std::string errorMessage_ NW_GUARDED_BY(lock_);
  bool complete_ NW_GUARDED_BY(lock_) = false;
  bool running_ NW_GUARDED_BY(lock_) = false;
  bool apiActive_ NW_GUARDED_BY(lock_) = true;
  bool doneGiven_ NW_GUARDED_BY(lock_) = false;
  std::string deviceProfileID_ NW_GUARDED_BY(lock_);
  Group runs_;
};

}  // namespace nw::onboarding
