#include "inventory/devicemodel/handler.hpp"

#include <algorithm>
#include <set>

#include "host/mode/mode.hpp"
#include "log/log.hpp"
#include "observable/select.hpp"
#include "storage/types/device.hpp"

namespace nw::devicemodel {

using types::Device;
using types::DeviceModel;
using types::DeviceModelBySalesUnit;

namespace {

// Texts are bound as arguments: "IsPartOfSite AND HardwareID!='' AND ModelName!=''".
constexpr std::string_view kSiteDevicesWithModel = "IsPartOfSite AND HardwareID!=? AND ModelName!=?";
constexpr std::string_view kSiteDevicesWithoutSalesUnit = "IsPartOfSite AND SalesUnitID IS NULL";
constexpr std::string_view kSiteDevicesWithSalesUnit = "IsPartOfSite AND SalesUnitID IS NOT NULL";

pendingDeviceModel PendingOf(const Device& d, bool withFirmwareVersion) {
  pendingDeviceModel p;
  p.DeviceID = d.DeviceID;
  p.ModelName = types::String(d.ModelName);
  p.deviceSoftwareInfoInput.hardwareID = types::String(d.HardwareID);
  if (withFirmwareVersion) p.deviceSoftwareInfoInput.firmwareVersion = types::String(d.FirmwareVersion);
  p.deviceSoftwareInfoInput.systemOnChip = types::String(d.SystemOnChip);
  return p;
}

}  // namespace

std::string MajorHardwareID(std::string_view hardwareID) {
  return std::string(hardwareID.substr(0, hardwareID.find('.')));
}

HostVerifier DownloadHostVerifier(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](std::string_view url) -> Result<void> {
    auto builtIn = types::VerifyIsVexoHost(url);
    if (builtIn) return {};
    for (const auto& host : hosts)
      if (types::VerifyIsVexoHost(url, host)) return {};
    return builtIn;
  };
}

std::shared_ptr<Handler> Handler::NewHandler(std::shared_ptr<database::DB> db, std::string dsdCloudBaseURL,
                                             std::shared_ptr<const httpclient::Client> httpClient,
                                             std::string nodewardTrack,
                                             std::shared_ptr<eventsource::Handler> eventSource,
                                             const types::Site& site, Options options) {
  std::shared_ptr<Handler> h(new Handler());
  h->db_ = std::move(db);
  h->eventSource_ = std::move(eventSource);
  h->dsdCloudBaseURL_ = std::move(dsdCloudBaseURL);
  h->httpClient_ = std::move(httpClient);
  h->nodewardTrack_ = std::move(nodewardTrack);
  if (options.Version.empty()) options.Version = std::string(mode::kVersion);
  h->vexoHostVerifier_ = options.VexoHostVerifier
                             ? options.VexoHostVerifier
                             : HostVerifier([](std::string_view url) { return types::VerifyIsVexoHost(url); });
  h->defaultHTTPClientHeaders_.Set("X-Vexo-Pal-Site-Id", site.ID);
  h->defaultHTTPClientHeaders_.Set("X-Vexo-Pal-Org-Id", types::String(site.OrganizationID));
  h->defaultHTTPClientHeaders_.Set("X-Vexo-Pal-Site-Version", options.Version);
  // The batch calls back into the handler; a weak reference, so that the
  // batch never keeps its owner alive.
  std::weak_ptr<Handler> weak = h;
  h->batch_ = batching::Batch::NewBatch(
      options.BatchInterval, options.BatchMaxSize, pendingDeviceModel{},
      [weak](std::vector<batching::KeyWithData> items) {
        if (auto self = weak.lock()) self->updateDeviceModels(std::move(items));
      },
      options.Time);
  h->options_ = std::move(options);
  return h;
}

Handler::~Handler() { (void)Stop(); }

void Handler::SetDSDCloud(std::shared_ptr<DSDCloud> cloud) {
  otherCloud_ = std::move(cloud);
  dsdCloud_ = otherCloud_ ? otherCloud_.get() : this;
}

Context Handler::serviceContext() const {
  std::lock_guard l(ctxMu_);
  return serviceCtx_;
}

