#pragma once
// The restore of a device configuration file: a JSON document that the
// cloud hands over with a restore task, applied item by item to one device
// through the operations client. A failed item never stops the restore;
// every item's outcome is recorded and all failures come back joined.
//
//   auto [outcome, ok] = recovery::RestoreFromFileData(ctx, client, fileData);
//   if (!ok) ... ok.error().Message() holds one failure per line ...

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deviceapi/deviceops/ops.hpp"

namespace nw::deviceops::recovery {

// Larger files are refused unread.
inline constexpr size_t kMaxFileData = 1u << 20;

// The items of a configuration file; an absent one (or null) is not
// restored. Keys match in any letter case; unknown keys are ignored.
struct DeviceConfig {
  std::optional<std::string> FPS;
  std::optional<ops::NTPMode> NTPMode;
  std::optional<ops::TextOverlay> TextOverlay;
  std::optional<std::string> Timezone;
  std::optional<std::vector<ops::StreamProfile>> StreamProfiles;
  std::optional<std::vector<ops::User>> Users;
  std::optional<ops::ZStrength> ZStrength;
  std::optional<ops::Resolution> Resolution;
};

// Decodes a configuration file (at most kMaxFileData bytes).
Result<DeviceConfig> ParseDeviceConfig(std::string_view data);

// The outcome of each item: "OK", "Error: " and the error's text, or empty
// when the file does not hold the item.
struct RestoreResult {
  std::string FPS{};
  std::string NTPMode{};
  // "Name: <name>. OK", or the profile's error text; one entry "Error: ..."
  // when the operation failed as a whole.
  std::vector<std::string> StreamProfiles{};
  std::string TextOverlay{};
  std::string Timezone{};
  // "Username: <name>. OK" or "Username: <name>. Error: <text>", in file order.
  std::vector<std::string> Users{};
  std::string Resolution{};
  std::string ZStrength{};
  bool operator==(const RestoreResult&) const = default;
};

// Applies every item of the file, in a fixed order: time source, stream
// profiles, text overlay, time zone, frame rate, resolution, accounts, Z
// strength. The second result joins every failure, one per line; a file
// that does not decode applies nothing ("failed to read fileData: ...").
std::pair<RestoreResult, Result<void>> RestoreFromFileData(const Context& ctx, const ops::Client& client,
                                                           std::string_view fileData);

}  // namespace nw::deviceops::recovery
