#pragma once
// The software deployment's two site-wide settings in the key/value table,
// as JSON values: the recommended-firmware rule and the tracked device-OS
// flag. Plain functions on the shared database; none returns an error:
// write failures are logged and leave the old value, read failures fall
// back to the defaults, and a transaction that cannot begin raises.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/database/db.hpp"

namespace nw::dsddbsettings {

inline constexpr const char* kRecommendedFirmwareRuleKey = "DSD.RecommendedFirmwareRule";
inline constexpr const char* kUseTrackedVexoOsKey = "DSD.UseTrackedVexoOs";

// Stores a JSON value under a key in a write transaction of its own. A
// storing failure is logged at WARN ("Save %s SetJSONValue error: %v") and
// rolled back; a failed commit is not reported here.
void saveDBSetting(database::DB& db, std::string_view key, const nlohmann::json& value);

// Normalises the rule (a text that names no known rule is "LTS") and
// stores it as a JSON string under "DSD.RecommendedFirmwareRule".
void SaveRecommendedFirmwareRule(database::DB& db, std::string_view rule);

// The stored rule, normalised; "LTS" when none is stored, and when it
// cannot be read or decoded (then logged at WARN "Get %s error: %v").
std::string GetRecommendedFirmwareRule(database::DB& db);

// The JSON boolean stored under "DSD.UseTrackedVexoOs"; false when none is
// stored, and when it cannot be read or decoded (then logged at WARN
// "Get %s error: %v").
bool GetUseTrackedVexoOs(database::DB& db);

// The marker of a command-line option that was not given.
inline constexpr const char* kNoValue = "_NO_VALUE_";

// Applies the two command-line overrides once at start-up. A rule option
// that names no known rule is refused with an ERROR line and the stored
// rule stays (a typing error must not change the site's firmware rule);
// the tracked option takes exactly "true" or "false", anything else is
// logged at DEBUG and ignored. An option equal to `noValue` is not given.
void HandleCommandLineParameters(database::DB& db, std::string_view recommendedFwRule,
                                 std::string_view useTrackedVexoOs, std::string_view noValue = kNoValue);

}  // namespace nw::dsddbsettings
