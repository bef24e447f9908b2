// The generic handlers: a boolean setting as one parameter, or as a list of
// parameters, each with its text for true and for false.

#include "log/log.hpp"
#include "policies/coresettings/retryer.hpp"
#include "policies/coresettings/settings_handlers.hpp"

namespace nw::coresettings {

using policy::deviceAdjustStatus;
using policy::deviceCheckStatus;

namespace {

bool ValueOf(const types::Policy& policy, boolSettingHandler::Field f) {
  return policy.Settings && ((*policy.Settings).*f).value_or(false);
}

// Reads one parameter under the retry and compares it with the text of the
// policy's value (exact text: case matters).
Result<paramState> isCorrect(const Handler& parent, const std::string& deviceID, bool intended,
                             const std::string& cgi, const std::string& trueValue, const std::string& falseValue) {
  ParameterValue got;
  auto r = parent.Retry(
      [&]() -> Result<void> {
        auto v = parent.CgiParams().GetParameter(deviceID, cgi);
        if (!v) return Unexpected(v.error());
        got = std::move(*v);
        return {};
      },
      deviceID);
  if (!r) return Unexpected(r.error());
  return paramState{got.Found, got.Value == (intended ? trueValue : falseValue)};
}

Result<void> write(const Handler& parent, const std::string& deviceID, const std::string& cgi,
                   const std::string& value) {
  return parent.Retry([&] { return parent.CgiParams().SetParameter(deviceID, cgi, value); }, deviceID);
}

}  // namespace

// --- one parameter ---------------------------------------------------------------

boolSettingHandler::boolSettingHandler(std::shared_ptr<Handler> parent, std::string fieldName, Field field,
                                       std::string cgiParam, std::string trueValue, std::string falseValue)
    : parent_(std::move(parent)),
      fieldName_(std::move(fieldName)),
      field_(field),
      cgiParam_(std::move(cgiParam)),
      trueValue_(std::move(trueValue)),
      falseValue_(std::move(falseValue)) {}

bool boolSettingHandler::intendedValue(const types::Policy& policy) const { return ValueOf(policy, field_); }

// The device is not read first; the check's result is not used.
AdjustResult boolSettingHandler::ExecuteAdjust(const Context&, const std::string& deviceID,
                                               const types::Policy& policy, const CheckResult&, const Trigger&) {
  auto r = write(*parent_, deviceID, cgiParam_, intendedValue(policy) ? trueValue_ : falseValue_);
  if (!r) return adjustFailure(r.error());
  return {deviceAdjustStatus::DeviceAdjustSuccess, ""};
}

CheckResult boolSettingHandler::ExecuteCheck(const Context&, const std::string& deviceID,
                                             const types::Policy& policy, const Trigger&) {
  auto state = isCorrect(*parent_, deviceID, intendedValue(policy), cgiParam_, trueValue_, falseValue_);
  if (!state) {
    nw::log::Warnf("Could not get current value for %s for %s: %s", fieldName_, deviceID, state.error());
    return checkFailure(state.error());
  }
  if (!state->found) {
    nw::log::Debugf("Setting %s is not applicable for %s", fieldName_, deviceID);
    return {deviceCheckStatus::DeviceSettingDeviceNotSupported, ""};
  }
  return {state->correct ? deviceCheckStatus::DeviceSettingMatch : deviceCheckStatus::DeviceSettingMismatchAdjust, ""};
}

policy::SettingsHandlerOptions boolSettingHandler::Options() { return coreOptions(); }

bool boolSettingHandler::SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) {
  return bothHave(first, second, field_);
}

// --- a list of parameters ----------------------------------------------------------

listSettingHandler::listSettingHandler(std::shared_ptr<Handler> parent, std::string fieldName,
                                       boolSettingHandler::Field field, std::vector<settingConfig> settings)
    : parent_(std::move(parent)), fieldName_(std::move(fieldName)), field_(field), settings_(std::move(settings)) {}

bool listSettingHandler::intendedValue(const types::Policy& policy) const { return ValueOf(policy, field_); }

// Writes only the parameters that the device has and whose value is wrong;
// a parameter that cannot be read is passed over, a failed write ends the
// adjustment with the later parameters untouched.
AdjustResult listSettingHandler::ExecuteAdjust(const Context&, const std::string& deviceID,
                                               const types::Policy& policy, const CheckResult&, const Trigger&) {
  const bool intended = intendedValue(policy);
  for (const auto& s : settings_) {
    auto state = isCorrect(*parent_, deviceID, intended, s.cgi, s.trueValue, s.falseValue);
    if (!state || !state->found || state->correct) continue;
    auto r = write(*parent_, deviceID, s.cgi, intended ? s.trueValue : s.falseValue);
    if (!r) return adjustFailure(r.error());
  }
  return {deviceAdjustStatus::DeviceAdjustSuccess, ""};
}

CheckResult listSettingHandler::ExecuteCheck(const Context&, const std::string& deviceID,
                                             const types::Policy& policy, const Trigger&) {
  const bool intended = intendedValue(policy);
  for (const auto& s : settings_) {
    auto state = isCorrect(*parent_, deviceID, intended, s.cgi, s.trueValue, s.falseValue);
    if (!state) {
      nw::log::Warnf("Could not get current value for %s for %s: %s", fieldName_, deviceID, state.error());
      return checkFailure(state.error());
    }
    if (!state->found) {
      if (!s.required) continue;
      nw::log::Debugf("Setting %s is not applicable for %s", fieldName_, deviceID);
      return {deviceCheckStatus::DeviceSettingDeviceNotSupported, ""};
    }
    if (!state->correct) return {deviceCheckStatus::DeviceSettingMismatchAdjust, ""};
  }
  return {deviceCheckStatus::DeviceSettingMatch, ""};
}

policy::SettingsHandlerOptions listSettingHandler::Options() { return coreOptions(); }

bool listSettingHandler::SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) {
  return bothHave(first, second, field_);
}

}  // namespace nw::coresettings
