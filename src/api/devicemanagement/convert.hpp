#pragma once
// How stored records become API objects. The API never hands out a stored
// record: every device, policy, firmware fact and system-log entry of an
// answer is built here, as a GraphQL value whose members carry the schema's
// field names. These functions decide what is visible, under which name,
// with which default, and how stored codes become enumeration values;
// device passwords, root passwords, account passwords and the keys and URLs
// of firmware and app binaries are never part of what they build.
//
// A stored code outside the tables raises (nw::MustError) with the text the
// API answers inside "internal system error: %s". Codes that have a
// fallback (unknown device status, remote-access status, deploy states, app
// status, log level or event kind) answer it instead, an empty enumeration
// value being null.
//
// The objects that point back at the one that holds them (a device's policy
// connection to the device, a policy's connections to the policy) are shared
// values held weakly: AddModelFields resolves them while the answer runs.
//
//   Sources src = SourcesOf(resolver);      // the three lookups, memoised
//   auto device = newGQLDeviceInterface(src, true, applied, deviceWithModel);
//   payload.Push(Value::Native(device));

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphql/execution.hpp"
#include "graphql/value.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/logentry.hpp"
#include "storage/types/policy.hpp"

namespace nw::devicemanagement {

struct Resolver;

// The three lookups the conversions make; one per request, so that the
// stored rule is read once however many devices are converted.
class Sources {
 public:
  using DeviceLookup = std::function<std::pair<types::DeviceWithModel, bool>(const std::string& serial)>;
  Sources(DeviceLookup device, std::function<bool(const std::string&)> hostsNodeward,
          std::function<std::string()> recommendedRule);

  // The device with its model; false when it does not exist.
  std::pair<types::DeviceWithModel, bool> DeviceWithModel(const std::string& serial) const;
  // The serial is one of the configuration's on-device installs.
  bool HostsNodeward(const std::string& serial) const;
  // The stored recommended-firmware rule ("LTS" when none), read once.
  const std::string& RecommendedFirmwareRule() const;
  // The policy converted without connections, once per policy ID: every
  // device of an answer shares it.
  std::shared_ptr<const graphql::Value> PolicyWithoutConnections(const types::Policy& p) const;

 private:
  DeviceLookup device_;
  std::function<bool(const std::string&)> hostsNodeward_;
  std::function<std::string()> recommendedRule_;
  mutable std::optional<std::string> rule_;
  mutable std::map<std::string, std::shared_ptr<const graphql::Value>, std::less<>> policies_;
};

// Over the resolver's registry, configuration and database; a missing one
// finds no device, hosts nothing and reads "LTS".
Sources SourcesOf(const Resolver& r);

using ValuePtr = std::shared_ptr<graphql::Value>;

// --- devices ---------------------------------------------------------------

// A VexoDevice or an OnvifDevice by the record's type ("VEXO" when absent);
// raises "Unknown device type %s for %s" for any other type. With policies,
// the applied policies give the connections and the firmware facts.
ValuePtr newGQLDeviceInterface(const Sources& src, bool withPolicies,
                               const std::vector<types::AppliedDevicePolicy>& appliedPolicies,
                               const types::DeviceWithModel& device);
ValuePtr newGQLVexoDevice(const Sources& src, bool withPolicies,
                          const std::vector<types::AppliedDevicePolicy>& appliedPolicies,
                          const types::DeviceWithModel& device);
ValuePtr newGQLOnvifDevice(const types::DeviceWithModel& device);

graphql::Value newGQLDeviceStatus(types::DeviceStatus status);
graphql::Value newGQLHTTPSStatus(const std::optional<types::HTTPSStatus>& code);
graphql::Value newGQLDeviceRemoteAccessStatus(const std::optional<types::DeviceRemoteAccessStatusAndConfig>& r);
graphql::Value newGQLWarranty(const types::DeviceWithModel& device);
graphql::Value newGQLWarrantyState(types::WarrantyState code);
graphql::Value newGQLFirmwareDeploy(const std::optional<types::FirmwareDeploy>& d);
graphql::Value newGQLInstalledApplications(const std::optional<std::vector<types::InstalledApplication>>& apps);
graphql::Value newGQLApplicationDeployState(const types::ApplicationDeploymentState& s);
// Null without a device model record.
graphql::Value NewGQLFirmware(const std::optional<types::FirmwarePolicyType>& policy, bool hostsNodeward,
                              const std::string& recommendedRule, const types::DeviceWithModel& device);
// {rule, displayName, hasSelectableFirmware} of a rule text.
graphql::Value newGQLFirmwarePolicy(const types::FirmwarePolicyType& rule);

// --- policies ----------------------------------------------------------------

// With connections, each connected device is read with its model (a missing
// one raises "Device not found") and converted without policies.
ValuePtr newGQLPolicy(const Sources& src, bool withConnections, const types::Policy& policy);
graphql::Value newGQLVexoSettings(const std::optional<types::VexoSettings>& s);
graphql::Value newGQLPolicyStatusEnum(types::PolicyStatus code);
graphql::Value newGQLDetailedPolicyStatus(const std::vector<types::DetailedPolicyStatus>& list);

// --- the site and the system log --------------------------------------------

graphql::Value newSystemLog(const std::vector<types::LogEntry>& entries);
// {items, count} of "address:port,..."; `defaultPort` is the configuration
// file's HTTP-discovery port.
graphql::Value MakeLocalIPList(int defaultPort, std::string_view connections);

// The resolvers of the fields that point back at their holder.
void AddModelFields(graphql::Resolvers& r);

}  // namespace nw::devicemanagement
