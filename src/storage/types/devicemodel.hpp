#pragma once
// The device catalogue of the site (firmware published per hardware ID,
// product facts per sales unit) and the firmware selection rules that work
// on a device joined with its catalogue entries.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "record/fields.hpp"
#include "storage/types/common.hpp"
#include "storage/types/device.hpp"
#include "storage/types/device_nested.hpp"
#include "storage/types/policy.hpp"
#include "util/error.hpp"

namespace nw::types {

struct HardwareID : NamedText<HardwareID> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "HardwareID";
  std::string String() const { return *this; }
  // The text up to the first ".".
  std::string MajorHardwareID() const { return substr(0, find('.')); }
};

struct ModelName : NamedText<ModelName> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "ModelName";
  std::string String() const { return *this; }
};

// One firmware image of the catalogue.
struct FirmwareInfo {
  int FirmwareID = 0;
  std::string Version;
  std::string Track;  // long-term-support tracks contain "LTS"
  std::string BuildStage;
  std::string Hash;
  std::string URLToBin;
  std::string APIKeyToBin;
  bool IsLatest = false;  // latest on its track
  std::string ReleaseNotesPath;

  static constexpr std::string_view kTypeName = "FirmwareInfo";
  static auto FieldTable() {
    using I = FirmwareInfo;
    return std::tuple{F("FirmwareID", &I::FirmwareID), F("Version", &I::Version),
                      F("Track", &I::Track),           F("BuildStage", &I::BuildStage),
                      F("Hash", &I::Hash),             F("URLToBin", &I::URLToBin),
                      F("APIKeyToBin", &I::APIKeyToBin).Secret(), F("IsLatest", &I::IsLatest),
                      F("ReleaseNotesPath", &I::ReleaseNotesPath)};
  }
};

struct DeviceModelFirmware {
  std::vector<FirmwareInfo> Final;           // released versions, oldest first
  std::map<std::string, FirmwareInfo> Daily;  // one pre-release build per build key

  static constexpr std::string_view kTypeName = "DeviceModelFirmware";
  static auto FieldTable() {
    return std::tuple{F("Final", &DeviceModelFirmware::Final), F("Daily", &DeviceModelFirmware::Daily)};
  }
};

struct DeviceModel {
  nw::types::HardwareID HardwareID;
  uint64_t Version = 0;
  std::optional<std::string> SystemOnChip;
  std::optional<DeviceModelFirmware> Firmware;

  static constexpr std::string_view kTypeName = "DeviceModel";
  static auto FieldTable() {
    using M = DeviceModel;
    return std::tuple{F("HardwareID", &M::HardwareID, "key"), F("Version", &M::Version, "version"),
                      F("SystemOnChip", &M::SystemOnChip), F("Firmware", &M::Firmware)};
  }
};

// The replacement status as the catalogue gives it.
struct ModelReplacementStatus : NamedText<ModelReplacementStatus> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "ModelReplacementStatus";
};

struct ModelReplacementItem {
  std::string ModelName;
  int ProductID = 0;

  bool operator==(const ModelReplacementItem&) const = default;

  static constexpr std::string_view kTypeName = "ModelReplacementItem";
  static auto FieldTable() {
    return std::tuple{F("ModelName", &ModelReplacementItem::ModelName),
                      F("ProductID", &ModelReplacementItem::ProductID)};
  }
};

struct ModelReplacement {
  ModelReplacementStatus Status;
  std::vector<ModelReplacementItem> Replacements;

  bool Equal(const ModelReplacement& o) const { return Status == o.Status && Replacements == o.Replacements; }
  // "" without replacements, else "{ModelReplacement: [...] status <status>}".
  std::string String() const;

  static constexpr std::string_view kTypeName = "ModelReplacement";
  static auto FieldTable() {
    return std::tuple{F("Status", &ModelReplacement::Status), F("Replacements", &ModelReplacement::Replacements)};
  }
};

struct DeviceModelBySalesUnit {
  std::string SalesUnitID;  // the decimal text of the devices' SalesUnitID
  uint64_t Version = 0;
  std::optional<std::string> ModelName;
  std::optional<int> ProductVariantID;
  std::optional<std::string> EndOfLife;     // YYYY-MM-DD
  std::optional<std::string> EndOfSupport;  // YYYY-MM-DD
  std::optional<nw::types::ModelReplacement> ModelReplacement;

  std::string String() const;

  static constexpr std::string_view kTypeName = "DeviceModelBySalesUnit";
  static auto FieldTable() {
    using M = DeviceModelBySalesUnit;
    return std::tuple{F("SalesUnitID", &M::SalesUnitID, "key"), F("Version", &M::Version, "version"),
                      F("ModelName", &M::ModelName),            F("ProductVariantID", &M::ProductVariantID),
                      F("EndOfLife", &M::EndOfLife),            F("EndOfSupport", &M::EndOfSupport),
                      F("ModelReplacement", &M::ModelReplacement)};
  }
};

using ModelInfoBySalesUnitMap = std::map<std::string, DeviceModelBySalesUnit>;

struct SalesUnitInfo {
  std::map<std::string, int> SalesUnitIDs;

  static constexpr std::string_view kTypeName = "SalesUnitInfo";
  static auto FieldTable() { return std::tuple{F("SalesUnitIDs", &SalesUnitInfo::SalesUnitIDs).Json("salesUnitIds")}; }
};

// The site-wide rule for the recommended firmware.
struct RecommendedFirmwareRule : NamedText<RecommendedFirmwareRule> {
  using NamedText::NamedText;
  static constexpr std::string_view kTypeName = "RecommendedFirmwareRule";
};
namespace recommendedrule {
inline const RecommendedFirmwareRule LTS = "LTS", Latest = "LATEST", LatestLTS = "LATEST_LTS";
}
// Every rule value this program knows.
const std::vector<RecommendedFirmwareRule>& KnownRecommendedFirmwareRules();
// The text when it is a known rule exactly, else "LTS".
RecommendedFirmwareRule ConvertStringToRecommendedFirmwareRule(std::string_view text);

// "no matching desired firmware": nothing to deploy, as opposed to a failure.
extern const Error ErrNoMatchingDesiredFirmware;

// A device joined with its catalogue entries; absent when not found.
struct DeviceWithModel {
  nw::types::Device Device;
  std::optional<DeviceModel> Model;
  std::optional<DeviceModelBySalesUnit> ModelInfoBySalesUnit;

  // The device's own operations.
  const nw::types::Device* operator->() const { return &Device; }
  nw::types::Device* operator->() { return &Device; }
  // The device's text form: "<DeviceID> <PresentationURL>".
  std::string String() const { return Device.String(); }

  // The firmware the device's firmware policy wants.
  Result<nw::types::DesiredFirmware> DesiredFirmwareForDevice(const FirmwarePolicyType& policyRule,
                                                              const RecommendedFirmwareRule& recommendedRule) const;
  // The versions offered for the device, each with its category.
  std::vector<SelectableFirmware> SelectableFirmwareForDevice(bool excludeCurrent, bool excludeOlder,
                                                              const RecommendedFirmwareRule& rule) const;
  std::optional<SelectableFirmware> RecommendedFirmware(const RecommendedFirmwareRule& rule, const Policy& policy) const;
  // The installed firmware is not supported any more.
  bool HasUnsupportedFirmware() const;
};

// The download domain of firmware images.
inline constexpr std::string_view kFirmwareDownloadDomain = "vexo.com";

// A firmware download URL must be https on the download domain or a host
// below it.
Result<void> VerifyIsVexoHost(std::string_view url, std::string_view domain = kFirmwareDownloadDomain);

}  // namespace nw::types
