// The handlers with rules of their own: Korvi (a three-way value, and two
// models that always match), HTTP authentication (one request, no retries)
// and the root password (the device's accounts and the stored record).

#include <algorithm>

#include "log/log.hpp"
#include "policies/coresettings/retryer.hpp"
#include "policies/coresettings/settings_handlers.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::coresettings {

using policy::deviceAdjustStatus;
using policy::deviceCheckStatus;
using types::VexoSettings;

namespace {

constexpr const char* kKorviParam = "RemoteService.Enabled";
constexpr const char* kHTTPAuthParam = "Network.HTTP.AuthenticationPolicy";
constexpr int kStoreAttempts = 3;

// The texts that must never leave this handler: the passwords, masked.
std::string Masked(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets)
    if (!s.empty()) text = ReplaceAll(text, s, fmtx::kMask);
  return text;
}

CheckResult Compare(const Result<ParameterValue>& got, const std::string& intended) {
  if (!got) return checkFailure(got.error());
  if (!got->Found) return {deviceCheckStatus::DeviceSettingDeviceNotSupported, ""};
  if (got->Value == intended) return {deviceCheckStatus::DeviceSettingMatch, ""};
  return {deviceCheckStatus::DeviceSettingMismatchAdjust, ""};
}

}  // namespace

// --- Korvi -------------------------------------------------------------------------

// A stored number outside the table fails the setting: a raise on a job
// thread would end the process, and again at every check of the policy.
Result<std::string> korviSettingHandler::intendedValue(const types::Policy& policy) const {
  int v = policy.Settings && policy.Settings->KorviV2 ? static_cast<int>(*policy.Settings->KorviV2) : 0;
  switch (v) {
    case 0: return std::string("no");
    case 1: return std::string("sarplet");
    case 2: return std::string("yes");
    default: return Err("Unknown value for Korvi encountered: %d", v);
  }
}

CheckResult korviSettingHandler::ExecuteCheck(const Context&, const std::string& deviceID,
                                              const types::Policy& policy, const Trigger&) {
  auto intended = intendedValue(policy);
  if (!intended) return {deviceCheckStatus::DeviceSettingCheckFailed, intended.error().Message()};
  auto [device, found] = parent_->Devices().GetDevice(deviceID);
  if (!found) return {deviceCheckStatus::DeviceSettingCheckFailed, Sprintf("Could not find device %s", deviceID)};
  const auto& exempt = parent_->Options().Settings.KorviExemptModels;
  if (device.ModelName && std::find(exempt.begin(), exempt.end(), *device.ModelName) != exempt.end())
    return {deviceCheckStatus::DeviceSettingMatch, ""};
  Result<ParameterValue> got = ParameterValue{};
  auto r = parent_->Retry(
      [&]() -> Result<void> {
        got = parent_->CgiParams().GetParameter(deviceID, kKorviParam);
        if (!got) return Unexpected(got.error());
        return {};
      },
      deviceID);
  if (!r) return checkFailure(r.error());
  return Compare(got, *intended);
}

AdjustResult korviSettingHandler::ExecuteAdjust(const Context&, const std::string& deviceID,
                                                const types::Policy& policy, const CheckResult&, const Trigger&) {
  auto intended = intendedValue(policy);
  if (!intended) return {deviceAdjustStatus::DeviceAdjustFailed, intended.error().Message()};
  auto r = parent_->Retry([&] { return parent_->CgiParams().SetParameter(deviceID, kKorviParam, *intended); },
                          deviceID);
  if (!r) return adjustFailure(r.error());
  return {deviceAdjustStatus::DeviceAdjustSuccess, ""};
}

policy::SettingsHandlerOptions korviSettingHandler::Options() { return coreOptions(); }

bool korviSettingHandler::SettingsHasOverlap(const VexoSettings& first, const VexoSettings& second) {
  return bothHave(first, second, &VexoSettings::KorviV2);
}

// --- HTTP authentication -------------------------------------------------------------

Result<std::string> httpAuthenticationSettingHandler::intendedValue(const types::Policy& policy) const {
  int v = policy.Settings && policy.Settings->HTTPAuthentication ? static_cast<int>(*policy.Settings->HTTPAuthentication)
                                                                 : 0;
  switch (v) {
    case 0: return std::string("basic");
    case 1: return std::string("digest");
    case 2: return std::string("basic_digest");
    default: return Err("Unknown value for HTTPAuthentication encountered: %d", v);
  }
}

CheckResult httpAuthenticationSettingHandler::ExecuteCheck(const Context&, const std::string& deviceID,
                                                           const types::Policy& policy, const Trigger&) {
  auto intended = intendedValue(policy);
  if (!intended) return {deviceCheckStatus::DeviceSettingCheckFailed, intended.error().Message()};
  return Compare(parent_->CgiParams().GetParameter(deviceID, kHTTPAuthParam), *intended);
}

AdjustResult httpAuthenticationSettingHandler::ExecuteAdjust(const Context&, const std::string& deviceID,
                                                             const types::Policy& policy, const CheckResult&,
                                                             const Trigger&) {
  auto intended = intendedValue(policy);
  if (!intended) return {deviceAdjustStatus::DeviceAdjustFailed, intended.error().Message()};
  auto r = parent_->CgiParams().SetParameter(deviceID, kHTTPAuthParam, *intended);
  if (!r) return adjustFailure(r.error());
  return {deviceAdjustStatus::DeviceAdjustSuccess, ""};
}

policy::SettingsHandlerOptions httpAuthenticationSettingHandler::Options() { return coreOptions(); }

bool httpAuthenticationSettingHandler::SettingsHasOverlap(const VexoSettings& first, const VexoSettings& second) {
  return bothHave(first, second, &VexoSettings::HTTPAuthentication);
}

