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
#include "types/policy.hpp"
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
