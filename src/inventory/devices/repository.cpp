#include "inventory/devices/repository.hpp"

#include <algorithm>
#include <set>

#include "inventory/devices/sorting.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::devices {

using types::Device;
using types::DeviceModel;
using types::DeviceModelBySalesUnit;
using types::DeviceWithModel;

namespace {

// Site membership as SQL: an unset flag counts as false.
constexpr std::string_view kPartOfSite = "ifnull(IsPartOfSite, false)";

std::string SortedWhere(bool partOfSite) {
  if (partOfSite) return std::string(kPartOfSite);
  return "NetworkStatus = 0 AND NOT " + std::string(kPartOfSite);
}

// The record that changes only the site membership and the loss counter.
Device MembershipChange(const std::string& serial, bool partOfSite) {
  Device d;
  d.DeviceID = serial;
  d.IsPartOfSite = partOfSite;
  d.DailyNetworkLoss = 0;
  return d;
}

}  // namespace

repositoryHandler::repositoryHandler(std::shared_ptr<eventsource::Handler> es,
                                     std::shared_ptr<PolicyHandler> policyHandler)
    : es_(std::move(es)), policyHandler_(std::move(policyHandler)) {}

std::vector<DeviceWithModel> repositoryHandler::allDevices() {
  auto tx = es_->MustBegin(false);
  auto devices = tx.ValueMap<Device>();
  auto models = devices ? tx.ValueMap<DeviceModel>() : Unexpected(devices.error());
  auto bySalesUnit = models ? tx.ValueMap<DeviceModelBySalesUnit>() : Unexpected(models.error());
  tx.MustRollback();
  if (!bySalesUnit) {
    nw::log::Errorf("failed to read the stored devices: %v", bySalesUnit.error());
    return {};
  }
  std::vector<DeviceWithModel> out;
  out.reserve(devices->size());
  // The map's order is the serials' byte order.
  for (auto& [serial, device] : *devices) {
    DeviceWithModel d;
    d.Device = std::move(device);
    if (d.Device.PartOfSite()) {
      if (d.Device.HardwareID)
        if (auto m = models->find(*d.Device.HardwareID); m != models->end()) d.Model = m->second;
      if (d.Device.SalesUnitID)
        if (auto u = bySalesUnit->find(std::to_string(*d.Device.SalesUnitID)); u != bySalesUnit->end())
          d.ModelInfoBySalesUnit = u->second;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DeviceWithModel> repositoryHandler::devicesPartOfSite() {
  auto all = allDevices();
  std::erase_if(all, [](const DeviceWithModel& d) { return !d.Device.PartOfSite(); });
  return all;
}

std::vector<DeviceWithModel> repositoryHandler::devicesNotPartOfSiteReachable() {
  auto all = allDevices();
  std::erase_if(all, [](const DeviceWithModel& d) { return d.Device.PartOfSite() || !d.Device.IsReachable(); });
  return all;
}

PolicyMap repositoryHandler::devicePolicyMap() {
  auto tx = es_->MustBegin(false);
  auto policies = tx.MustValueMap<types::Policy>();
  PolicyMap out;
  for (auto& [id, policy] : policies) {
    auto shared = std::make_shared<const types::Policy>(std::move(policy));
    if (!shared->DeviceConnections) continue;
    for (const auto& c : *shared->DeviceConnections) out[c.DeviceID].push_back(shared);
  }
  for (auto& serial : Must(tx.Keys<Device>())) out.try_emplace(std::move(serial));
  tx.MustRollback();
  return out;
}

Result<std::vector<DeviceWithModel>> repositoryHandler::filterDevices(std::vector<DeviceWithModel> devices,
                                                                      const Filter& filter) {
  const PolicyMap policyMap = devicePolicyMap();
  const std::string freeText = filter.FreeTextSearch ? std::string(TrimSpace(*filter.FreeTextSearch)) : "";
  std::vector<DeviceWithModel> out;
  for (auto& d : devices) {
    auto match =
        matchFilter(freeText, filter.Properties, filter.PropertyFilters, &policyMap, d, filter.LogicalOperator);
    if (!match) return Unexpected(match.error());
    if (*match) out.push_back(std::move(d));
  }
  if (!filter.ExcludeDeviceIDs.empty()) {
    std::set<std::string, std::less<>> excluded(filter.ExcludeDeviceIDs.begin(), filter.ExcludeDeviceIDs.end());
    std::erase_if(out, [&](const DeviceWithModel& d) { return excluded.contains(d.Device.DeviceID); });
  }
  return out;
}

void repositoryHandler::attachModel(eventsource::Transaction& tx, DeviceWithModel& d, bool bySalesUnit) {
  if (!d.Device.PartOfSite()) return;
  if (d.Device.HardwareID) {
    DeviceModel m;
    if (tx.Get(*d.Device.HardwareID, &m)) d.Model = std::move(m);
  }
  if (bySalesUnit && d.Device.SalesUnitID) {
    DeviceModelBySalesUnit u;
    if (tx.Get(std::to_string(*d.Device.SalesUnitID), &u)) d.ModelInfoBySalesUnit = std::move(u);
  }
}

std::vector<DeviceWithModel> repositoryHandler::joined(eventsource::Transaction& tx,
                                                      const eventsource::OrderedMap<Device>& rows, bool bySalesUnit) {
  std::vector<DeviceWithModel> out;
  out.reserve(rows.Len());
  for (const auto& serial : rows) {
    DeviceWithModel d;
    d.Device = rows.Map().at(serial);
    attachModel(tx, d, bySalesUnit);
    out.push_back(std::move(d));
  }
  return out;
}

DevicePage repositoryHandler::devicesSorted(std::string_view sortKey, int64_t offset, int64_t limit, bool partOfSite) {
  const std::string where = SortedWhere(partOfSite);
  const std::string_view key = TrimSpace(sortKey);
  const auto& table = SortTable();
  auto entry = table.find(key);
  const sortOperation op = entry == table.end() ? sortOperation{} : entry->second;

  auto tx = es_->MustBegin(false);
  DevicePage page;
  if (op.inMemory) {
    page = inMemorySortedPage(tx, key, offset, limit, where);
  } else {
    auto rows = tx.MustValueMapWhere<Device>(limit, offset, op.virtualField, op.orderBy, where);
    page.Total = tx.MustCountWhere<Device>(where);
    page.Devices = joined(tx, rows, false);
  }
  tx.MustRollback();
  return page;
}

// The keys whose values live in the sales-unit records: every matching row
// is read and joined, sorted by the in-memory comparison of the same key,
// and then paged.
DevicePage repositoryHandler::inMemorySortedPage(eventsource::Transaction& tx, std::string_view sortKey,
                                                 int64_t offset, int64_t limit, std::string_view where) {
  if (limit < 0 && offset > 0) throw MustError(Error("you cannot specify an offset without a limit"));
  auto rows = tx.MustValueMapWhere<Device>(-1, -1, "", "", where);
  DevicePage page;
  page.Total = tx.MustCountWhere<Device>(where);
  std::vector<DeviceWithModel> all = joined(tx, rows, true);
  SortDevices(all, SortFuncByName(sortKey));
  size_t begin = std::min(all.size(), static_cast<size_t>(std::max<int64_t>(offset, 0)));
  size_t end = limit < 0 ? all.size() : std::min(all.size(), begin + static_cast<size_t>(limit));
  page.Devices.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(begin)),
                      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  return page;
}

DevicePage repositoryHandler::devicesByIDs(const std::vector<std::string>& ids, bool partOfSite) {
  std::string where = partOfSite ? "" : "NOT ";
  where += std::string(kPartOfSite) + " AND id IN (";
  eventsource::Args args;
  args.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    where += i ? ",?" : "?";
    args.emplace_back(ids[i]);
  }
  where += ")";

  auto tx = es_->MustBegin(false);
  auto rows = tx.MustValueMapWhere<Device>(-1, -1, "", "", where, args);
  DevicePage page;
  page.Total = tx.MustCountWhere<Device>(where, args);
  page.Devices = joined(tx, rows, false);
  tx.MustRollback();
  return page;
}

std::optional<Device> repositoryHandler::getDevice(const std::string& serial) {
  auto tx = es_->MustBegin(false);
  Device d;
  bool found = static_cast<bool>(tx.Get(serial, &d));
  tx.MustRollback();
  if (!found) return std::nullopt;
  return d;
}

Result<void> repositoryHandler::updateDevice(const Device& device) {
  auto tx = es_->MustBegin(true);
  if (!tx.MustExist<Device>(device.DeviceID)) {
    nw::log::Warnf("Device does not exists %s", device.DeviceID);
    tx.MustRollback();
    return Err("device does not exists %s", device.DeviceID);
  }
  tx.MustPut(device);
  tx.MustCommit();
  return {};
}

AddedDevices repositoryHandler::addDevicesToSite(const std::vector<std::string>& serials, int64_t max) {
  std::lock_guard l(lock_);
  auto tx = es_->MustBegin(true);
  // Counted in the write transaction, so that the limit holds against what
  // is stored now and a failed read cannot pass for an empty site.
  int64_t n = tx.MustCountWhere<Device>(kPartOfSite);
  AddedDevices out;
  std::set<std::string, std::less<>> seen;
  for (const auto& serial : serials) {
    if (!seen.insert(serial).second) continue;
    Device stored;
    auto read = tx.Get(serial, &stored);
    if (!read && !read.error().Is(eventsource::ErrNotFound)) {
      tx.MustRollback();
      return AddedDevices{{}, read.error()};
    }
    if (read && stored.PartOfSite()) {
      // Already a member: reported as added, its record left as it is.
      nw::log::Debugf("Device %s is already part of the site", serial);
      out.Serials.push_back(serial);
      continue;
    }
    if (n >= max) {
      out.Err = Errorf("reached max number %d of added devices", max);
      break;
    }
    ++n;
    nw::log::Debugf("Adding device %s #%d of max %d", serial, n, max);
    if (!read) {
      nw::log::Warnf("Device does not exists %s", serial);
      out.Err = Errorf("device %s cannot be added, does not exist", serial);
      break;
    }
    policyHandler_->CopySitePoliciesToDevice(serial, tx);
    tx.MustPut(MembershipChange(serial, true));
    out.Serials.push_back(serial);
  }
  // The devices before a limit or a missing serial stay added.
  tx.MustCommit();
  return out;
}

void repositoryHandler::addImportedDevice(const Device& device) {
  auto tx = es_->MustBegin(true);
  tx.MustPut(device);
  policyHandler_->CopySitePoliciesToDevice(device.DeviceID, tx);
  tx.MustCommit();
}

Result<void> repositoryHandler::removeDevicesFromSite(const std::vector<std::string>& serials) {
  auto tx = es_->MustBegin(true);
  for (const auto& serial : serials) {
    nw::log::Debugf("Removing device %s", serial);
    auto exists = tx.Exists<Device>(serial);
    if (!exists) {
      tx.MustRollback();
      return Err("issue removing device %s from the site: %w", serial, exists.error());
    }
    if (*exists) tx.MustPut(MembershipChange(serial, false));
  }
  policyHandler_->RemovePoliciesFromDevices(serials, tx);
  tx.MustCommit();
  return {};
}

}  // namespace nw::devices
