// A configuration derived from the deployer's policies for the host device
// (its firmware policy's rule and schedule, the apps of its automatic app
// policies), after which the policies that served only the host go.

#include <algorithm>

#include "deployment/mdsd/handler.hpp"
#include "log/log.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "storage/types/makers.hpp"
#include "storage/types/policy.hpp"
#include "util/format.hpp"

namespace nw::mdsd {

using types::Policy;

namespace {

bool HasFirmware(const Policy& p) { return p.Settings && p.Settings->FirmwareDeploy; }
bool HasApps(const Policy& p) { return p.Settings && p.Settings->ApplicationDeploy; }

}  // namespace

std::string firmwarePolicyRuleToVexoOSTargetRule(std::string_view rule, database::DB& db) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kRules = {
      {"TUZO_MASTER", "TUZO_MASTER"},
      {"TUZO_WEEKLY", "TUZO_WEEKLY"},
      {"TUZO_WEEKLY_NIGHTLY", "TUZO_WEEKLY"},
      {"TUZO_WEEKLY_CANDIDATE", "TUZO_WEEKLY_CANDIDATE"},
      {"VEXOOS_BETA", "VEXOOS_BETA"},
      {"Beta Channel", "BETA_CHANNEL"},
      {"Beta Channel Nightly", "BETA_CHANNEL"},
      {"VEXOOS_ALPHA_DAILY", "VEXOOS_ALPHA_DAILY"},
      {"VEXOOS_ALPHA_WEEKLY", "VEXOOS_ALPHA_WEEKLY"},
      {"VEXOOS_ALPHA_WEEKLY_CANDIDATE", "VEXOOS_ALPHA_WEEKLY_CANDIDATE"},
      {"VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE", "VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE"},
      {"LTS_2020_WEEKLY_CANDIDATE", "LTS_2020_WEEKLY_CANDIDATE"},
      {"LTS_2022_WEEKLY_CANDIDATE", "LTS_2022_WEEKLY_CANDIDATE"},
      {"LTS_2024_WEEKLY_CANDIDATE", "LTS_2024_WEEKLY_CANDIDATE"},
  };
  for (const auto& [from, to] : kRules)
    if (rule == from) return std::string(to);
  std::string stored = dsddbsettings::GetRecommendedFirmwareRule(db);
  if (stored == "LATEST" || stored == "LATEST_LTS" || stored == "LTS") return stored;
  nw::log::Warnf("Unknown recommended firmware rule (defaulting to LTS): %v", stored);
  return "LTS";
}

types::MaintenanceWindow WindowFromSchedule(const std::optional<types::IntervalSchedule>& schedule) {
  types::MaintenanceWindow w;
  if (!schedule) {
    w.ASAP = true;
    return w;
  }
  const int start = static_cast<int>(schedule->Start.Hour), end = static_cast<int>(schedule->End.Hour);
  w.StartHour = start;
  w.Duration = end - start + (end < start ? 24 : 0);
  w.Weekdays = schedule->Weekdays;
  w.StartDate = schedule->StartDate;
  w.WeekInterval = schedule->WeekInterval == 0 ? 1 : std::min(schedule->WeekInterval, 4);
  return w;
}

Result<std::optional<Policy>> Handler::deviceFirmwarePolicy() {
  auto tx = options_.EventSource->MustBegin(false);
  auto all = tx.ValueMap<Policy>();
  tx.MustRollback();
  if (!all) return Err("failed to get all policies: %w", all.error());
  for (auto& [id, p] : *all)
    if (HasFirmware(p) && p.HasDeviceConnection(options_.Device.DeviceID)) return std::optional<Policy>(std::move(p));
  return std::optional<Policy>();
}

Result<std::pair<std::string, types::MaintenanceWindow>> Handler::getPolicyRuleAndMaintenanceWindowFromFwPolicy() {
  auto p = deviceFirmwarePolicy();
  if (!p) return Err("failed to get device firmware policy: %w", p.error());
  if (!*p) return Err("there is no firmware policy connected to the device");
  const Policy& policy = **p;
  auto window = WindowFromSchedule(policy.IntervalSchedule);
  const std::string rule = policy.Settings->FirmwareDeploy->FirmwarePolicyRule;
  nw::log::Infof("[MDSD-MIGRATION] dsd settings to be migrated: targetRule: %v, window: %+v", rule, window);
  return std::pair{firmwarePolicyRuleToVexoOSTargetRule(rule, *options_.DB), window};
}

Result<std::vector<int64_t>> Handler::getAppsFromAutomaticAppPolicies() {
  auto tx = options_.EventSource->MustBegin(false);
  auto all = tx.ValueMap<Policy>();
  tx.MustRollback();
  if (!all) return Err("error while iterating over policies: %w", all.error());
  std::vector<int64_t> out;
  for (const auto& [id, p] : *all)
    if (HasApps(p) && !types::IsTrue(p.Manual) && p.HasDeviceConnection(options_.Device.DeviceID))
      out.insert(out.end(), p.Settings->ApplicationDeploy->Applications.begin(),
                 p.Settings->ApplicationDeploy->Applications.end());
  return out;
}

Result<void> Handler::removeFirmwareAndUVROPolicies() {
  auto tx = options_.EventSource->Begin(true);
  if (!tx) return Err("couldn't start transaction: %w", tx.error());
  auto all = tx->ValueMap<Policy>();
  if (!all) {
    (void)tx->Rollback();  // the failure reported is the walk's
    return Err("iterator returned an error: %w", all.error());
  }
  // Only the policies that served the host alone (or nobody) go: the
  // site's other devices keep theirs.
  int removed = 0;
  for (const auto& [id, p] : *all) {
    if (!HasFirmware(p) && !HasApps(p)) continue;
    bool onlyHost = true;
    if (p.DeviceConnections)
      for (const auto& c : *p.DeviceConnections) onlyHost = onlyHost && c.DeviceID == options_.Device.DeviceID;
    if (!onlyHost) continue;
    if (auto r = tx->Remove(p); !r) {
      (void)tx->Rollback();  // the failure reported is the removal's
      return Err("failed to remove policy %s: %w", p.ID, r.error());
    }
    ++removed;
  }
  if (auto r = tx->Commit(); !r) return Err("failed to commit transaction: %w", r.error());
  nw::log::Infof("Removed %d firmware and/or UVRO policies", removed);
  return {};
}

Result<bool> Handler::migrateConfiguration() {
  auto ruleAndWindow = getPolicyRuleAndMaintenanceWindowFromFwPolicy();
  if (!ruleAndWindow) return false;
  nw::log::Infof("migrateConfiguration started");
  auto apps = getAppsFromAutomaticAppPolicies();
  if (!apps) return Unexpected(apps.error());
  std::erase(*apps, int64_t{types::makers::kNodewardUpgraderAppID});
  const auto& [rule, window] = *ruleAndWindow;
  nw::log::Infof("Migrating firmware target rule %q, apps %v and maintenance window %+v", rule, *apps, window);
  if (auto r = setupConfiguration(rule, *apps, window, false); !r) return Unexpected(r.error());
  if (auto r = removeFirmwareAndUVROPolicies(); !r) return Err("couldn't remove firmware and UVRO policies: %w", r.error());
  nw::log::Infof("migrateConfiguration completed");
  return true;
}

}  // namespace nw::mdsd
