// The two app policies the deployer keeps under fixed IDs (the user-managed
// one over the maker's analytics apps, the system-managed one over each
// device's own managed-app list), the managed-app lists, the reactions to
// app policies changing, the site's copy of the supported apps, and the
// API's request to deploy chosen apps on chosen devices.

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "log/log.hpp"
#include "storage/types/makers.hpp"
#include "util/contains.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::devicesoftwaredeployer {

using types::ApplicationDeployment;
using types::Device;
using types::Policy;

namespace {

// The start-up check compares this name with the stored one, so changing the text makes existing
// sites rewrite the policy. The system-managed name is not compared and is used only when that
// policy is created.
constexpr std::string_view kUserManagedName = "User Managed UVRO Policy";
constexpr std::string_view kSystemManagedName = "System Managed UVRO Policy";


// Compares position by position, so the same apps in another order count as a change. Lists of
// different length are unequal, as both ends are given.
bool SameSupportedApps(const std::vector<types::SupportedApplication>& a,
                       const std::vector<types::SupportedApplication>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.ID == y.ID && x.Name == y.Name && x.Hidden == y.Hidden && x.AllowDowngrade == y.AllowDowngrade &&
           x.IsPrebundled == y.IsPrebundled;
  });
}

std::vector<std::string> MissingConnections(const Policy& p, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids)
    if (!p.HasDeviceConnection(id)) out.push_back(id);
  return out;
}

// The ApplicationDeploy block of the policy, made when absent.
types::ApplicationDeploySetting& AppSetting(Policy& p) {
  // Writes the missing blocks into the caller's policy. The returned reference points inside it
  // and is valid while its Settings stay in place.
  if (!p.Settings) p.Settings.emplace();
  if (!p.Settings->ApplicationDeploy) p.Settings->ApplicationDeploy.emplace();
  return *p.Settings->ApplicationDeploy;
}

// The two policies carry opposite flags: the user-managed one is manual with automatic start off,
// the system-managed one takes each device's own app list and has a maintenance window. Devices
// are not connected here; the create methods do that after the policy is stored.
Policy FixedPolicy(bool user, std::vector<int> apps) {
  Policy p;
  p.ID = std::string(user ? kUserManagedUVROPolicyID : kSystemManagedUVROPolicyID);
  p.Name = std::string(user ? kUserManagedName : kSystemManagedName);
  p.Manual = user;
  p.Hidden = true;
  p.SendToCloudDespiteHidden = true;
  if (!user) p.MaintenanceWindowEnabled = true;
  auto& s = AppSetting(p);
  s.Applications = std::move(apps);
  s.UseDeviceManagedApplications = !user;
  s.DisableAutoStart = user;
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
  return p;
}

}  // namespace

// --- the fixed policies at start-up -----------------------------------------------

void Handler::verifyDefaultUVROPolicies(const std::vector<Device>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.DeviceID);
  // Both checks use read transactions, so a start where the policies are in order opens no write
  // transaction.
  const bool user = isUpdateNeededForUserManagedUVROPolicy(ids);
  const bool system = isUpdateNeededForSystemManagedUVROPolicy(ids);
  if (!user && !system) return;
  auto tx = eventSource_->MustBegin(true);
  std::vector<int> moved;
  // The user-managed policy goes first because apps that do not belong on it are handed to the
  // system-managed one. If it held an extra app 50, moved is {50} and the system-managed policy is
  // updated even though its own check passed. Sharing one transaction keeps the app from being
  // lost between the two.
  if (user) moved = updateOrCreateUserManagedUVROPolicy(tx, ids);
  if (system || !moved.empty()) updateOrCreateSystemManagedUVROPolicy(tx, ids, moved);
  if (auto r = tx.Commit(); !r)
    nw::log::Errorf("Failed to commit transaction when updating or creating default UVRO policies: %v", r.error());
}

