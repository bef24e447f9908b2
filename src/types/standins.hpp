#pragma once
// Two small values of the device and policy records that the site record
// and the task payloads use. They are declared here, with the names, values
// and field tables those records give them, only until the records that own
// them are in the same build: then this header goes and its includes point
// at the owners (the device's nested records and the policy record).

#include <optional>
#include <string_view>
#include <tuple>

#include "record/fields.hpp"
#include "util/error.hpp"

namespace nw::types {

// Remote-access state of the site and of a device.
enum class RemoteAccessStatus : int { Disabled = 0, EnabledOffline = 1, EnabledOnline = 2 };
std::string_view EnumName(RemoteAccessStatus s);  // "DISABLED", "ENABLED_OFFLINE", "ENABLED_ONLINE", "UNKNOWN"

// Which site policies an update-window task addresses.
struct PolicyTarget {
  bool UVRO = false;  // the app policy
  bool Firmware = false;

  // "no valid policy target(s)" when neither is set.
  Result<void> Validate() const;

  static constexpr std::string_view kTypeName = "PolicyTarget";
  static auto FieldTable() {
    using nw::record::F;
    return std::tuple{F("UVRO", &PolicyTarget::UVRO).Json("uvro"),
                      F("Firmware", &PolicyTarget::Firmware).Json("firmware")};
  }
};

}  // namespace nw::types
