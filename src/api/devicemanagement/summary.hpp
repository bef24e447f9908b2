#pragma once
// The dashboard's `systemSummary`: the query answers a payload whose fields
// are computed only when selected, all from one read of the site's devices
// and one read of the policies per request (each list cached under its own
// lock; an empty list is asked for again).
//
//   auto payload = std::make_shared<SummaryPayload>(sources, time);
//   payload->DeviceTotalCount();   // reads the devices once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/devicemanagement/resolver.hpp"
#include "graphql/value.hpp"
#include "storage/types/devicemodel.hpp"
#include "storage/types/policy.hpp"

namespace nw::devicemanagement {

class SummaryDeviceSource {
 public:
  virtual ~SummaryDeviceSource() = default;
  // The devices part of the site, by ascending device ID.
  virtual std::vector<types::DeviceWithModel> AllDevicesPartOfSite() = 0;
};

class SummaryPolicySource {
 public:
  virtual ~SummaryPolicySource() = default;
  virtual std::vector<types::Policy> AllPolicies() = 0;
};

struct SummaryDataSources {
  std::shared_ptr<SummaryDeviceSource> Devices;
  std::shared_ptr<SummaryPolicySource> Policies;
  std::string RecommendedFirmwareRule = "LTS";
};

// A warranty end date "YYYY-MM-DD" as midnight UTC.
Result<TimePoint> getDate(std::string_view warranty);
bool isExpired(TimePoint date, TimePoint now);
// Whole years (of 365 days) from `now` to `date`, rounded down.
int64_t yearsLeft(TimePoint date, TimePoint now);
// "Administrator", "Operator", "Viewer" to the API's role; else "invalid
// user role: %v".
Result<std::string> roleToAPIRole(std::string_view role);

class SummaryPayload {
 public:
  SummaryPayload(SummaryDataSources sources, TimeSourcePtr time)
      : sources_(std::move(sources)), time_(std::move(time)) {}

  int64_t DeviceTotalCount() const;
  int64_t DevicesOffline() const;
  int64_t PolicyErrors() const;
  int64_t UnstableDevices() const;
  int64_t DefaultPassword() const;
  graphql::Value PolicyDistributions() const;
  graphql::Value WarrantyExpirationDistribution() const;
  int64_t DevicesWithUnsupportedFirmware() const;
  graphql::Value FirmwareManagementDistributionV2() const;
  graphql::Value ApplicationDistribution() const;
  graphql::Value DeviceUsers() const;
  graphql::Value DeviceOverview() const;

 private:
  using Devices = std::shared_ptr<const std::vector<types::DeviceWithModel>>;
  using Policies = std::shared_ptr<const std::vector<types::Policy>>;
  Devices devices() const;
  Policies policies() const;

  SummaryDataSources sources_;
  TimeSourcePtr time_;
  mutable std::mutex devicesMu_;
  mutable Devices devices_;
  mutable std::mutex policiesMu_;
  mutable Policies policies_;
};

// The query's answer over the resolver's registry and policy engine.
Result<Outcome> resolveSystemSummary(const Call& c);

// The SummaryPayload field resolvers.
void AddSummaryFields(graphql::Resolvers& r);
// `systemSummary`.
void AddSummarySteps(ResolveSteps& steps);

}  // namespace nw::devicemanagement
