#pragma once
// The settings handlers of the core settings. Most kinds are one device
// parameter whose value is one of two texts (boolSettingHandler) or a short
// list of them (listSettingHandler); Korvi, HTTP authentication and the root
// password have rules of their own. Every handler allows 10 jobs at once,
// uses no execution categories and asks for no extra re-check; two settings
// blocks overlap for it when both set its field, whatever the values.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "policies/coresettings/handler.hpp"
#include "policies/policy/settings_handler.hpp"
#include "storage/types/policy.hpp"

namespace nw::coresettings {

using policy::AdjustResult;
using policy::CheckResult;
using policy::Trigger;

inline constexpr uint32_t kMaxParallelJobs = 10;

// What every core settings handler answers to Options: 10 jobs at once, no
// execution categories, no extra re-check.
inline policy::SettingsHandlerOptions coreOptions() {
  policy::SettingsHandlerOptions o;
  o.MaxParallelJobs = kMaxParallelJobs;
  return o;
}

// Both blocks set the field, whatever the values.
template <class T>
bool bothHave(const types::VexoSettings& a, const types::VexoSettings& b, std::optional<T> types::VexoSettings::*f) {
  return (a.*f).has_value() && (b.*f).has_value();
}

// The state of one parameter against the policy's value.
struct paramState {
  bool found = false;    // the device has the parameter
  bool correct = false;  // its value is the policy's
};

// One boolean setting mapped to one parameter and its two texts.
class boolSettingHandler : public policy::SettingsHandler {
 public:
  using Field = std::optional<bool> types::VexoSettings::*;
  boolSettingHandler(std::shared_ptr<Handler> parent, std::string fieldName, Field field, std::string cgiParam,
                     std::string trueValue, std::string falseValue);

  AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                             const CheckResult& check, const Trigger& trigger) override;
  CheckResult ExecuteCheck(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                           const Trigger& trigger) override;
  policy::SettingsHandlerOptions Options() override;
  bool SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) override;
  std::string String() override { return fieldName_; }

  bool intendedValue(const types::Policy& policy) const;

 private:
  std::shared_ptr<Handler> parent_;
  std::string fieldName_;
  Field field_;
  std::string cgiParam_, trueValue_, falseValue_;
};

struct settingConfig {
  std::string cgi;
  bool required = false;  // the device must have it for the setting to apply
  std::string trueValue, falseValue;
};

// One boolean setting mapped to a list of parameters, tested and adjusted in
// list order.
class listSettingHandler : public policy::SettingsHandler {
 public:
  listSettingHandler(std::shared_ptr<Handler> parent, std::string fieldName, boolSettingHandler::Field field,
                     std::vector<settingConfig> settings);

  AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                             const CheckResult& check, const Trigger& trigger) override;
  CheckResult ExecuteCheck(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                           const Trigger& trigger) override;
  policy::SettingsHandlerOptions Options() override;
  bool SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) override;
  std::string String() override { return fieldName_; }

  bool intendedValue(const types::Policy& policy) const;
  const std::vector<settingConfig>& Settings() const { return settings_; }

 private:
  std::shared_ptr<Handler> parent_;
  std::string fieldName_;
  boolSettingHandler::Field field_;
  std::vector<settingConfig> settings_;
};

// The remote video hosting service switch ("RemoteService.Enabled").
class korviSettingHandler : public policy::SettingsHandler {
 public:
  explicit korviSettingHandler(std::shared_ptr<Handler> parent) : parent_(std::move(parent)) {}

  AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                             const CheckResult& check, const Trigger& trigger) override;
  CheckResult ExecuteCheck(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                           const Trigger& trigger) override;
  policy::SettingsHandlerOptions Options() override;
  bool SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) override;
  std::string String() override { return "Korvi"; }

  // "no", "sarplet" or "yes"; "Unknown value for Korvi encountered: %d" for
  // any other stored number.
  Result<std::string> intendedValue(const types::Policy& policy) const;

 private:
  std::shared_ptr<Handler> parent_;
};

// The schemes the device's web server accepts
// ("Network.HTTP.AuthenticationPolicy"): one request per check and per
// adjustment, no retries.
class httpAuthenticationSettingHandler : public policy::SettingsHandler {
 public:
  explicit httpAuthenticationSettingHandler(std::shared_ptr<Handler> parent) : parent_(std::move(parent)) {}

  AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                             const CheckResult& check, const Trigger& trigger) override;
  CheckResult ExecuteCheck(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                           const Trigger& trigger) override;
  policy::SettingsHandlerOptions Options() override;
  bool SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) override;
  std::string String() override { return "HTTPAuthentication"; }

  // "basic", "digest" or "basic_digest"; "Unknown value for
  // HTTPAuthentication encountered: %d" for any other stored number.
  Result<std::string> intendedValue(const types::Policy& policy) const;

 private:
  std::shared_ptr<Handler> parent_;
};

// The password of user root on the device.
class rootPasswordSetting : public policy::SettingsHandler {
 public:
  explicit rootPasswordSetting(std::shared_ptr<Handler> parent) : parent_(std::move(parent)) {}

  AdjustResult ExecuteAdjust(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                             const CheckResult& check, const Trigger& trigger) override;
  CheckResult ExecuteCheck(const Context& ctx, const std::string& deviceID, const types::Policy& policy,
                           const Trigger& trigger) override;
  policy::SettingsHandlerOptions Options() override;
  bool SettingsHasOverlap(const types::VexoSettings& first, const types::VexoSettings& second) override;
  std::string String() override { return "Root Password"; }

 private:
  // Stores HasDefaultPassword and, when the nodeward logs in as root, the
  // new password: 3 attempts.
  Result<void> storeRootPassword(const std::string& deviceID, const std::string& password, bool storePassword,
                                 const std::vector<std::string>& secrets);

  std::shared_ptr<Handler> parent_;
};

}  // namespace nw::coresettings