Result<void> Handler::Start(const Context& ctx) {
  {
    std::lock_guard l(ctxMu_);
    if (started_) return {};
    started_ = true;
    std::tie(serviceCtx_, serviceCancelFunc_) = WithCancel(ctx);
  }
  nw::log::Infof("Starting devicemodel service");
  Context service = serviceContext();
  if (auto r = batch_->Start(service); !r) return r;
  if (auto r = group_.Go(service, "devicemodel-refresh", [this](const Context& c) { periodicallyRefreshDeviceModels(c); });
      !r)
    return r;
  // The stream is opened before the check, so that no change committed
  // while the check runs is missed; a device met twice is looked up once
  // per batch.
  auto stream = eventSource_->ObserveRealtime<Device>();
  checkIfDeviceModelsAreMissing();
  auto shared = std::make_shared<eventsource::EventStream>(std::move(stream));
  return group_.Go(service, "devicemodel-events",
                   [this, shared](const Context& c) { observeDeviceEvents(c, std::move(*shared)); });
}

Result<void> Handler::Stop(Nanos bound) {
  batch_->Close();
  {
    std::lock_guard l(ctxMu_);
    serviceCancelFunc_();
  }
  auto r = group_.Stop(bound);
  auto b = batch_->Stop(bound);
  if (!r) return r;
  return b;
}

// --- the three sources of work ---------------------------------------------------

void Handler::addPending(const pendingDeviceModel& p) { batch_->AddWithData(p.DeviceID, p); }

void Handler::checkIfDeviceModelsAreMissing() {
  auto tx = eventSource_->MustBegin(false);
  auto models = tx.ValueMap<DeviceModel>();
  auto units = tx.ValueMap<DeviceModelBySalesUnit>();
  if (!models || !units) {
    nw::log::Errorf("Failed to iterate over devices: %v", !models ? models.error() : units.error());
    tx.MustRollback();
    return;
  }
  auto it = tx.IterateWhere<Device>(-1, 0, "", "", kSiteDevicesWithModel, {"", ""});
  if (!it) {
    nw::log::Errorf("Failed to iterate over devices: %v", it.error());
    tx.MustRollback();
    return;
  }
  std::vector<pendingDeviceModel> missing;
  for (;;) {
    auto step = it->NextValue();
    if (step.err) {
      nw::log::Errorf("Failed to iterate over devices: %v", *step.err);
      break;
    }
    if (!step.more) break;
    const Device& d = *step.value;
    bool hasModel = models->count(types::String(d.HardwareID)) > 0;
    bool hasUnit = d.SalesUnitID && units->count(std::to_string(*d.SalesUnitID)) > 0;
    if (hasModel && hasUnit) continue;
    nw::log::Infof("Detected a Device: %q which lacks a DeviceModel: %q. Creating it now", d.DeviceID,
                   types::String(d.HardwareID));
    missing.push_back(PendingOf(d, false));
  }
  (void)it->Close();  // a read: nothing to lose
  tx.MustRollback();
  // Added after the read ends: a hand-over at the hundredth device runs
  // the batch's writes, which must not wait for this transaction.
  for (const auto& p : missing) addPending(p);
}

void Handler::observeDeviceEvents(const Context& ctx, eventsource::EventStream stream) {
  observable::Select sel;
  sel.Add(stream);
  while (sel.Wait(ctx)) {
    while (stream.HasNext()) handleDeviceEvent(stream.Next());
  }
}

void Handler::handleDeviceEvent(const eventsource::Event& ev) {
  const Device* after = ev.AfterAs<Device>();
  if (after == nullptr) return;
  static const Device kEmpty{};
  const Device* before = ev.BeforeAs<Device>();
  if (before == nullptr) before = &kEmpty;
  if (types::String(after->HardwareID).empty() || types::String(after->ModelName).empty() || !after->PartOfSite())
    return;
  bool qualifies = !before->PartOfSite() || types::String(before->HardwareID) != types::String(after->HardwareID) ||
                   types::String(before->ModelName) != types::String(after->ModelName);
  if (qualifies) addPending(PendingOf(*after, true));
}

void Handler::periodicallyRefreshDeviceModels(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return;
    RefreshDeviceModels();
    if (!options_.Time->Sleep(ctx, options_.RefreshFrequency)) return;
  }
}