// Tells whether the stored policy differs in flags, name, apps or devices from what the update
// would write. The conditions have to match updateOrCreateUserManagedUVROPolicy: a condition the
// update does not satisfy would cause a write at each start.
bool Handler::isUpdateNeededForUserManagedUVROPolicy(const std::vector<std::string>& ids) {
  Policy p;
  {
    auto tx = eventSource_->MustBegin(false);
    auto got = tx.Get(std::string(kUserManagedUVROPolicyID), &p);
    // The read ends before the result is judged, so no transaction is open when the caller begins
    // its write.
    tx.MustRollback();
    if (!got) {
      // A missing policy is normal on a first start and is not logged. Other read errors are
      // logged, and they ask for an update as well.
      if (!Is(got.error(), eventsource::ErrNotFound))
        nw::log::Errorf("Failed to retrieve User Managed UVRO Policy: %v", got.error());
      return true;
    }
  }
  const auto* s = p.Settings && p.Settings->ApplicationDeploy ? &*p.Settings->ApplicationDeploy : nullptr;
  if (!s || !s->DisableAutoStart || !types::IsTrue(p.SendToCloudDespiteHidden) || !types::IsTrue(p.Manual) ||
      p.PolicyName() != kUserManagedName)
    return true;
  // Equal counts alone prove little: with devices A and B on the site and A and C connected, both
  // counts are 2. Together with the final check for missing connections, they show that the two
  // sets are the same.
  if (s->Applications.size() != types::makers::kDefaultUserManagedApps.size() || p.NbrConnectedDevices() != ids.size())
    return true;
  for (int id : s->Applications)
    if (!types::makers::IsDefaultUserManagedApp(id)) return true;
  // The loop above finds apps that do not belong, this one finds defaults that are absent.
  for (int id : defaultUserManagedUVROsToSlice())
    if (!Contains(s->Applications, id)) return true;
  return !MissingConnections(p, ids).empty();
}

bool Handler::isUpdateNeededForSystemManagedUVROPolicy(const std::vector<std::string>& ids) {
  Policy p;
  {
    auto tx = eventSource_->MustBegin(false);
    auto got = tx.Get(std::string(kSystemManagedUVROPolicyID), &p);
    tx.MustRollback();
    if (!got) {
      if (!Is(got.error(), eventsource::ErrNotFound))
        nw::log::Errorf("Failed to retrieve System Managed UVRO Policy: %v", got.error());
      return true;
    }
  }
  // This check is looser than the user-managed one. Additional apps and connections of other
  // devices are accepted, since apps are added to this policy while the site runs; only missing
  // items or wrong flags ask for an update.
  if (!types::IsTrue(p.MaintenanceWindowEnabled)) return true;
  const auto* s = p.Settings && p.Settings->ApplicationDeploy ? &*p.Settings->ApplicationDeploy : nullptr;
  if (!s || !s->UseDeviceManagedApplications) return true;
  for (int id : defaultSystemManagedUVROsToSlice())
    if (!Contains(s->Applications, id)) return true;
  return !MissingConnections(p, ids).empty();
}

