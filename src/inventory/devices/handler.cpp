#include "inventory/devices/handler.hpp"

#include "inventory/devices/models.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::devices {

using types::Device;
using types::DeviceModel;
using types::DeviceModelBySalesUnit;
using types::DeviceWithModel;

// --- Iterator ------------------------------------------------------------------

Iterator::~Iterator() {
  if (closed_) return;
  (void)esIterator_.Close();  // a destructor: the rollback below is what can still be reported
  if (auto r = tx_.Rollback(); !r) nw::log::Errorf("failed to end the site device iteration: %v", r.error());
}

Result<void> Iterator::Close() {
  closed_ = true;
  auto r = esIterator_.Close();
  tx_.MustRollback();
  return r;
}

// --- Handler -------------------------------------------------------------------

Handler::Handler(HandlerDeps d)
    : database_(std::move(d.database)),
      eventSource_(std::move(d.eventSource)),
      deviceRepository_(std::move(d.deviceRepository)),
      siteHandler_(std::move(d.siteHandler)),
      warrantyHandler_(std::move(d.warrantyHandler)),
      usersHandler_(std::move(d.usersHandler)),
      snapshotHandler_(std::move(d.snapshotHandler)),
      restartHandler_(std::move(d.restartHandler)),
      authenticationObserver_(std::move(d.authenticationObserver)),
      deploymentMode_(std::move(d.deploymentMode)),
      inspectionOptions_(std::move(d.inspection)),
      networkLossOptions_(std::move(d.networkLoss)),
      routineOptions_(std::move(d.routines)),
      devicePool_(std::move(d.devicePool)) {
  if (!routineOptions_.Time) routineOptions_.Time = SystemTime();
}

std::shared_ptr<Handler> Handler::New(HandlerDeps deps) { return std::shared_ptr<Handler>(new Handler(std::move(deps))); }

std::pair<Device, bool> Handler::GetDevice(const std::string& serial) {
  auto tx = eventSource_->MustBegin(false);
  auto out = GetDeviceWithTX(tx, serial);
  tx.MustRollback();
  return out;
}

std::pair<Device, bool> Handler::GetDeviceWithTX(eventsource::Transaction& tx, const std::string& serial) {
  Device d;
  bool found = static_cast<bool>(tx.Get(serial, &d));
  return {std::move(d), found};
}

std::pair<DeviceWithModel, bool> Handler::GetDeviceWithModel(const std::string& serial) {
  auto tx = eventSource_->MustBegin(false);
  DeviceWithModel out;
  bool found = static_cast<bool>(tx.Get(serial, &out.Device));
  if (found && out.Device.PartOfSite()) {
    if (out.Device.HardwareID) {
      DeviceModel m;
      if (tx.Get(*out.Device.HardwareID, &m)) out.Model = std::move(m);
    }
    if (out.Device.SalesUnitID) {
      DeviceModelBySalesUnit u;
      if (tx.Get(std::to_string(*out.Device.SalesUnitID), &u)) out.ModelInfoBySalesUnit = std::move(u);
    }
  }
  tx.MustRollback();
  return {std::move(out), found};
}

std::pair<DeviceWithModel, bool> Handler::GetDeviceWithModelWithTX(eventsource::Transaction& tx,
                                                                   const std::string& serial) {
  DeviceWithModel out;
  if (!tx.Get(serial, &out.Device)) return {std::move(out), false};
  if (out.Device.PartOfSite() && out.Device.HardwareID) {
    DeviceModel m;
    if (!tx.Get(*out.Device.HardwareID, &m)) return {std::move(out), false};
    out.Model = std::move(m);
  }
  return {std::move(out), true};
}

std::vector<std::string> Handler::GetAllSiteDeviceIDs() {
  auto tx = eventSource_->MustBegin(false);
  auto devices = tx.MustValueMapWhere<Device>(-1, -1, "", "", "IsPartOfSite");
  tx.MustRollback();
  return devices.Order();
}

Iterator Handler::GetAllSiteDeviceIterator() {
  auto tx = eventSource_->MustBegin(false);
  auto it = tx.MustIterateWhere<Device>(-1, -1, "", "", "IsPartOfSite = ?", {1});
  return Iterator(std::move(tx), std::move(it));
}

eventsource::EventStream Handler::MonitorDeviceChanges() { return eventSource_->ObserveRealtime<Device>(); }

bool Handler::IsDeviceAccessControl(const std::string& serial) {
  auto [device, found] = GetDevice(serial);
  if (!found) return false;
  return isAccessControlHardwareID(device.MajorHardwareID());
}

std::vector<std::string> Handler::ScanRanges() {
  types::Site site = siteHandler_->GetSite();
  std::vector<std::string> out;
  if (site.IPRanges)
    for (const auto& r : *site.IPRanges) out.insert(out.end(), r.Ranges.begin(), r.Ranges.end());
  return out;
}

}  // namespace nw::devices