void Handler::RefreshDeviceModels() {
  double hours = std::chrono::duration<double>(options_.RefreshFrequency).count() / 3600.0;
  nw::log::Debugf("Starting background routine to refresh DeviceModels firmware/modelinfo in %.2f hours", hours);
  nw::log::Debugf("Refreshing DeviceModels now in background routine");
  (void)setSalesUnitIDs(getAllDeviceIDsWithMissingSalesUnitID());
  setModelInfoBySalesUnit(getAllSalesUnitIDs());
  setDeviceModels(getAllDeviceModelHWIDsAndFwVersions());
  nw::log::Debugf("Refresh of DeviceModels is now done in background routine");
}

// --- batch processing ---------------------------------------------------------------

void Handler::updateDeviceModels(std::vector<batching::KeyWithData> items) {
  if (serviceContext().Done()) return;
  std::vector<pendingDeviceModel> entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    if (const auto* p = std::any_cast<pendingDeviceModel>(&item.AssociatedData)) entries.push_back(*p);
  }
  // The batch hands its keys over in no order of its own.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.DeviceID < b.DeviceID; });

  std::vector<std::string> deviceIDs;
  std::vector<DeviceSoftwareInfoInput> inputs;
  std::map<std::string, size_t> inputOf;  // hardware ID to its place in inputs
  {
    auto tx = eventSource_->MustBegin(true);
    for (const auto& p : entries) {
      const auto& in = p.deviceSoftwareInfoInput;
      if (in.hardwareID.empty() || p.ModelName.empty()) continue;
      DeviceModel m;
      m.HardwareID = in.hardwareID;
      if (auto r = tx.Put(m); !r) {
        nw::log::Warnf("Failed to add DeviceModel: %+v to database: %v", p, r.error());
        continue;
      }
      deviceIDs.push_back(p.DeviceID);
      // One input per hardware ID: devices of one model cost one look-up.
      if (auto at = inputOf.find(in.hardwareID); at != inputOf.end()) {
        inputs[at->second] = in;
      } else {
        inputOf[in.hardwareID] = inputs.size();
        inputs.push_back(in);
      }
    }
    if (auto r = tx.Commit(); !r) nw::log::Warnf("Failed to commit DeviceModel creation: %v", r.error());
  }
  auto named = setSalesUnitIDs(deviceIDs);
  setModelInfoBySalesUnit(getMissingDeviceModelsBySalesUnitIDs(named));
  setDeviceModels(inputs);
}

// --- the writes ---------------------------------------------------------------------

std::vector<std::string> Handler::setSalesUnitIDs(const std::vector<std::string>& serials) {
  if (serials.empty()) {
    nw::log::Debugf("No devices to request and set sales unit ID for");
    return {};
  }
  auto info = dsdCloud_->GetSalesUnitIDs(serials);
  if (!info) {
    nw::log::Warnf("Failed to get sales unit IDs for %v: %v", serials, info.error());
    return {};
  }
  std::set<std::string> asked(serials.begin(), serials.end());
  std::set<int64_t> written;
  auto tx = eventSource_->MustBegin(true);
  for (const auto& [serial, id] : info->SalesUnitIDs) {
    // A merging put of a device that is not stored would have to create
    // it without its mandatory fields; an answer about another serial is
    // no business of this site.
    if (!asked.count(serial)) {
      nw::log::Debugf("Skipping sales unit ID: %d for device: %s, which was not asked for", id, serial);
      continue;
    }
    if (!tx.MustExist<Device>(serial)) {
      nw::log::Debugf("Skipping sales unit ID: %d for device: %s, which is no longer stored", id, serial);
      continue;
    }
    nw::log::Debugf("Set sales unit ID: %d for device: %s", id, serial);
    Device d;
    d.DeviceID = serial;
    d.SalesUnitID = id;
    tx.MustPut(d);
    written.insert(id);
  }
  tx.MustCommit();
  std::vector<std::string> out;
  for (int64_t id : written) out.push_back(std::to_string(id));
  return out;
}

void Handler::setModelInfoBySalesUnit(const std::vector<std::string>& ids) {
  nw::log::Debugf("setModelInfoBySalesUnit:%+v", ids);
  if (ids.empty()) return;
  auto info = dsdCloud_->GetModelInfoV2(ids);
  if (!info) {
    nw::log::Warnf("Failed to get device model info for salesUnitIDs: %v err: %v", ids, info.error());
    return;
  }
  auto tx = eventSource_->MustBegin(true);
  for (const auto& id : ids) {
    auto it = info->find(id);
    if (it == info->end()) {
      nw::log::Warnf("No model info was found for DeviceModelBySalesUnitId with sales unit id: %q", id);
      continue;
    }
    nw::log::Debugf("setModelInfoBySalesUnit save %v:%+v", id, it->second);
    if (auto r = tx.Put(it->second); !r)
      nw::log::Warnf("Failed to update DeviceModelBySalesUnitId: %q err: %v", id, r.error());
  }
  tx.MustCommit();
}