// Returns the apps taken off the policy, for the caller to place on the system-managed one. The
// result is empty when the policy was just created, could not be read or could not be stored.
std::vector<int> Handler::updateOrCreateUserManagedUVROPolicy(eventsource::Transaction& tx,
                                                              const std::vector<std::string>& ids) {
  Policy p;
  if (auto got = tx.Get(std::string(kUserManagedUVROPolicyID), &p); !got) {
    if (Is(got.error(), eventsource::ErrNotFound)) {
      if (auto r = createUserManagedUVROPolicy(tx, ids); !r)
        nw::log::Errorf("Failed to create User Managed UVRO Policy: %v", r.error());
    } else {
      nw::log::Errorf("Failed to retrieve User Managed UVRO Policy: %v", got.error());
    }
    return {};
  }
  // A failure to connect devices is logged and the repair of the settings goes on.
  if (auto missing = MissingConnections(p, ids); !missing.empty())
    if (auto r = policyHandler_->AddDeviceConnections(tx, p.ID, missing, true); !r)
      nw::log::Errorf("Failed to add device policy connections to User Managed UVRO Policy: %v", r.error());

  // Connections of devices that are no longer site devices go, so that a
  // repaired policy does not need the repair again at the next start.
  if (p.DeviceConnections) {
    std::vector<std::string> gone;
    for (const auto& c : *p.DeviceConnections)
      if (std::find(ids.begin(), ids.end(), c.DeviceID) == ids.end()) gone.push_back(c.DeviceID);
    if (!gone.empty())
      if (auto r = policyHandler_->RemoveDeviceConnectionWithTx(tx, p.ID, gone); !r)
        nw::log::Errorf("Failed to remove device policy connections from User Managed UVRO Policy: %v", r.error());
  }

  // The foreign apps are collected before the list is overwritten, as this is the last place that
  // knows them. With defaults {1, 2} and a stored list {1, 2, 50}, moved becomes {50} and the list
  // {1, 2}.
  std::vector<int> moved;
  auto& s = AppSetting(p);
  for (int id : s.Applications)
    if (!types::makers::IsDefaultUserManagedApp(id)) moved.push_back(id);
  s.Applications = defaultUserManagedUVROsToSlice();
  s.DisableAutoStart = true;

  // The device connections are left out of this record: p was read before the connections were
  // changed above, so its copy of them is out of date.
  Policy partial;
  partial.ID = p.ID;
  partial.Name = std::string(kUserManagedName);
  partial.Manual = true;
  partial.SendToCloudDespiteHidden = true;
  partial.Settings = p.Settings;
  if (auto r = tx.Put(partial); !r) {
    nw::log::Errorf("Failed to put User Managed UVRO policy: %v", r.error());
    // Nothing counts as moved when the write failed, so the caller does not copy apps that the
    // stored policy still lists.
    return {};
  }
  return moved;
}

// The policy is stored before devices are connected to it, within the caller's transaction, which
// the caller also commits.
Result<Policy> Handler::createUserManagedUVROPolicy(eventsource::Transaction& tx, const std::vector<std::string>& ids) {
  Policy p = FixedPolicy(true, defaultUserManagedUVROsToSlice());
  if (auto r = tx.Put(p); !r) return Err("failed to put User Managed UVRO Policy: %v", r.error());
  nw::log::Infof("Created User Managed UVRO policy");
  if (auto r = policyHandler_->AddDeviceConnections(tx, p.ID, ids, true); !r)
    return Err("failed to add device policy connections to User Managed UVRO Policy: %w", r.error());
  return p;
}

void Handler::updateOrCreateSystemManagedUVROPolicy(eventsource::Transaction& tx, const std::vector<std::string>& ids,
                                                    const std::vector<int>& extraApps) {
  // The moved apps come first, then the defaults not among them. Moved {50, 3} with defaults {3,
  // 7} gives {50, 3, 7}.
  std::vector<int> list = extraApps;
  for (int id : defaultSystemManagedUVROsToSlice())
    if (!Contains(extraApps, id)) list.push_back(id);

  Policy p;
  if (auto got = tx.Get(std::string(kSystemManagedUVROPolicyID), &p); !got) {
    if (Is(got.error(), eventsource::ErrNotFound)) {
      if (auto r = createSystemManagedUVROPolicy(tx, ids, list); !r)
        nw::log::Errorf("Failed to create System Managed UVRO Policy: %v", r.error());
    } else {
      nw::log::Errorf("Failed to retrieve System Managed UVRO Policy: %v", got.error());
    }
    return;
  }
  if (auto missing = MissingConnections(p, ids); !missing.empty())
    if (auto r = policyHandler_->AddDeviceConnections(tx, p.ID, missing, true); !r)
      nw::log::Errorf("Failed to add device policy connections to System Managed UVRO Policy: %v", r.error());
  // Apps are added and none is removed, so choices made through DeployApplications survive a
  // restart and a second run changes nothing in the list.
  auto& s = AppSetting(p);
  for (int id : list)
    if (!Contains(s.Applications, id)) s.Applications.push_back(id);
  s.DisableAutoStart = false;
  s.UseDeviceManagedApplications = true;

  // The name and the manual flag are not part of this record, unlike in the user-managed update.
  Policy partial;
  partial.ID = p.ID;
  partial.MaintenanceWindowEnabled = true;
  partial.Settings = p.Settings;
  if (auto r = tx.Put(partial); !r) nw::log::Errorf("Failed to put System Managed UVRO Policy: %v", r.error());
}

