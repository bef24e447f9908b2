#include "devicemetrics/metrics/workunit.hpp"

#include <cctype>

#include "host/resourcename/resourcename.hpp"

namespace nw::metrics {

namespace {
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::string WorkUnit::FormatTrackForUvro() const {
  if (f_.platform == kPlatformVexoConnect) return "vc-" + Lower(f_.track);
  if (f_.platform == kPlatformDovrane) return "dv-" + Lower(f_.track);
  return "";
}

Result<bool> parseHttpsStatus(std::string_view text) {
  if (text == "NOT_SUPPORTED" || text == "UNKNOWN" || text.empty()) return false;
  if (text == "SUPPORTED") return true;
  return Err("Invalid https status: %s", std::string(text));
}

Result<std::string> parseARN(std::string_view text) {
  if (text.empty()) return std::string();
  auto arn = resourcename::FromString(text);
  if (!arn) return Unexpected(arn.error());
  return arn->ResourceID;
}

const Semver& MinimumFirmware() {
  static const Semver v = *ParseSemver("6.50.1");
  return v;
}

std::vector<WorkUnit> NwDeviceToWorkUnit(const std::string& siteID, const std::string& organizationID,
                                         const std::string& endpoint, const std::vector<std::string>& clientIDs,
                                         const std::vector<TranslatedDevice>& devices, const std::string& track,
                                         const std::string& country, const std::string& usState, Logger* logger) {
  std::vector<WorkUnit> out;
  out.reserve(devices.size());
  for (const auto& d : devices) {
    WorkUnit::Fields f;
    f.address = d.Address;
    if (!f.address.empty() && f.address.back() == '/') f.address.pop_back();
    f.correlationID = siteID + "-" + d.Serial;
    auto https = parseHttpsStatus(d.HTTPSStatus);
    if (!https) {
      if (logger) logger->Errorf("device %s: %v", d.Serial, https.error());
      f.isHTTPS = false;
    } else {
      f.isHTTPS = *https;
    }
    f.agentID = siteID;
    f.serialNumber = d.Serial;
    f.siteID = siteID;
    f.organizationID = organizationID;
    f.endpoint = endpoint;
    f.clientIDs = clientIDs;
    f.track = track;
    f.platform = kPlatformDovrane;
    f.firmwareVersion = d.FirmwareVersion;
    f.deviceProfileID = d.DeviceProfileID;
    f.location = {country, usState};
    out.emplace_back(std::move(f));
  }
  return out;
}

std::vector<TranslatedDevice> DeviceAdapter::translateFilterDevices() {
  std::vector<TranslatedDevice> out;
  for (const auto& d : fetcher_()) {
    auto version = ParseSemver(d.FirmwareVersion);
    if (!version) {
      bool first = false;
      {
        MutexLock l(mu_);
        first = deviceFirmwareViolationLogged_.insert(d.SerialNumber).second;
      }
      if (first && logger_)
        logger_->Infof("deviceFirmwareVersion '%s' could not be parsed for device %s: %s", d.FirmwareVersion,
                       d.SerialNumber, version.error().Message());
      continue;
    }
    std::string profile;
    if (auto id = parseARN(d.DeviceProfileID); id) {
      profile = *id;
    } else if (logger_) {
      logger_->Warnf("parseARN: device '%s' '%s': %s", d.SerialNumber, d.DeviceProfileID, id.error().Message());
    }
    if (d.DeviceType != "VEXO" || CompareSemver(*version, MinimumFirmware()) < 0) continue;
    out.push_back({.Serial = d.SerialNumber,
                   .Address = d.URI,
                   .Status = "OK",
                   .HTTPSStatus = d.HTTPSStatus,
                   .FirmwareVersion = d.FirmwareVersion,
                   .Username = d.Username,
                   .Password = d.Password,
                   .DeviceType = d.DeviceType,
                   .DeviceProfileID = profile});
  }
  return out;
}

std::vector<TranslatedDevice> DeviceAdapter::GetDevices() {
  auto out = translateFilterDevices();
  std::map<std::string, TranslatedDevice, std::less<>> bySerial;
  for (const auto& d : out) bySerial.emplace(d.Serial, d);
  MutexLock l(mu_);
  round_.swap(bySerial);
  return out;  // the old list goes with bySerial, after the lock
}

Result<TranslatedDevice> DeviceAdapter::GetDevice(const std::string& serial) {
  {
    MutexLock l(mu_);
    if (auto it = round_.find(serial); it != round_.end()) return it->second;
  }
  // Not in the round's list (none read yet, or added since): the store's
  // list as it is now.
  for (auto& d : translateFilterDevices())
    if (d.Serial == serial) return d;
  return Err("device with serial number '%s' not found", serial);
}

}  // namespace nw::metrics
