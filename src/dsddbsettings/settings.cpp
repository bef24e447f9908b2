#include "dsddbsettings/settings.hpp"

#include "log/log.hpp"
#include "types/devicemodel.hpp"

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
    if (!r.error().Is(database::ErrValueNotFound))
      nw::log::Warnf("Get %s error: %v", kRecommendedFirmwareRuleKey, r.error());
    return types::recommendedrule::LTS.str();
  }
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

}  // namespace nw::dsddbsettings