Result<Policy> Handler::createSystemManagedUVROPolicy(eventsource::Transaction& tx, const std::vector<std::string>& ids,
                                                      const std::vector<int>& apps) {
  Policy p = FixedPolicy(false, apps);
  if (auto r = tx.Put(p); !r) return Err("failed to Put policy: %w", r.error());
  nw::log::Infof("Created System Managed UVRO policy");
  if (auto r = policyHandler_->AddDeviceConnections(tx, p.ID, ids, true); !r)
    return Err("failed to add device policy connections to System Managed UVRO Policy: %w", r.error());
  return p;
}

// --- managed-app lists ------------------------------------------------------------------

Result<void> Handler::setManagedApplications(const std::vector<Device>& devices, const std::vector<int>& apps,
                                             bool force) {
  // Without force, a write transaction is opened only if some device has no list yet. An empty
  // list counts as having one, so a device whose apps were all removed does not get the defaults
  // back.
  if (devices.empty()) return {};
  if (!force && std::all_of(devices.begin(), devices.end(), [](const Device& d) { return d.ManagedApplications; }))
    return {};
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("begin transaction error: %w", tx.error());
  if (auto r = setManagedApplicationsTx(*tx, devices, apps, force); !r) {
    (void)tx->Rollback();  // the failure reported is the write's
    return r;
  }
  if (auto r = tx->Commit(); !r) return Err("failed to commit transaction: %w", r.error());
  return {};
}

// Takes device IDs, not records, and replaces the lists these devices have, because it passes
// force.
Result<void> Handler::setMembersManagedApplications(const std::vector<std::string>& ids, const std::vector<int>& apps) {
  if (ids.empty()) return {};
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("begin transaction error: %w", tx.error());
  // Read where the lists are written: a device that left the site (or was
  // removed) since the join keeps what its leave cleared, whichever of the
  // two transactions comes first.
  std::vector<Device> members;
  for (const auto& id : ids) {
    Device d;
    // Devices that cannot be read or are not part of the site are left out without an error, and
    // the others still get their list.
    if (tx->Get(id, &d) && d.PartOfSite()) members.push_back(std::move(d));
  }
  if (auto r = setManagedApplicationsTx(*tx, members, apps, true); !r) {
    (void)tx->Rollback();  // the failure reported is the write's
    return r;
  }
  if (auto r = tx->Commit(); !r) return Err("failed to commit transaction: %w", r.error());
  return {};
}

Result<void> Handler::setManagedApplicationsTx(eventsource::Transaction& tx, const std::vector<Device>& devices,
                                               const std::vector<int>& apps, bool force) {
  for (const auto& d : devices) {
    if (!force && d.ManagedApplications) continue;
    nw::log::Infof("Set %v managed apps to %v", d, apps);
    // The record carries just the ID and the list. Writing back the whole device would also store
    // its other fields as they were when the caller read it.
    Device partial;
    partial.DeviceID = d.DeviceID;
    partial.ManagedApplications = apps;
    // The first failed write ends the loop. Devices written before it are undone only if the
    // caller rolls the transaction back.
    if (auto r = tx.Put(partial); !r) return Err("failed to put device %s: %w", d.DeviceID, r.error());
  }
  return {};
}

// Reads the devices inside the transaction, so the lists are extended from their current state.
// One ID that cannot be read fails the whole call.
Result<void> Handler::addManagedApplicationsDeviceIDsTx(eventsource::Transaction& tx,
                                                        const std::vector<std::string>& ids,
                                                        const std::vector<int>& apps) {
  std::vector<Device> devices;
  for (const auto& id : ids) {
    Device d;
    if (auto r = tx.Get(id, &d); !r) return Err("failed to get device %s: %w", id, r.error());
    devices.push_back(std::move(d));
  }
  return addManagedApplicationsTx(tx, devices, apps);
}