void Handler::setDeviceModels(const std::vector<DeviceSoftwareInfoInput>& inputs) {
  if (inputs.empty()) return;
  std::vector<std::string> hwids;
  std::map<std::string, std::string> socs;
  for (const auto& in : inputs) {
    hwids.push_back(in.hardwareID);
    if (!in.systemOnChip.empty()) socs[in.hardwareID] = in.systemOnChip;
  }
  FirmwareByHardwareID firmware;
  if (auto fw = dsdCloud_->GetFirmware(inputs); !fw) {
    nw::log::Warnf("Failed to get firmware info for hwids: %v err: %v", hwids, fw.error());
  } else {
    firmware = std::move(*fw);
  }
  auto tx = eventSource_->MustBegin(true);
  for (const auto& hwid : hwids) {
    auto it = firmware.find(hwid);
    if (it == firmware.end()) {
      nw::log::Warnf("No firmware was found for devicemodel with hwid: %q", hwid);
      continue;
    }
    DeviceModel m;
    m.HardwareID = hwid;
    auto soc = socs.find(hwid);
    m.SystemOnChip = soc == socs.end() ? std::string() : soc->second;
    m.Firmware = it->second;
    if (auto r = tx.Put(m); !r) nw::log::Warnf("Failed to update DeviceModel: %q err: %v", hwid, r.error());
  }
  tx.MustCommit();
}

// --- the reads ----------------------------------------------------------------------

std::vector<std::string> Handler::getAllDeviceIDsWithMissingSalesUnitID() {
  auto tx = eventSource_->MustBegin(false);
  auto keys = tx.MustKeysWhere<Device>(-1, 0, "", kSiteDevicesWithoutSalesUnit);
  tx.MustRollback();
  return keys;
}

std::vector<std::string> Handler::getAllSalesUnitIDs() {
  auto tx = eventSource_->MustBegin(false);
  auto devices = tx.MustValueMapWhere<Device>(-1, 0, "", "", kSiteDevicesWithSalesUnit);
  tx.MustRollback();
  std::set<int64_t> ids;
  for (const auto& [key, d] : devices.Map())
    if (d.SalesUnitID) ids.insert(*d.SalesUnitID);
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(std::to_string(id));
  return out;
}

std::vector<std::string> Handler::getMissingDeviceModelsBySalesUnitIDs(const std::vector<std::string>& ids) {
  auto tx = eventSource_->MustBegin(false);
  std::set<std::string> missing;
  for (const auto& id : ids)
    if (!tx.MustExist<DeviceModelBySalesUnit>(id)) missing.insert(id);
  tx.MustRollback();
  return {missing.begin(), missing.end()};
}

std::vector<DeviceSoftwareInfoInput> Handler::getAllDeviceModelHWIDsAndFwVersions() {
  auto tx = eventSource_->MustBegin(false);
  auto models = tx.MustValueMap<DeviceModel>();
  // The firmware version the look-up is asked about is that of a site
  // device of the model; a model no site device has any more is asked
  // about without one.
  auto devices = tx.MustValueMapWhere<Device>(-1, 0, "", "", "IsPartOfSite AND HardwareID!=?", {""});
  tx.MustRollback();
  std::map<std::string, std::string> versionOf;
  for (const auto& [key, d] : devices.Map()) {
    std::string version = types::String(d.FirmwareVersion);
    if (version.empty()) continue;
    versionOf.emplace(types::String(d.HardwareID), version);
  }
  std::vector<DeviceSoftwareInfoInput> out;
  for (const auto& [hwid, m] : models) {
    DeviceSoftwareInfoInput in;
    in.hardwareID = hwid;
    in.systemOnChip = types::String(m.SystemOnChip);
    if (auto v = versionOf.find(hwid); v != versionOf.end()) in.firmwareVersion = v->second;
    out.push_back(std::move(in));
  }
  return out;
}

}  // namespace nw::devicemodel
