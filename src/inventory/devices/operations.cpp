// The registry's operations for the API and the task workers: site
// membership, filtered and paged lists, credentials and root passwords,
// imported devices, record updates, restart, the full-size snapshot and the
// firmware selection. An operation that changes a device ends with a forced
// inspection of it, so that its record reflects the device again within
// moments.
//
// Credential writes name only the fields they change (serial, user name,
// password): the device check before them may take 15 s, and a whole record
// read before it would undo what the inspection wrote meanwhile.

#include <algorithm>

#include "inventory/devices/handler.hpp"
#include "inventory/devices/quira_device.hpp"
#include "inventory/devices/sorting.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::devices {

using types::Device;
using types::DeviceWithModel;

namespace {

const Error ErrEmptyCredentials = Error("invalid credentials, username or password is nil");

Device CredentialChange(const std::string& serial, const std::string& username, const std::string& password) {
  Device d;
  d.DeviceID = serial;
  d.Username = username;
  d.Password = password;
  return d;
}

std::vector<std::string> Serials(const std::vector<DeviceWithModel>& devices) {
  std::vector<std::string> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(d.Device.DeviceID);
  return out;
}

}  // namespace

// --- site membership --------------------------------------------------------------

Result<void> Handler::AddDevicesToSiteByDeviceIDs(const std::vector<std::string>& serials) {
  nw::log::Debugf("Adding %d devices...", serials.size());
  AddedDevices added = deviceRepository_->addDevicesToSite(serials, siteHandler_->MaxNumberOfAddedDevices());
  if (added.Err) {
    nw::log::Warnf("%v", *added.Err);
    return Unexpected(*added.Err);
  }
  registerDevicesForWarranty(added.Serials);
  forceRefreshInBackground(serials);
  return {};
}

Result<void> Handler::RemoveDevicesFromSiteByDeviceIDs(const std::vector<std::string>& serials) {
  if (auto r = deviceRepository_->removeDevicesFromSite(serials); !r) return r;
  forceRefreshInBackground(serials);
  return {};
}

Result<std::vector<std::string>> Handler::RemoveDevicesFromSiteByFilter(const Filter& filter) {
  auto devices = deviceRepository_->filterDevices(deviceRepository_->devicesPartOfSite(), filter);
  if (!devices) return Unexpected(devices.error());
  std::vector<std::string> serials = Serials(*devices);
  if (serials.empty()) return serials;
  if (auto r = deviceRepository_->removeDevicesFromSite(serials); !r) return Unexpected(r.error());
  forceRefreshInBackground(serials);
  return serials;
}

void Handler::registerDevicesForWarranty(const std::vector<std::string>& serials) {
  if (!warrantyHandler_) {
    nw::log::Debugf("registerDevicesForWarranty: devices=%+v but has no warrantyHandler", serials);
    return;
  }
  nw::log::Debugf("registerDevicesForWarranty: devices=%+v", serials);
  warrantyHandler_->RegisterDevices(serials);
}

// --- lists ---------------------------------------------------------------------------

DevicePage Handler::page(std::vector<DeviceWithModel> devices, std::string_view sortKey, int64_t offset,
                         int64_t count) {
  DevicePage out;
  out.Total = static_cast<int64_t>(devices.size());
  if (offset < 0 || count < 0 || offset >= out.Total) return out;
  SortDevices(devices, SortFuncByName(sortKey));
  const int64_t end = count == 0 ? out.Total : std::min(out.Total, offset + count);
  out.Devices.assign(std::make_move_iterator(devices.begin() + offset), std::make_move_iterator(devices.begin() + end));
  return out;
}

Result<DevicePage> Handler::FilterDevicesPartOfSite(std::string_view sortKey, int64_t offset, int64_t count,
                                                    const Filter& filter) {
  auto devices = deviceRepository_->filterDevices(deviceRepository_->devicesPartOfSite(), filter);
  if (!devices) return Unexpected(devices.error());
  return page(std::move(*devices), sortKey, offset, count);
}

Result<DevicePage> Handler::FilterDevicesNotPartOfSite(std::string_view sortKey, int64_t offset, int64_t count,
                                                       const Filter& filter) {
  auto devices = deviceRepository_->filterDevices(deviceRepository_->devicesNotPartOfSiteReachable(), filter);
  if (!devices) return Unexpected(devices.error());
  return page(std::move(*devices), sortKey, offset, count);
}

DevicePage Handler::DevicesPartOfSite(std::string_view sortKey, int64_t offset, int64_t count) {
  return page(deviceRepository_->devicesPartOfSite(), sortKey, offset, count);
}

DevicePage Handler::DiscoveredReachableDevices(std::string_view sortKey, int64_t offset, int64_t count) {
  return page(deviceRepository_->devicesNotPartOfSiteReachable(), sortKey, offset, count);
}

Result<std::vector<std::string>> Handler::GetDeviceIDByFilter(bool partOfSite, const Filter& filter) {
  auto devices = deviceRepository_->filterDevices(
      partOfSite ? deviceRepository_->devicesPartOfSite() : deviceRepository_->devicesNotPartOfSiteReachable(), filter);
  if (!devices) return Unexpected(devices.error());
  return Serials(*devices);
}