Result<void> Handler::addManagedApplicationsTx(eventsource::Transaction& tx, const std::vector<Device>& devices,
                                               const std::vector<int>& apps) {
  if (apps.empty() || devices.empty()) return {};
  for (const auto& d : devices) {
    // The new list starts from the record passed in, not from the store, so the caller should have
    // read it in the same transaction. A device without a list starts from an empty one.
    std::vector<int> list = d.ManagedApplications.value_or(std::vector<int>{});
    list.insert(list.end(), apps.begin(), apps.end());
    nw::log::Infof("Add apps %v as managed on %v, resulting in %v", apps, d, list);
    Device partial;
    partial.DeviceID = d.DeviceID;
    partial.ManagedApplications = std::move(list);
    if (auto r = tx.Put(partial); !r) return Err("failed to put device %s: %w", d.DeviceID, r.error());
  }
  return {};
}

Result<void> Handler::AddManagedApplication(const std::string& deviceID, int appID) {
  // Checked before the transaction begins, because the supported-app list may need a cloud call
  // with retries, and the write transaction should not be held through that.
  bool supported = false;
  for (const auto& s : deviceInfoProvider_->SupportedApplications())
    if (s.ID == appID) supported = true;
  if (!supported) return Err("app is not supported");
  auto tx = eventSource_->Begin(true);
  if (!tx) return Err("begin transaction error: %w", tx.error());
  Device d;
  if (auto r = tx->Get(deviceID, &d); !r) return Err("failed to get device: %w", r.error());
  if (!d.PartOfSite()) return Err("device not part of site");
  std::vector<int> list = d.ManagedApplications.value_or(std::vector<int>{});
  // An app that is already managed is a success and nothing is written.
  if (Contains(list, appID)) return {};
  list.push_back(appID);
  if (auto r = setManagedApplicationsTx(*tx, {d}, list, true); !r)
    return Err("failed to set managed applications: %w", r.error());
  if (auto r = tx->Commit(); !r) return Err("failed to commit transaction: %w", r.error());
  return {};
}

// Takes the app off the managed list first and commits, then has it removed from the device. If
// the removal fails the caller gets an error, but the app is already off the list.
Result<void> Handler::RemoveManagedApplication(const std::string& deviceID, int appID) {
  {
    auto tx = eventSource_->Begin(true);
    if (!tx) return Err("failed to begin transaction: %w", tx.error());
    Device d;
    if (auto r = tx->Get(deviceID, &d); !r) return Err("failed to get device: %w", r.error());
    if (!d.PartOfSite()) return Err("device not part of site");
    if (d.ManagedApplications) {
      std::vector<int> list = *d.ManagedApplications;
      std::erase(list, appID);
      // The sizes differ only if something was erased, so a list without the app causes no write.
      if (list.size() != d.ManagedApplications->size())
        if (auto r = setManagedApplicationsTx(*tx, {d}, list, true); !r)
          return Err("failed to update managed applications on device: %w", r.error());
    }
    if (auto r = tx->Commit(); !r) return Err("failed to commit device: %w", r.error());
  }
  // This runs even when the app was not on the managed list, so an app that was installed some
  // other way can be removed too.
  if (auto r = RemoveApplication(deviceID, appID, false); !r) return Err("failed to remove app on device: %w", r.error());
  return {};
}

// --- app policies changing ------------------------------------------------------------------

// Both run on the policy observer's thread: they compare device IDs and
// hand the store work to keyed reactions.
void Handler::handleApplicationDeployUpdated(const Policy& before, const Policy& after) {
  // Works from the difference between the two connection lists. A policy change that leaves the
  // connected devices as they were adds nothing to the batch.
  auto [added, removed] = ConnectionChanges(before, after);
  clearAppsOf(removed);
  dropJoined(after.ID, after.Version, added);
  if (!added.empty()) batch_->AddMultiple(added);
}

void Handler::handleApplicationDeployRemoved(const Policy& policy) {
  // When the policy itself goes, each of its connected devices is treated as one that left it.
  if (policy.DeviceConnections) clearAppsOf(*policy.DeviceConnections);
}

