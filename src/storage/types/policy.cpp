#include "storage/types/policy.hpp"

#include <algorithm>

#include "util/format.hpp"

namespace nw::types {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kFirmwarePolicyNames{{
    {"TUZO_MASTER", "Tuzo Master (ASAP upgrade)"},
    {"TUZO_WEEKLY", "Tuzo Weekly (ASAP upgrade)"},
    {"TUZO_WEEKLY_NIGHTLY", "Tuzo Weekly (Nightly upgrade)"},
    {"TUZO_WEEKLY_CANDIDATE", "Tuzo Weekly Candidate (ASAP upgrade)"},
    {"VEXOOS_BETA", "VEXO OS beta"},
    {"Beta Channel", "VEXO OS beta (ASAP upgrade)"},
    {"Beta Channel Nightly", "VEXO OS beta (Nightly upgrade)"},
    {"VEXOOS_ALPHA_DAILY", "VEXO OS alpha (daily)"},
    {"VEXOOS_ALPHA_WEEKLY", "VEXO OS alpha (weekly approved)"},
    {"VEXOOS_ALPHA_WEEKLY_CANDIDATE", "VEXO OS alpha (weekly)"},
    {"VEXOOS_LTS_ALPHA_WEEKLY_CANDIDATE", "VEXO OS LTS alpha (weekly)"},
    {"LTS_2020_WEEKLY_CANDIDATE", "LTS 2020 Weekly Candidate (ASAP upgrade)"},
    {"LTS_2022_WEEKLY_CANDIDATE", "LTS 2022 Weekly Candidate (ASAP upgrade)"},
    {"LTS_2024_WEEKLY_CANDIDATE", "LTS 2024 Weekly Candidate (ASAP upgrade)"},
    {"ORLO_RECOMMENDED", "ORLO_RECOMMENDED"},
}};

}  // namespace

std::string_view FirmwarePolicyType::DisplayName() const {
  for (const auto& [rule, name] : kFirmwarePolicyNames)
    if (rule == *this) return name;
  return "Unknown";
}

std::vector<VexoSettingsEnum> VexoSettings::ActiveSettings() const {
  std::vector<VexoSettingsEnum> out;
  for (const auto& f : record::DescribeRecord<VexoSettings>().fields)
    if (f.type->has(f.In(this))) out.emplace_back(f.name);
  return out;
}

DevicePolicyConnection NewDevicePolicyConnection(std::string deviceID) {
  DevicePolicyConnection c;
  c.DeviceID = std::move(deviceID);
  c.StatusChanged = Clock::now();
  return c;
}

void DevicePolicyConnection::SetStatusCanceled() {
  Status = PolicyStatus::Canceled;
  StatusText.clear();
  StatusChanged = Clock::now();
}

DevicePolicyConnectionSending DevicePolicyConnection::ToSendingEntity(const std::string& policyID,
                                                                      bool removedFromPolicy) const {
  DevicePolicyConnectionSending s;
  s.ID = policyID + "_" + DeviceID;
  s.DeviceID = DeviceID;
  s.Status = Status;
  s.DetailedStatus = DetailedStatus;
  s.StatusText = StatusText;
  s.StatusChanged = StatusChanged;
  s.RemovedFromPolicy = removedFromPolicy;
  return s;
}

std::string Policy::String() const { return Sprintf("%s (%s)", PolicyName(), ID); }

bool Policy::HasAllTags(const std::vector<std::string>& tags) const {
  if (tags.empty()) return true;
  if (!Tags) return false;
  return std::all_of(tags.begin(), tags.end(),
                     [&](const std::string& t) { return std::find(Tags->begin(), Tags->end(), t) != Tags->end(); });
}

bool Policy::HasDeviceConnection(std::string_view deviceID) const {
  if (!DeviceConnections) return false;
  return std::any_of(DeviceConnections->begin(), DeviceConnections->end(),
                     [&](const DevicePolicyConnection& c) { return c.DeviceID == deviceID; });
}

bool Policy::IsAsapScheduled() const {
  if (IsTrue(Manual) || !IntervalSchedule) return false;
  return IntervalSchedule->Start == DayTime{0, 0} && IntervalSchedule->End == DayTime{23, 59};
}

bool Policy::HasZmoCompatibleSettings() const { return !Settings || !Settings->RootPassword; }

Result<void> PolicyTarget::Validate() const {
  if (!UVRO && !Firmware) return Err("no valid policy target(s)");
  return {};
}

}  // namespace nw::types
