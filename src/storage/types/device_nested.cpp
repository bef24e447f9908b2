#include "storage/types/device_nested.hpp"

#include <algorithm>

#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::types {

bool SelectableFirmware::WillRollback(const std::optional<std::string>& inactiveVersion) const {
  return inactiveVersion && *inactiveVersion == Version;
}

bool SelectableFirmware::WillFactoryDefault(const std::optional<std::string>& currentVersion,
                                            const std::optional<std::string>& inactiveVersion) const {
  return CompareVersion(Version, types::String(currentVersion)) == -1 && !WillRollback(inactiveVersion);
}

DesiredFirmware SelectableFirmware::DesiredFirmware() const {
  nw::types::DesiredFirmware d;
  d.Version = Version;
  d.URLToBin = URLToBin;
  d.APIKeyToBin = APIKeyToBin;
  d.Hash = Hash;
  d.Track = Track;
  d.BuildStage = BuildStage;
  return d;
}

SelectableFirmware DesiredFirmware::Selectable() const {
  SelectableFirmware s;
  s.Version = types::String(Version);
  s.URLToBin = types::String(URLToBin);
  s.APIKeyToBin = types::String(APIKeyToBin);
  s.Hash = types::String(Hash);
  s.Track = types::String(Track);
  s.BuildStage = types::String(BuildStage);
  return s;
}

std::string DesiredFirmware::String() const {
  std::string key = "<nil>";
  if (APIKeyToBin) key = APIKeyToBin->empty() ? "" : "*REDACTED*";
  return Sprintf("{Version:%v URLToBin:%v APIKeyToBin:%s Hash:%v Track:%v BuildStage:%v}", Version, URLToBin, key, Hash,
                 Track, BuildStage);
}

bool FirmwareDeployState::Ongoing() const {
  return *this == firmwaredeploystate::Started || *this == firmwaredeploystate::Sending ||
         *this == firmwaredeploystate::WaitForOnline;
}

FirmwareDeploy FirmwareDeploy::Next(const FirmwareDeployState& st, const std::optional<std::string>& status,
                                    const std::optional<FirmwareDeployStatusCategory>& category, TimePoint now) const {
  FirmwareDeploy next = *this;
  next.State = st;
  next.StateChanged = now;
  if (status) next.Status = *status;
  if (category) {
    if (static_cast<const std::string&>(*category) == "SUCCESS")
      next.StatusCategory.reset();
    else
      next.StatusCategory = *category;
  }
  if (st == firmwaredeploystate::Started) next.StartTime = now;
  if ((st == firmwaredeploystate::Completed || st == firmwaredeploystate::Failed) && next.StartTime)
    next.Duration = std::chrono::duration_cast<std::chrono::seconds>(now - *next.StartTime).count();
  return next;
}

std::string InstalledApplication::String() const {
  return Sprintf("%s (%d) %s", NiceName.empty() ? Name : NiceName, ID, Version);
}

bool InstalledApplication::CanBePubliclyExposed(std::span<const std::string_view> internalNames) const {
  return std::find(internalNames.begin(), internalNames.end(), Name) == internalNames.end();
}

std::string ApplicationDeployment::String() const { return Sprintf("%s (%d)", Name, ID); }

namespace {
WarrantyState ByDates(const Warranty& w, WarrantyState none) {
  if (w.NoData()) return none;
  if (!w.WarrantyDate.empty() && !w.WarrantyStartDate.empty()) return WarrantyState::Success;
  return WarrantyState::ErrorIncompleteInfo;
}
}  // namespace

WarrantyState Warranty::AppropriateState() const { return ByDates(*this, WarrantyState::ErrorNoInfo); }
WarrantyState Warranty::FallbackState() const { return ByDates(*this, WarrantyState::Pending); }

}  // namespace nw::types