// --- root password -------------------------------------------------------------------

namespace {

constexpr const char* kEmptyRootPassword = "policy root password is empty";

std::string PolicyRootPassword(const types::Policy& policy) {
  return policy.Settings ? types::String(policy.Settings->RootPassword) : std::string();
}

}  // namespace

// An empty root password is never written to a device: policies stored
// before the policy API refused it may still carry one.
CheckResult rootPasswordSetting::ExecuteCheck(const Context& ctx, const std::string& deviceID,
                                              const types::Policy& policy, const Trigger&) {
  const std::string password = PolicyRootPassword(policy);
  if (password.empty()) return {deviceCheckStatus::DeviceSettingMismatchNoAdjust, kEmptyRootPassword};
  auto [device, found] = parent_->Devices().GetDevice(deviceID);
  if (!found) return {deviceCheckStatus::DeviceSettingCheckFailed, "Device could not be found in the database"};
  auto valid = parent_->Devices().CheckDeviceCredentials(ctx, "root", password, device);
  if (!valid)
    return {deviceCheckStatus::DeviceSettingCheckFailed,
            Masked(valid.error().Message(), {password, types::String(device.Password)})};
  return {*valid ? deviceCheckStatus::DeviceSettingMatch : deviceCheckStatus::DeviceSettingMismatchAdjust, ""};
}

AdjustResult rootPasswordSetting::ExecuteAdjust(const Context&, const std::string& deviceID,
                                                const types::Policy& policy, const CheckResult&, const Trigger&) {
  const std::string password = PolicyRootPassword(policy);
  if (password.empty()) return {deviceAdjustStatus::DeviceAdjustFailed, kEmptyRootPassword};

  types::Device device;
  {
    auto tx = parent_->Events().Begin(false);
    if (!tx) return {deviceAdjustStatus::DeviceAdjustFailed, Sprintf("failed to read the device: %v", tx.error())};
    auto read = tx->Get(deviceID, &device);
    (void)tx->Rollback();
    if (!read) {
      if (read.error().Is(eventsource::ErrNotFound))
        return {deviceAdjustStatus::DeviceAdjustFailed, "Device could not be found in the database"};
      return {deviceAdjustStatus::DeviceAdjustFailed, Sprintf("failed to read the device: %v", read.error())};
    }
  }
  const std::string username = types::String(device.Username);
  const std::string oldPassword = types::String(device.Password);
  const std::vector<std::string> secrets{password, oldPassword};
  const quira::Device qd = parent_->Devices().ToQuiraDevice(device);

  nw::log::Debugf("Setting root password for %s (%q)", device.String(), username);
  if (auto r = parent_->Users().Update(parent_->RequestContext(), qd, "root", password); !r) {
    auto failed = adjustFailure(r.error());
    failed.Error = Masked(std::move(failed.Error), secrets);
    return failed;
  }
  nw::log::Debugf("Adjusted root password for %s (%q)", device.String(), username);

  // When the nodeward logs in as root, its stored credentials stop working
  // the moment the device takes the new password: the new one is stored in
  // the same adjustment.
  const bool storePassword = username == "root";
  if (storePassword) nw::log::Debugf("Setting root on device using root user, updating in database");
  auto stored = storeRootPassword(deviceID, password, storePassword, secrets);
  if (stored) return {deviceAdjustStatus::DeviceAdjustSuccess, ""};

  // The device has the new password and the record the old one: unless the
  // device goes back to the stored password, the nodeward loses it.
  const std::string why = Masked(stored.error().Message(), secrets);
  if (!storePassword) {
    nw::log::Errorf("[%s] could not store the new root password: %s", deviceID, why);
  } else {
    quira::Device withNew = qd;
    withNew.Password = password;
    auto back = parent_->Users().Update(parent_->RequestContext(), withNew, "root", oldPassword);
    if (back) {
      nw::log::Errorf("[%s] could not store the new root password, the device has its stored one again: %s",
                      deviceID, why);
    } else {
      nw::log::Errorf("[%s] could not store the new root password, nor set the stored one on the device again: %s; %s",
                      deviceID, why, Masked(back.error().Message(), secrets));
    }
  }
  return {deviceAdjustStatus::DeviceAdjustFailed, Sprintf("could not store the new root password: %v", why)};
}

Result<void> rootPasswordSetting::storeRootPassword(const std::string& deviceID, const std::string& password,
                                                    bool storePassword, const std::vector<std::string>& secrets) {
  types::Device partial;
  partial.DeviceID = deviceID;
  partial.HasDefaultPassword = password == parent_->Options().Settings.FactoryDefaultRootPassword;
  if (storePassword) partial.Password = password;
  Error last;
  for (int attempt = 1; attempt <= kStoreAttempts; ++attempt) {
    auto r = [&]() -> Result<void> {
      auto tx = parent_->Events().Begin(true);
      if (!tx) return Unexpected(tx.error());
      if (auto put = tx->Put(partial); !put) {
        (void)tx->Rollback();
        return put;
      }
      return tx->Commit();
    }();
    if (r) return {};
    last = r.error();
    nw::log::Warnf("[%s] could not store the new root password (attempt %d/%d): %s", deviceID, attempt,
                   kStoreAttempts, Masked(last.Message(), secrets));
    if (attempt < kStoreAttempts && !parent_->Time().Sleep(parent_->RequestContext(), parent_->Options().StoreRetryDelay))
      break;
  }
  return Unexpected(last);
}

policy::SettingsHandlerOptions rootPasswordSetting::Options() { return coreOptions(); }

bool rootPasswordSetting::SettingsHasOverlap(const VexoSettings& first, const VexoSettings& second) {
  return bothHave(first, second, &VexoSettings::RootPassword);
}

}  // namespace nw::coresettings