void Handler::updateSupportedApplications() {
  // The fetch may wait for the cloud, so it is done before a transaction is opened.
  auto fetched = deviceInfoProvider_->SupportedApplications();
  std::map<std::string, types::Site> sites;
  {
    auto tx = eventSource_->MustBegin(false);
    // The sites are copied out and the read is ended before the first write begins.
    sites = tx.MustValueMap<types::Site>();
    tx.MustRollback();
  }
  for (const auto& [id, site] : sites) {
    // An unchanged list is not written again. A site that has no list yet is always written, even
    // if the new list is empty.
    if (site.SupportedApplications && SameSupportedApps(*site.SupportedApplications, fetched)) continue;
    // Each site gets its own transaction, so a failed write is logged and does not undo or stop
    // the others.
    auto tx = eventSource_->MustBegin(true);
    types::Site partial;
    partial.ID = site.ID;
    partial.SupportedApplications = fetched;
    if (auto r = tx.Put(partial); !r) {
      (void)tx.Rollback();  // the failure reported is the write's
      nw::log::Warnf("Failed to put site: %v", r.error());
      continue;
    }
    tx.MustCommit();
  }
}

// --- deployment requests --------------------------------------------------------------------

std::pair<std::vector<ApplicationDeployment>, int> setApplicationDeployStatesToPending(
    const std::string& deviceID, const std::vector<int>& appIDs, const Device& device, TimePoint now) {
  (void)deviceID;
  // Starts from the device's existing deployment records, so those of apps not named in this
  // request are kept in the returned list.
  std::vector<ApplicationDeployment> list = device.ApplicationDeploys.value_or(std::vector<ApplicationDeployment>{});
  std::unordered_map<int, size_t> index;
  for (size_t i = 0; i < list.size(); ++i) index[list[i].ID] = i;
  int count = 0;
  for (int id : appIDs) {
    const types::DesiredApplication* desired = nullptr;
    if (device.DesiredApplications)
      for (const auto& a : *device.DesiredApplications)
        if (a.ID == id) {
          desired = &a;
          break;
        }
    // Without a desired version there is nothing to deploy, so the app gets no record and is not
    // counted.
    if (!desired) continue;
    // An app goes on when it is not installed, or is older than the desired version and not
    // blocked. Installed 1.2 with desired 1.3 becomes pending; installed 1.3 or 1.4 is passed
    // over.
    const types::InstalledApplication* installed = device.InstalledApplication(id);
    if (installed && (installed->OperationsBlocked || CompareVersion(installed->Version, desired->Version) != -1))
      continue;
    ApplicationDeployment rec;
    rec.ID = id;
    rec.Name = desired->Name;
    rec.ToVersion = desired->Version;
    if (installed) rec.FromVersion = installed->Version;
    rec.State = types::applicationdeploymentstate::Pending;
    rec.StateChanged = now;
    // An existing record is replaced in its place, so a new attempt clears the previous outcome
    // instead of adding a second record.
    if (auto it = index.find(id); it != index.end())
      list[it->second] = rec;
    else
      list.push_back(rec);
    ++count;
  }
  // The count covers the records made pending by this call, not the length of the list.
  return {std::move(list), count};
}

