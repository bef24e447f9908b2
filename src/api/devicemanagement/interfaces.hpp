#pragma once
// What the device-management API needs of components that are built
// beside or after it: the device registry's discovery, the user-event
// registry. Each component implements its interface (or the start-up wraps
// it); tests hand in fakes. Interfaces of the other neighbours (policy
// engine, device-account handler, software deployer, remote access) are
// added here by the resolve steps that call them.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "observable/observable.hpp"
#include "storage/types/policy.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::devicemanagement {

// The device registry's discovery loop.
class DiscoveryRegistry {
 public:
  virtual ~DiscoveryRegistry() = default;
  // Asks the discovery loop for one full discovery: returns once the loop
  // took the request (so while a discovery runs it waits for its end), or
  // with the context's error.
  virtual Result<void> DiscoverNow(const Context& ctx) = 0;
};

// The policy engine's reading side.
class PolicySource {
 public:
  virtual ~PolicySource() = default;
  // The stored policies whose ID is `id` (when given) and that carry every
  // one of `tags`, hidden ones included, in no particular order.
  virtual std::vector<types::Policy> All(const std::optional<std::string>& id, const std::vector<std::string>& tags) = 0;
  // Whether the site may run in Zmo compatibility mode: no policy that is
  // not hidden sets a root password. The engine reads the policies in a read
  // transaction of its own.
  virtual bool ZMOCompatible() = 0;
};

// One account of the device-account policy and how many of the policy's
// device connections are applied, or applied with an error.
struct DeviceAccountStatus {
  std::string Username;
  int64_t AppliedSuccessCount = 0;
  int64_t AppliedFailedCount = 0;
};

// The device-account policy.
class DeviceAccountPolicy {
 public:
  virtual ~DeviceAccountPolicy() = default;
  // Empty without the policy.
  virtual Result<std::vector<DeviceAccountStatus>> ListAccountsInPasswordPolicy(const Context& ctx) = 0;
  // Sets an existing device account's password in the policy (made when
  // missing); refuses "root" and the system's own service account.
  virtual Result<void> SetAccountInPasswordPolicy(const Context& ctx, const std::string& username,
                                                  const std::string& password) = 0;
};

// An app the deployer offers for installation.
struct InstallableApp {
  int AppID = 0;
  std::string NiceName;
};

// What the software deployer offers.
class SoftwareOffers {
 public:
  virtual ~SoftwareOffers() = default;
  // The firmware policy rules users may choose, in no particular order.
  virtual std::vector<types::FirmwarePolicyType> FirmwarePolicyRules() = 0;
  // By nice name.
  virtual std::vector<InstallableApp> InstallableUVROs() = 0;
  // The devices among `deviceIDs` that can take the app.
  virtual Result<std::vector<std::string>> InstallableUVROForDevices(const std::vector<std::string>& deviceIDs,
                                                                     int appID) = 0;
  // The stored policy of a firmware policy rule.
  virtual std::optional<types::Policy> policyExists(const types::FirmwarePolicyType& rule) = 0;
  virtual bool IsSupportedFirmwarePolicyRule(const types::FirmwarePolicyType& rule) = 0;
  // The devices leave every firmware policy and join the rule's.
  virtual Result<void> SetFirmwarePolicyRule(const types::FirmwarePolicyType& rule,
                                             const std::vector<std::string>& deviceIDs) = 0;
};

// The applications to deploy on one device.
struct DeviceApplications {
  std::string DeviceID;
  std::vector<int> AppIDs;
};

// What a deployment request started, and the devices it could not handle.
struct AppDeployments {
  int64_t Started = 0;
  std::vector<std::string> FailedDevices;
};

// An application the site supports, as far as installing needs it.
struct SupportedApp {
  int ID = 0;
  bool IsPrebundled = false;
};

// The deployer's application deployments.
class ApplicationDeployer {
 public:
  virtual ~ApplicationDeployer() = default;
  // Refuses the whole list when it holds the nodeward's own application.
  virtual Result<AppDeployments> DeployApplications(const std::vector<DeviceApplications>& apps, bool force) = 0;
  // An application that is not installed counts as removed.
  virtual Result<void> RemoveApplication(const std::string& deviceID, int appID, bool force) = 0;
  // `state`: "Running" or "Stopped".
  virtual Result<void> SetApplicationState(const std::string& deviceID, int appID, const std::string& state) = 0;
  virtual std::vector<SupportedApp> SupportedApplications() = 0;
};

// The registration of the site's remote-access key.
class RemoteAccessKeys {
 public:
  virtual ~RemoteAccessKeys() = default;
  // A new key pair; the private key stays pending in the key store. The
  // public key as Base64 text of its PKCS #1 form.
  virtual Result<std::string> ProvisionNewKeys() = 0;
  // Makes the pending key the site's key when `publicKey` is its public
  // key ("public key does not match" otherwise).
  virtual Result<void> EnableKey(const std::string& publicKey) = 0;
  // Stops the connection and deletes the site's key.
  virtual Result<void> DisableKey() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The system report: the archive with the user's text added, Base64
// encoded (standard alphabet, padded). Its failures are answered unchanged
// ("could not create zip file", "encoded file too large: %d bytes, %d
// maximum", ...).
class SystemReportGenerator {
 public:
  virtual ~SystemReportGenerator() = default;
  // `maxSize`: the largest archive in bytes; none: 104857600.
  virtual Result<std::string> GenerateFromAPI(const std::string& text, std::optional<int64_t> maxSize) = 0;
};

// What one user event says beyond its operation: the parts that are set.
struct UserEventData {
  std::optional<std::string> DeviceID{};
  std::optional<std::string> PolicyID{};
  std::optional<std::string> PolicyName{};
  std::optional<std::string> AppID{};  // the application ID in decimal
  std::optional<std::string> DeviceUserName{};
  std::optional<std::string> AppState{};
  std::optional<std::string> FirmwarePolicyRule{};
  friend bool operator==(const UserEventData&, const UserEventData&) = default;
};

// One entry of the audit trail of what users do through the API.
struct UserEvent {
  std::string UserID;
  TimePoint Timestamp{};
  std::string Operation;
  UserEventData Data;
};

// The user-event registry: stores the events of one request together and
// sends them to the cloud later.
class UserEventRegistry {
 public:
  virtual ~UserEventRegistry() = default;
  // Stores the events in one write transaction; a failure is only logged
  // ("Failed to register user events: %v"). An empty list stores nothing.
  virtual void RegisterUserEventsLogError(std::span<const UserEvent> events) = 0;
};

}  // namespace nw::devicemanagement