Result<std::vector<std::string>> Handler::FilterDevicesPartOfSiteIDs(const std::optional<Filter>& filter) {
  if (!filter) return Serials(deviceRepository_->devicesPartOfSite());
  return GetDeviceIDByFilter(true, *filter);
}

DevicePage Handler::GetDevicesByIDs(const std::vector<std::string>& ids, bool partOfSite) {
  return deviceRepository_->devicesByIDs(ids, partOfSite);
}

DevicePage Handler::GetDevicesSorted(std::string_view sortKey, int64_t offset, int64_t limit, bool partOfSite) {
  return deviceRepository_->devicesSorted(sortKey, offset, limit, partOfSite);
}

std::vector<DeviceWithModel> Handler::AllDevicesPartOfSite() { return deviceRepository_->devicesPartOfSite(); }

// --- credentials -----------------------------------------------------------------------

Result<void> Handler::TrySetCredentialsOnDevice(const Context& ctx, const std::string& serial,
                                                const std::string& username, const std::string& password) {
  auto [device, found] = GetDevice(serial);
  if (!found) return Err("device %s not found", serial);
  auto works = CheckDeviceCredentials(ctx, username, password, device);
  if (!works || !*works) return Err("invalid supplied credentials for device %s", serial);
  if (auto r = deviceRepository_->updateDevice(CredentialChange(serial, username, password)); !r)
    return Err("device could not be updated");
  forceRefreshInBackground({serial});
  return {};
}

Result<void> Handler::TrySetCredentialsOnAllDevices(const std::string& username, const std::string& password) {
  nw::log::Debugf("TrySetCredentialsOnAllDevices...");
  if (username.empty() || password.empty()) return Unexpected(ErrEmptyCredentials);
  inBackground("the credential routine",
               [this, username, password] { trySetCredentialsOnAllDevicesRoutine(username, password); });
  return {};
}

void Handler::trySetCredentialsOnAllDevicesRoutine(const std::string& username, const std::string& password) {
  std::vector<std::string> updated;
  for (const auto& d : deviceRepository_->allDevices()) {
    const Device& device = d.Device;
    if (!device.PartOfSite() || device.CredentialsStatusOK()) continue;
    // The registry's context: the routine ends with the process.
    auto works = CheckDeviceCredentials(Context::Background(), username, password, device);
    if (!works) {
      nw::log::Warnf("Unable to check credentials on device %s: %v", device.DeviceID, works.error());
      continue;
    }
    if (!*works) continue;
    if (auto r = deviceRepository_->updateDevice(CredentialChange(device.DeviceID, username, password)); !r) {
      nw::log::Warnf("could not update credentials on device: %s due to: %v", device.DeviceID, r.error());
      continue;
    }
    updated.push_back(device.DeviceID);
  }
  if (!updated.empty()) forceRefreshDevices(updated);
}

// --- root passwords -------------------------------------------------------------------

std::vector<Error> Handler::setRootPasswordHelper(const Context& ctx, const std::vector<Device>& devices,
                                                  const std::string& username, const std::string& password) {
  std::vector<Error> failures;
  std::vector<std::string> updated;
  for (const auto& device : devices) {
    if (!usersHandler_) {
      failures.push_back(Errorf("failed to set the root password of %s: device accounts are not in this build",
                                device.DeviceID));
      continue;
    }
    if (auto r = usersHandler_->AddRoot(ctx, ToQuiraDevice(device), password); !r) {
      nw::log::Warnf("[setRootPasswordHelper] Could not set root credentials for %s: %v", device.DeviceID, r.error());
      failures.push_back(Errorf("failed to set root credentials for %s: %w", device.DeviceID, r.error()));
      continue;
    }
    if (auto r = deviceRepository_->updateDevice(CredentialChange(device.DeviceID, username, password)); !r) {
      nw::log::Errorf("[%s] the device now has a root password that was not kept: %v", device.DeviceID, r.error());
      failures.push_back(
          Errorf("the root password of %s was set but could not be stored: %w", device.DeviceID, r.error()));
      continue;
    }
    updated.push_back(device.DeviceID);
  }
  // In the caller's thread: the operation returns once every request was
  // handed to the inspection.
  if (!updated.empty()) forceRefreshDevices(updated);
  return failures;
}

Result<void> Handler::SetDeviceRootPassword(const Context& ctx, const std::string& serial,
                                            const std::string& password) {
  if (password.empty()) return Unexpected(ErrEmptyCredentials);
  Device device;
  {
    auto tx = eventSource_->MustBegin(false);
    auto r = tx.Get(serial, &device);
    tx.MustRollback();
    if (!r) return r;
  }
  auto failures = setRootPasswordHelper(ctx, {device}, "root", password);
  if (!failures.empty()) return Unexpected(std::move(failures.front()));
  return {};
}