// Runs the whole request in one write transaction. A device that cannot be read or written is
// listed in Errors and the others continue; a forbidden app or a missing system-managed policy
// ends the request with nothing stored.
Result<DeployApplicationsResult> Handler::DeployApplications(const std::vector<DeviceApplications>& deviceApps,
                                                            bool alwaysManage) {
  auto tx = eventSource_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  // Whatever way this ends, an uncommitted transaction goes.
  struct Guard {
    // Declared after the transaction, so it runs while that still exists. After a successful
    // commit the rollback reports ErrTxDone, which is expected and not logged.
    eventsource::Transaction& tx;
    ~Guard() {
      if (auto r = tx.Rollback(); !r && !Is(r.error(), database::ErrTxDone))
        nw::log::Errorf("Failed to rollback DeployApplications transaction: %v", r.error());
    }
  } guard{*tx};

  // The app IDs of all devices are checked before the first write, so one forbidden ID refuses the
  // request as a whole.
  for (const auto& e : deviceApps)
    for (int id : e.AppIDs)
      if (types::makers::IsNodewardAppID(id)) return Err("you are not allowed to specify the application ID of the NW itself");

  std::vector<Policy> appPolicies;
  std::optional<Policy> system;
  for (auto& [id, p] : tx->MustValueMap<Policy>()) {
    if (!p.Settings || !p.Settings->ApplicationDeploy) continue;
    // The copy has to be taken before the next line moves the policy into the vector.
    if (p.ID == kSystemManagedUVROPolicyID) system = p;
    appPolicies.push_back(std::move(p));
  }

  DeployApplicationsResult out;
  std::vector<std::string> touched;  // policy IDs, first seen first
  auto touch = [&](const std::string& id) {
    if (std::find(touched.begin(), touched.end(), id) == touched.end()) touched.push_back(id);
  };
  std::vector<std::string> updated;
  std::vector<int> collected;
  for (const auto& e : deviceApps) {
    Device d;
    if (auto r = tx->Get(e.DeviceID, &d); !r) {
      nw::log::Warnf("Failed to Get device with ID %s during DeployApplications mutation: %v", e.DeviceID, r.error());
      out.Errors.push_back({e.DeviceID});
      continue;
    }
    std::vector<int> managed = d.ManagedApplications.value_or(std::vector<int>{});
    std::vector<int> mine;
    for (int id : e.AppIDs) {
      // Finds the first app policy that lists the app. Such a policy already covers the app, so
      // unless alwaysManage is set the app is not added to the device's managed list as well.
      const Policy* holder = nullptr;
      for (const auto& p : appPolicies)
        if (Contains(p.Settings->ApplicationDeploy->Applications, id)) {
          holder = &p;
          break;
        }
      if (holder) touch(holder->ID);
      // With alwaysManage off, app 5 held by some policy only marks that policy as touched, while
      // app 9 held by none goes on the managed list and into mine.
      if (!holder || alwaysManage) {
        managed.push_back(id);
        mine.push_back(id);
      }
    }
    auto [deploys, pending] = setApplicationDeployStatesToPending(e.DeviceID, e.AppIDs, d, time_->Now());
    Device partial;
    partial.DeviceID = e.DeviceID;
    // The selection is replaced by exactly the apps of this request, including those that are
    // already up to date and got no pending record.
    std::vector<types::SelectedApplication> selected;
    for (int id : e.AppIDs) selected.push_back({id});
    partial.SelectedApplications = std::move(selected);
    partial.ApplicationDeploys = std::move(deploys);
    partial.ManagedApplications = std::move(managed);
    if (auto r = tx->Put(partial); !r) {
      nw::log::Warnf("Failed to Put device with ID %s during DeployApplications mutation: %v", e.DeviceID, r.error());
      out.Errors.push_back({e.DeviceID});
      continue;
    }
    // Reached only after the device was written, so apps of a device that failed are neither
    // counted as pending nor added to the system-managed policy.
    updated.push_back(e.DeviceID);
    out.Pending += pending;
    collected.insert(collected.end(), mine.begin(), mine.end());
  }

  // Each device has its own new apps on its list already (above); only the
  // system-managed policy gets the union, so no device installs an app that
  // nobody asked for on it.
  if (!collected.empty()) {
    // Returning here leaves the device writes uncommitted, and the guard rolls them back.
    if (!system) return Err("system managed app policy does not exist");
    AppSetting(*system).Applications.insert(AppSetting(*system).Applications.end(), collected.begin(), collected.end());
    tx->MustPut(*system);
    touch(system->ID);
  }
  for (auto& p : appPolicies) {
    // The system-managed policy is skipped because its entry in appPolicies was taken before the
    // new apps were added; writing it would put the old list back. Policies that are already
    // manual need no write.
    if (p.ID == kSystemManagedUVROPolicyID || types::IsTrue(p.Manual)) continue;
    if (std::find(touched.begin(), touched.end(), p.ID) == touched.end()) continue;
    // A policy that lists one of the requested apps is switched to manual, even if it was not
    // connected to the devices in the request.
    p.Manual = true;
    tx->MustPut(p);
    nw::log::Infof("Changed policy %v to be manual", p);
  }
  if (auto r = tx->Commit(); !r) return Err("failed to commit database transaction: %w", r.error());
  // Called after the commit, when the changes are stored. With no touched policy or no device
  // written there is nothing to check.
  if (!touched.empty() && !updated.empty()) policyHandler_->CheckPolicies(touched, updated);
  return out;
}

}  // namespace nw::devicesoftwaredeployer
