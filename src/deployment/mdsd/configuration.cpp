// The managed deployment's configuration: its stored form, the cloud's
// managed-device query and the merge of its answer, the pending software
// summary on the device record, and the maintenance window.

#include <algorithm>
#include <charconv>

#include "deployment/mdsd/handler.hpp"
#include "log/log.hpp"
#include "record/json.hpp"
#include "storage/types/makers.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::mdsd {

using types::Device;

namespace {

constexpr int kWindowReplaceAttempts = 5;

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool IsPrebundled(int64_t id) {
  for (int p : types::makers::kPrebundledAnalyticsAppIDs)
    if (p == id) return true;
  return false;
}

std::string Text(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t Int(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool Bool(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string AppKey(int64_t appID) { return std::to_string(appID); }
std::optional<int64_t> AppIDOfKey(std::string_view key) { return ParseInt(key); }

std::string vexoOSReleaseInfo::String() const {
  return Sprintf(
      "mdsd.vexoOSReleaseInfo{VexoOSID:%d, Version:%q, Track:%q, URLToBinary:%q, APIKeyToBinary:\"*REDACTED*\", "
      "Hash:%q, FirmwareCategory:%q, BuildStage:%q}",
      VexoOSID, Version, Track, URLToBinary, Hash, FirmwareCategory, BuildStage);
}

std::string managedApplication::String() const {
  return Sprintf(
      "mdsd.managedApplication{Name:%q, Info:mdsd.managedApplicationState{CurrentVersion:%q, DeploymentState:%q}, "
      "DesiredRelease:mdsd.applicationReleaseInfo{ReleaseID:%d, Version:%q, URLToBin:%q, APIKeyToBin:\"*REDACTED*\", "
      "Hash:%q}, IsDisruptive:%v, AllowDowngrade:%v, IsPrebundled:%v}",
      Name, Info.CurrentVersion.value_or(""), Info.DeploymentState, DesiredRelease.ReleaseID, DesiredRelease.Version,
      DesiredRelease.URLToBin, DesiredRelease.Hash, IsDisruptive, AllowDowngrade, IsPrebundled);
}

std::string ConfigurationJSON(const ManagedDeviceConfiguration& c) { return JSONText(record::ToJSON(c)); }

Result<ManagedDeviceConfiguration> ParseConfiguration(std::string_view text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("the stored configuration is not a JSON object");
  return record::FromJSON<ManagedDeviceConfiguration>(j);
}

Result<void> saveConfigurationTx(database::Tx& tx, const ManagedDeviceConfiguration* c) {
  if (!c) return {};
  if (auto r = tx.SetValue(kConfigurationKey, ConfigurationJSON(*c)); !r)
    return Err("failed to set JSON value with key %q: %w", kConfigurationKey, r.error());
  return {};
}

Result<void> saveConfigurationNoLock(database::DB& db, const ManagedDeviceConfiguration* c) {
  if (!c) return {};
  auto tx = db.MustBegin(true);
  if (auto r = saveConfigurationTx(tx, c); !r) {
    tx.MustRollback();
    return r;
  }
  if (auto r = tx.Commit(); !r) return Err("couldn't commit: %w", r.error());
  return {};
}

// --- the handler ---------------------------------------------------------------------------

std::shared_ptr<Handler> Handler::New(Options options) {
  std::shared_ptr<Handler> h(new Handler(std::move(options)));
  if (!h->options_.Time) h->options_.Time = SystemTime();
  h->SetPublisher(h->options_.Publisher);
  auto tx = h->options_.DB->MustBegin(false);
  auto stored = tx.GetValue(kConfigurationKey);
  tx.MustRollback();
  if (!stored) return h;  // never configured
  auto cfg = ParseConfiguration(*stored);
  if (!cfg) {
    nw::log::Errorf("[MDSD] The stored configuration %q does not decode, left as it is: %v", kConfigurationKey,
                    cfg.error());
    h->unreadable_ = true;
    return h;
  }
  MutexLock l(h->lock_);
  h->cfg_ = std::move(*cfg);
  return h;
}

Handler::~Handler() { (void)Stop(); }

std::shared_ptr<const MTLSPublisher> Handler::publisher() const {
  MutexLock l(stateMu_);
  return publisher_;
}

void Handler::SetPublisher(std::shared_ptr<const MTLSPublisher> p) {
  std::shared_ptr<const MTLSPublisher> old;  // the last reference goes after the lock
  MutexLock l(stateMu_);
  old = std::exchange(publisher_, std::move(p));
}

std::optional<ManagedDeviceConfiguration> Handler::Configuration() const {
  MutexLock l(lock_);
  return cfg_;
}

std::string Handler::TrackText() const {
  const auto& t = options_.Track;
  return t.Name() == "experimental" ? t.Name() + "-" + t.ExperimentalName() : t.Name();
}

Result<void> Handler::saveConfiguration() {
  if (unreadable_) return Err("the stored configuration does not decode; not overwritten");
  MutexLock l(lock_);
  return saveConfigurationNoLock(*options_.DB, cfg_ ? &*cfg_ : nullptr);
}

std::pair<Device, Result<void>> Handler::getDevice() {
  auto tx = options_.EventSource->MustBegin(false);
  Device d;
  auto r = tx.Get(options_.Device.DeviceID, &d);
  tx.MustRollback();
  if (!r) {
    nw::log::Warnf("[MDSD] Get Device %v error: %v", options_.Device.DeviceID, r.error());
    return {Device{}, Unexpected(r.error())};
  }
  return {std::move(d), Result<void>{}};
}

Result<void> Handler::setupConfiguration(const std::string& rule, const std::vector<int64_t>& appIDs,
                                         const std::optional<types::MaintenanceWindow>& window, bool allApps) {
  if (unreadable_) return Err("the stored configuration does not decode; not overwritten");
  {
    MutexLock l(lock_);
    ManagedDeviceConfiguration fresh;
    fresh.FwTargetRule = rule;
    fresh.MaintenanceWindow = window;
    cfg_ = std::move(fresh);
    auto tx = options_.EventSource->Begin(true);
    if (!tx) return Err("failed to begin transaction: %w", tx.error());
    if (auto r = storeMaintenanceWindowInDevice(*tx, window); !r) {
      (void)tx->Rollback();  // the failure reported is the store's
      return Err("failed to store maintenance window: %w", r.error());
    }
    if (auto r = tx->Commit(); !r) return Err("failed to commit transaction to set device maintenance window: %w", r.error());
  }
  Result<void> last;
  for (int n = 0; n < options_.CloudAttempts; ++n) {
    last = updateManagedInfoFromCloud(appIDs, allApps);
    if (last) break;
    (void)options_.Time->Sleep(Context::Background(), options_.CloudRetryDelay);
  }
  if (!last) return Err("unable to get info from cloud: %w", last.error());
  auto [device, got] = getDevice();
  if (!got) return Err("failed to get device: %w", got.error());
  auto apps = updateInstalledApplications(device);
  if (!apps) return Err("couldn't update installed apps: %w", apps.error());
  std::vector<std::string> texts;
  for (const auto& a : *apps) texts.push_back(a.String());
  nw::log::Infof("Device %v apps during setup: %v", device.DeviceID, texts);
  if (auto r = saveConfiguration(); !r) return Err("saveConfiguration error: %w", r.error());
  return {};
}

// --- the cloud --------------------------------------------------------------------------------

Result<Handler::CloudInfo> Handler::getManagedDeviceInfoFromCloud(const std::vector<int64_t>& appIDs,
                                                                  const std::string& rule) {
  const auto& dev = options_.Device;
  nlohmann::ordered_json query = {
      {"dvTrack", TrackText()},
      {"vexoOsPolicyRule", rule},
      {"appIds", appIDs},
      {"setup", nlohmann::ordered_json::array(
                    {{{"hardwareId", dev.HwID}, {"vexoOsVersion", dev.CurrentVexoOSVersion}, {"soc", dev.SoC}}})},
  };
  const auto pub = publisher();
  if (!pub) return Err("error when sending cloud request: %w", Errorf("no mtlsHTTPClient in publisher"));
  PublishRequest req;
  req.Data = JSONText(query);
  req.URL = options_.ManagedDeviceURL + std::string(kManagedDeviceInfoPath);
  auto resp = pub->PublishCachedJWTAndReturnBody(req);
  if (!resp) return Err("error when sending cloud request: %w", resp.error());
  auto close = [&] {
    if (resp->Body) resp->Body->Close();
  };
  if (resp->StatusCode != 200) {
    close();
    return Err("unexpected status code: %d", resp->StatusCode);
  }
  constexpr size_t kAnswerLimit = 8 << 20;
  auto text = resp->Body ? resp->Body->ReadAll(kAnswerLimit) : Result<std::string>(std::string());
  close();
  if (!text) return Err("json decode error: %w", text.error());
  return decodeManagedDeviceAnswer(*text, dev, appIDs);
}

Result<CloudInfo> decodeManagedDeviceAnswer(std::string_view body, const managedDevice& dev,
                                             const std::vector<int64_t>& appIDs) {
  auto answer = nlohmann::ordered_json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    return Err("json decode error: %w", Errorf("the answer is not a JSON object"));
  const std::string key = dev.HwID + "_" + dev.CurrentVexoOSVersion;
  const auto software = answer.find("deviceSoftware");
  if (software == answer.end() || !software->is_object() || !software->contains(key) || !(*software)[key].is_object())
    return Err("missing software info for device: %v in response", dev.HwID);
  const auto& info = (*software)[key];
  const auto appInfoIt = answer.find("appInfo");
  const nlohmann::ordered_json appInfo =
      appInfoIt != answer.end() && appInfoIt->is_object() ? *appInfoIt : nlohmann::ordered_json::object();
  if (appInfo.size() < appIDs.size())
    return Err("failed to get app info for some applications: %v, %v", appIDs, appInfo.dump());

  CloudInfo out;
  const auto releasesIt = info.find("appReleases");
  for (const auto& [k, v] : appInfo.items()) {
    auto id = ParseInt(k);
    if (!id || !v.is_object()) continue;
    managedApplication app;
    app.Name = Text(v, "name");
    app.IsDisruptive = Bool(v, "isDisruptive");
    app.AllowDowngrade = Bool(v, "allowDowngrade");
    app.IsPrebundled = IsPrebundled(*id);
    if (releasesIt != info.end() && releasesIt->is_object() && releasesIt->contains(k)) {
      const auto& r = (*releasesIt)[k];
      app.DesiredRelease = {Int(r, "releaseId"), Text(r, "version"), Text(r, "urlToBin"), Text(r, "apiKeyToBin"),
                            Text(r, "hash")};
    }
    out.Apps[AppKey(*id)] = std::move(app);
  }
  if (auto paths = info.find("upgradePaths"); paths != info.end() && paths->is_array())
    for (const auto& p : *paths) {
      vexoOSReleaseInfo r;
      r.VexoOSID = Int(p, "id");
      r.Version = Text(p, "version");
      r.URLToBinary = Text(p, "urlToBin");
      r.APIKeyToBinary = Text(p, "apiKeyToBin");
      r.Hash = Text(p, "hash");
      out.Releases.push_back(std::move(r));
    }
  return out;
}

std::string Handler::cfgRule() const {
  MutexLock l(lock_);
  return cfg_ ? cfg_->FwTargetRule : std::string();
}

Result<void> Handler::updateManagedInfoFromCloud(const std::vector<int64_t>& appIDs, bool allApps) {
  const std::string rule = cfgRule();
  auto got = getManagedDeviceInfoFromCloud(appIDs, rule);
  if (!got) return Unexpected(got.error());
  if (allApps)
    for (int64_t id : appIDs)
      if (!got->Apps.contains(AppKey(id)))
        return Err("app ID %d not in response (hwid:%v, fw:%v track:%v fw rule:%v)", id, options_.Device.HwID,
                   options_.Device.CurrentVexoOSVersion, TrackText(), rule);
  {
    MutexLock l(lock_);
    if (!cfg_) return Err("device has not been configured yet");
    if (!cfg_->ManagedApplications) {
      cfg_->ManagedApplications = got->Apps;
    } else {
      for (auto& [k, app] : got->Apps) {
        auto it = cfg_->ManagedApplications->find(k);
        if (it == cfg_->ManagedApplications->end()) {
          cfg_->ManagedApplications->emplace(k, app);
          continue;
        }
        managedApplicationState kept = it->second.Info;
        it->second = app;
        it->second.Info = std::move(kept);
      }
    }
    cfg_->DesiredVexoOS = got->Releases;
    std::vector<std::string> apps, releases;
    for (const auto& [k, a] : *cfg_->ManagedApplications) apps.push_back(k + ":" + a.String());
    for (const auto& r : *cfg_->DesiredVexoOS) releases.push_back(r.String());
    nw::log::Debugf("Set ManagedApplications to %+v and DesiredVexoOS to %v", apps, releases);
  }
  updateDeviceSoftwareUpdate();
  return {};
}

void Handler::updateFromCloudInfo(bool allApps) {
  std::vector<int64_t> ids;
  {
    MutexLock l(lock_);
    if (cfg_ && cfg_->ManagedApplications)
      for (const auto& [k, a] : *cfg_->ManagedApplications)
        if (auto id = ParseInt(k)) ids.push_back(*id);
  }
  if (auto r = updateManagedInfoFromCloud(ids, allApps); !r) {
    nw::log::Warnf("[MDSD] updateFromCloudInfo::retrieveCloudInfo error: %v", r.error());
    return;
  }
  if (auto r = saveConfiguration(); !r) nw::log::Warnf("[MDSD] updateFromCloudInfo::saveConfiguration error: %v", r.error());
}

// --- the pending software summary -----------------------------------------------------------------

void Handler::updateDeviceSoftwareUpdate() {
  MutexLock l(lock_);
  if (!cfg_) return;
  types::DeviceSoftwareUpdate update;
  if (cfg_->DesiredVexoOS && !cfg_->DesiredVexoOS->empty()) {
    const auto& last = cfg_->DesiredVexoOS->back();  // the final target
    update.Firmware = types::AvailableFirmwareUpdate{last.Track, last.Version};
  }
  if (cfg_->ManagedApplications)
    for (const auto& [k, a] : *cfg_->ManagedApplications) {
      if (!a.IsDisruptive) continue;
      if (a.Info.CurrentVersion && *a.Info.CurrentVersion == a.DesiredRelease.Version) continue;
      auto id = ParseInt(k);
      update.Apps.push_back({static_cast<int>(id.value_or(0)), a.Name, a.DesiredRelease.Version});
    }
  if (!update.Firmware && update.Apps.empty()) {
    setDeviceSoftwareUpdateToNil();
    return;
  }
  auto tx = options_.EventSource->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to begin transaction: %v", tx.error());
    return;
  }
  Device partial;
  partial.DeviceID = options_.Device.DeviceID;
  partial.DeviceSoftwareUpdate = std::move(update);
  if (auto r = tx->Put(partial); !r) {
    nw::log::Warnf("Failed to put device: %v", r.error());
    (void)tx->Rollback();  // reported above
    return;
  }
  if (auto r = tx->Commit(); !r) nw::log::Warnf("Failed to commit transaction: %v", r.error());
}

void Handler::setDeviceSoftwareUpdateToNil() {
  auto tx = options_.EventSource->Begin(true);
  if (!tx) {
    nw::log::Warnf("Failed to begin transaction: %v", tx.error());
    return;
  }
  Device d;
  if (auto r = tx->Get(options_.Device.DeviceID, &d); !r) {
    nw::log::Warnf("Failed to get device: %v", r.error());
    (void)tx->Rollback();  // reported above
    return;
  }
  if (!d.DeviceSoftwareUpdate) {
    (void)tx->Rollback();  // nothing to clear
    return;
  }
  d.DeviceSoftwareUpdate.reset();
  if (auto r = tx->ReplaceOptimistic(d); !r) {
    nw::log::Warnf("Failed to replace device: %v", r.error());
    (void)tx->Rollback();  // reported above
    return;
  }
  if (auto r = tx->Commit(); !r) nw::log::Warnf("Failed to commit transaction: %v", r.error());
}

// --- the maintenance window ---------------------------------------------------------------------------

Result<void> Handler::storeMaintenanceWindow(const std::optional<types::MaintenanceWindow>& window) {
  if (unreadable_) return Err("the stored configuration does not decode; not overwritten");
  MutexLock l(lock_);
  if (!cfg_) return Err("device has not been configured yet");
  if (window)
    if (auto v = window->Validate(); !v) return v;
  auto tx = options_.EventSource->Begin(true);
  if (!tx) return Err("failed to begin transaction: %w", tx.error());
  auto fail = [&](Error e) -> Result<void> {
    (void)tx->Rollback();  // the failure reported is the step's
    return Unexpected(std::move(e));
  };
  if (auto r = storeMaintenanceWindowInDevice(*tx, window); !r)
    return fail(Errorf("failed to store maintenance window on device: %w", r.error()));
  if (auto r = storeMaintenanceWindowInConfiguration(*tx, window); !r)
    return fail(Errorf("failed to store maintenance window in configuration: %w", r.error()));
  if (auto r = tx->Commit(); !r) return Err("failed to commit transaction: %w", r.error());
  return {};
}

Result<void> Handler::storeMaintenanceWindowInConfiguration(eventsource::Transaction& tx,
                                                            const std::optional<types::MaintenanceWindow>& window)
{
  if (!cfg_) return Err("device has not been configured yet");
  if (window)
    if (auto v = window->Validate(); !v) return v;
  auto before = cfg_->MaintenanceWindow;
  cfg_->MaintenanceWindow = window;
  if (auto r = saveConfigurationTx(tx.GetDBTransaction(), &*cfg_); !r) {
    cfg_->MaintenanceWindow = std::move(before);
    return Err("unable to save configuration: %w", r.error());
  }
  return {};
}

Result<void> Handler::storeMaintenanceWindowInDevice(eventsource::Transaction& tx,
                                                     const std::optional<types::MaintenanceWindow>& window)
{
  if (window)
    if (auto v = window->Validate(); !v) return v;
  const bool configHasWindow = cfg_ && cfg_->MaintenanceWindow;
  if (window || !configHasWindow) {
    Device partial;
    partial.DeviceID = options_.Device.DeviceID;
    partial.MaintenanceWindow = window;
    if (auto r = tx.Put(partial); !r) return Err("failed to put device: %w", r.error());
    return {};
  }
  // Clearing: the whole record is replaced; a record changed meanwhile is
  // read and replaced again rather than left with its window.
  for (int n = 1;; ++n) {
    Device d;
    if (auto r = tx.Get(options_.Device.DeviceID, &d); !r) return Err("failed to get device from database: %v", r.error());
    d.MaintenanceWindow.reset();
    auto r = tx.ReplaceOptimistic(d);
    if (r) return {};
    if (!Is(r.error(), eventsource::ErrOptimisticLock) || n == kWindowReplaceAttempts)
      return Err("failed to replace device in database: %v", r.error());
  }
}

}  // namespace nw::mdsd
