/*
 * Keeps two site-wide settings as JSON values and applies their command-line overrides. Reads end
 * their transaction before looking at the result and fall back to a default, while writes share
 * one helper. The rule text is normalised both when stored and when read.
 */
#include "storage/dsddbsettings/settings.hpp"

#include "log/log.hpp"
#include "storage/types/devicemodel.hpp"

namespace nw::dsddbsettings {

void saveDBSetting(database::DB& db, std::string_view key, const nlohmann::json& value) {
  database::Tx tx = db.MustBegin(true);
  if (auto r = tx.SetJSONValue(key, value); !r) {
    nw::log::Warnf("Save %s SetJSONValue error: %v", key, r.error());
    tx.MustRollback();
    return;
  }
  (void)tx.Commit();
}

void SaveRecommendedFirmwareRule(database::DB& db, std::string_view rule) {
  saveDBSetting(db, kRecommendedFirmwareRuleKey, types::ConvertStringToRecommendedFirmwareRule(rule).str());
}

std::string GetRecommendedFirmwareRule(database::DB& db) {
  database::Tx tx = db.MustBegin(false);
  std::string rule;
  auto r = tx.GetJSONValue(kRecommendedFirmwareRuleKey, &rule);
  tx.MustRollback();
  if (!r) {
    // A missing value is the normal state before the first save, so it is not logged.
    if (!r.error().Is(database::ErrValueNotFound))
      nw::log::Warnf("Get %s error: %v", kRecommendedFirmwareRuleKey, r.error());
    return types::recommendedrule::LTS.str();
  }
  // Converts again, so stored text that names no known rule still comes back as "LTS".
  return types::ConvertStringToRecommendedFirmwareRule(rule).str();
}

bool GetUseTrackedVexoOs(database::DB& db) {
  database::Tx tx = db.MustBegin(false);
  bool use = false;
  auto r = tx.GetJSONValue(kUseTrackedVexoOsKey, &use);
  tx.MustRollback();
  if (!r) {
    if (!r.error().Is(database::ErrValueNotFound)) nw::log::Warnf("Get %s error: %v", kUseTrackedVexoOsKey, r.error());
    return false;
  }
  return use;
}

void HandleCommandLineParameters(database::DB& db, std::string_view recommendedFwRule,
                                 std::string_view useTrackedVexoOs, std::string_view noValue) {
  if (recommendedFwRule != noValue) {
    nw::log::Debugf("Overriding RecommendedFirmwareRule: %q", recommendedFwRule);
    // Unknown text converts to "LTS" and so differs from the input, while "LTS" itself passes. An
    // empty option counts as given and is refused.
    if (types::ConvertStringToRecommendedFirmwareRule(recommendedFwRule).str() == recommendedFwRule) {
      SaveRecommendedFirmwareRule(db, recommendedFwRule);
    } else {
      nw::log::Errorf("Unknown recommended_fw_rule %q. Keeping the stored rule %q.", recommendedFwRule,
                      GetRecommendedFirmwareRule(db));
    }
  }
  if (useTrackedVexoOs == noValue) return;
  nw::log::Debugf("Overriding UseTrackedVexoOs: %q", useTrackedVexoOs);
  // The match is exact: "True" or "1" falls through to the last branch and changes nothing.
  if (useTrackedVexoOs == "true") {
    saveDBSetting(db, kUseTrackedVexoOsKey, true);
  } else if (useTrackedVexoOs == "false") {
    saveDBSetting(db, kUseTrackedVexoOsKey, false);
  } else {
    nw::log::Debugf("Unknown use_tracked_vexoos setting %q. Ignoring it.", useTrackedVexoOs);
  }
}

}  // namespace nw::dsddbsettings
