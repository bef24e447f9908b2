// The two time windows of software changes: the site's update window on
// the deployer's two automatic policies (the recommended firmware and the
// system-managed apps, always both or neither), and a device's maintenance
// window with its own seed, so that devices sharing a window do not all
// start at once.

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"
#include "storage/types/task.hpp"
#include "util/format.hpp"

namespace nw::devicesoftwaredeployer {

using types::Device;
using types::Policy;

namespace {

// A merging update of the policy's manual flag and schedule; its other
// fields stay.
Result<void> UpdatePolicy(PolicyHandler& engine, eventsource::Transaction& tx, const std::string& policyID,
                          bool manual, types::IntervalSchedule schedule) {
  Policy p;
  p.ID = policyID;
  p.Manual = manual;
  p.IntervalSchedule = std::move(schedule);
  if (auto r = engine.UpdateWithTx(tx, p); !r) return Err("failed to update policy with id %q: %w", policyID, r.error());
  return {};
}

// Both policies in one write transaction: the site never ends up with a
// window on one and not the other.
Result<void> UpdateBoth(eventsource::Handler& store, PolicyHandler& engine, const std::string& orloID, bool orloManual,
                        const types::IntervalSchedule& orlo, const types::IntervalSchedule& system) {
  auto tx = store.Begin(true);
  if (!tx) return Err("failed to start transaction: %w", tx.error());
  auto fail = [&](Error e) -> Result<void> {
    if (auto r = tx->Rollback(); !r) nw::log::Warnf("Failed to roll back: %v", r.error());
    return Unexpected(std::move(e));
  };
  if (auto r = UpdatePolicy(engine, *tx, orloID, orloManual, orlo); !r)
    return fail(Errorf("failed to update Orlo Recommended policy: %w", r.error()));
  if (auto r = UpdatePolicy(engine, *tx, std::string(kSystemManagedUVROPolicyID), false, system); !r)
    return fail(Errorf("failed to update system managed UVROs policy: %w", r.error()));
  if (auto r = tx->Commit(); !r) return fail(Errorf("failed to commit transaction: %w", r.error()));
  return {};
}

}  // namespace

Result<void> Handler::SetSchedule(unsigned startHour, unsigned stopHour, const std::vector<int>& weekdays,
                                  int weekInterval) {
  types::IntervalSchedule s;
  s.Start = {startHour, 0};
  s.End = {stopHour, 0};
  s.Weekdays = weekdays;
  s.StartDate = time_->Now();
  s.WeekInterval = weekInterval;
  // Setting a window makes the recommended policy automatic again.
  return UpdateBoth(*eventSource_, *policyHandler_, orloRecommendedPolicyID_, false, s, s);
}

Result<void> Handler::ClearSchedule(bool, bool) {
  // The recommended policy runs on request only; the system-managed app
  // policy stays automatic with the all-zero schedule, which opens only at
  // 00:00:00 UTC (manual would stop its managed apps, which are never
  // selected).
  const types::IntervalSchedule zero{};
  return UpdateBoth(*eventSource_, *policyHandler_, orloRecommendedPolicyID_, true, zero, zero);
}

Result<void> Handler::SetMaintenanceWindow(const std::string& deviceID, types::MaintenanceWindow window) {
  if (auto r = window.Validate(); !r) return Err("maintenance window is not valid: %w", r.error());
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("failed to start transaction: %w", tx.error());
  auto fail = [&](Error e) -> Result<void> {
    (void)tx->Rollback();
    return Unexpected(std::move(e));
  };
  window.SetIndividualSeed(deviceID);
  Device partial;
  partial.DeviceID = deviceID;
  partial.MaintenanceWindow = std::move(window);
  if (auto r = tx->Put(partial); !r) return fail(Errorf("failed to put device: %w", r.error()));
  if (auto r = tx->Commit(); !r) return fail(Errorf("failed to commit transaction: %w", r.error()));
  return {};
}

Result<void> Handler::RemoveMaintenanceWindow(const std::string& deviceID) {
  if (IsDeviceSoftwareUpdateMandatory()) return Err("%w", types::ErrUnsupported);
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("failed to start transaction: %w", tx.error());
  auto fail = [&](Error e) -> Result<void> {
    (void)tx->Rollback();
    return Unexpected(std::move(e));
  };
  Device d;
  if (auto r = tx->Get(deviceID, &d); !r) return fail(Errorf("failed to get device: %w", r.error()));
  d.MaintenanceWindow.reset();
  if (auto r = tx->ReplaceOptimistic(d); !r) return fail(Errorf("failed to replace device: %w", r.error()));
  if (auto r = tx->Commit(); !r) return fail(Errorf("failed to commit transaction: %w", r.error()));
  return {};
}

void Handler::ensureMaintenanceWindowsHaveIndividualSeeds() {
  for (const auto& d : allSiteDevices()) {
    if (!d.MaintenanceWindow || d.MaintenanceWindow->IndividualSeed != 0) continue;
    if (auto r = SetMaintenanceWindow(d.DeviceID, *d.MaintenanceWindow); !r)
      nw::log::Errorf("[%v] SetMaintenanceWindow failed:%v", d.DeviceID, r.error());
  }
}

}  // namespace nw::devicesoftwaredeployer