Result<void> Handler::SetDeviceRootPasswordOnAll(const Context& ctx, const std::string& password) {
  if (password.empty()) return Unexpected(ErrEmptyCredentials);
  std::vector<Device> devices;
  for (auto& d : deviceRepository_->devicesPartOfSite())
    if (types::IsTrue(d.Device.IsRootPasswordNotSet) && d.Device.IsReachable()) devices.push_back(std::move(d.Device));
  // Failures are logged per device by the helper.
  (void)setRootPasswordHelper(ctx, devices, "root", password);
  return {};
}

// --- single records -----------------------------------------------------------------------

void Handler::AddImportedDevice(const std::string& userID, const Device& device) {
  (void)userID;
  deviceRepository_->addImportedDevice(device);
  registerDevicesForWarranty({device.DeviceID});
  forceRefreshInBackground({device.DeviceID});
}

Result<DeviceWithModel> Handler::UpdateDevice(const Device& device) {
  if (auto [stored, found] = GetDevice(device.DeviceID); !found) return Err("device not found");
  if (auto r = deviceRepository_->updateDevice(device); !r) return Unexpected(r.error());
  auto [withModel, found] = GetDeviceWithModel(device.DeviceID);
  if (!found) return Err("deviceWithModel not found");
  return withModel;
}

Result<void> Handler::RestartDevice(const std::string& serial) {
  Device device;
  {
    auto tx = eventSource_->MustBegin(false);
    auto r = tx.Get(serial, &device);
    tx.MustRollback();
    if (!r) {
      if (r.error().Is(eventsource::ErrNotFound)) return Err("device %s not found", serial);
      return Err("failed to read device %s: %w", serial, r.error());
    }
  }
  if (!restartHandler_) return Err("failed to restart device %s: device restart is not in this build", serial);
  const quira::Device target = ToQuiraDevice(device);
  nw::log::Debugf("Restarting device %s...", target.URL);
  if (auto r = restartHandler_->RestartDevice(Context::Background(), target); !r) {
    nw::log::Warnf("Failed to restart device %s", target.URL);
    return r;
  }
  nw::log::Infof("Restarted device %s", target.URL);
  return {};
}

Result<std::string> Handler::GetLargeSnapshot(const Context& ctx, const Device& device) {
  if (!snapshotHandler_) return Err("failed to get a snapshot: device snapshots are not in this build");
  return snapshotHandler_->GetBigSnapshot(ctx, ToQuiraDevice(device));
}

// --- firmware selection ------------------------------------------------------------------

Result<bool> Handler::SetSelectedFirmwaresWithTX(eventsource::Transaction& tx, const std::string& serial,
                                                 const std::string& version, const types::Policy& policy) {
  (void)policy;  // names the policy the selection is made for; not consulted
  auto [device, found] = GetDeviceWithTX(tx, serial);
  if (!found) return Err("device not found");
  if (!device.IsAccessOk()) return false;
  if (!device.HardwareID) return Err("device model cannot be found because hardwardID is empty");
  types::DeviceModel model;
  if (auto r = tx.Get(*device.HardwareID, &model); !r)
    return Err("failed to get device model for device with id: %s and hardwareID %s", serial, *device.HardwareID);
  if (!model.Firmware) return Err("devicemodel has no firmware");
  if (model.Firmware->Final.empty()) return Err("device has no selectable firmware");
  if (device.FirmwareDeploy && device.FirmwareDeploy->State && device.FirmwareDeploy->State->Ongoing()) return false;

  DeviceWithModel withModel;
  withModel.Device = device;
  withModel.Model = model;
  const auto selectable = withModel.SelectableFirmwareForDevice(true, false, types::recommendedrule::LTS);
  auto chosen = std::find_if(selectable.begin(), selectable.end(),
                             [&](const types::SelectableFirmware& f) { return f.Version == version; });
  if (chosen == selectable.end()) return Err("selected firmware does not match a SelectableFirmware");

  Device change;
  change.DeviceID = serial;
  change.Firmware = device.Firmware.value_or(types::Firmware{});
  change.Firmware->Selected = *chosen;
  types::FirmwareDeploy deploy;
  deploy.FromVersion = device.FirmwareVersion;
  deploy.ToVersion = version;
  deploy.TargetVersion = version;
  deploy.FirmwareCategory = chosen->Category;
  deploy.State = types::firmwaredeploystate::Pending;
  deploy.StateChanged = routineOptions_.Time->Now();
  change.FirmwareDeploy = std::move(deploy);
  if (auto r = tx.Put(change); !r) return Err("failed to put updated device: %w", r.error());
  return true;
}

Result<bool> Handler::SetSelectedFirmwares(const std::string& serial, const std::string& version,
                                           const types::Policy& policy) {
  auto tx = eventSource_->MustBegin(true);
  auto selected = SetSelectedFirmwaresWithTX(tx, serial, version, policy);
  if (!selected) {
    tx.MustRollback();
    return Err("[SetSelectedFirmwares] could not set selected firmware: %w", selected.error());
  }
  tx.MustCommit();
  return *selected;
}

}  // namespace nw::devices
