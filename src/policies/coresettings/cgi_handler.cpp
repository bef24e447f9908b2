#include "policies/coresettings/cgi_handler.hpp"

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::coresettings {

// In the lines below a device is its ID or its base URL: never the user
// name or the password.

Result<ParameterValue> cgiHandler::GetParameter(const std::string& deviceID, const std::string& name) const {
  nw::log::Debugf("Getting cgiParam %s from %s ...", name, deviceID);
  auto r = getParameterSetting(deviceID, name);
  if (!r) {
    nw::log::Warnf("Failed to get cgiParam %s from %s, %v", name, deviceID, r.error());
    return Unexpected(r.error());
  }
  nw::log::Debugf("Got cgiParam %s=%s from %s", name, r->Value, deviceID);
  return r;
}

Result<void> cgiHandler::SetParameter(const std::string& deviceID, const std::string& name,
                                      const std::string& value) const {
  nw::log::Debugf("Setting cgiParam %s=%s on %s ...", name, value, deviceID);
  auto r = setParameterSetting(deviceID, name, value);
  if (!r) {
    nw::log::Warnf("Failed to set cgiParam %s=%s on %s, %v", name, value, deviceID, r.error());
    return r;
  }
  nw::log::Debugf("Set cgiParam %s=%s on %s", name, value, deviceID);
  return {};
}

Result<ParameterValue> cgiHandler::getParameterSetting(const std::string& deviceID, const std::string& name) const {
  auto [device, found] = devices->GetDevice(deviceID);
  if (!found) return Err("unknown device %s", deviceID);
  auto qd = getQuiraDevice(device);
  if (!qd) return Unexpected(qd.error());
  return getParameter(*qd, name);
}

Result<void> cgiHandler::setParameterSetting(const std::string& deviceID, const std::string& name,
                                             const std::string& value) const {
  auto [device, found] = devices->GetDevice(deviceID);
  if (!found) return Err("unknown device %s", deviceID);
  auto qd = getQuiraDevice(device);
  if (!qd) return Unexpected(qd.error());
  return setParameter(*qd, name, value);
}

Result<quira::Device> cgiHandler::getQuiraDevice(const types::Device& device) const {
  if (!types::IsTrue(device.IsPartOfSite) || !device.IsReachable() || !types::IsTrue(device.CredentialsStatus))
    return Err("device access is not OK, e.g. credential, connection or not part of site, %s", device.DeviceID);
  return devices->ToQuiraDevice(device);
}

Result<ParameterValue> cgiHandler::getParameter(const quira::Device& device, const std::string& name) const {
  nw::log::Debugf("Getting %s from %s ...", name, device);
  auto r = paramsHandler->TryGetParameter(ctx, device, name);
  if (!r) {
    nw::log::Warnf("Failed to get %s from %s, %v", name, device, r.error());
    return r;
  }
  nw::log::Debugf("Got %s=%s on %s", name, r->Value, device);
  return r;
}

Result<void> cgiHandler::setParameter(const quira::Device& device, const std::string& name,
                                      const std::string& value) const {
  nw::log::Debugf("Setting %s=%s on %s ...", name, value, device);
  auto r = paramsHandler->SetParameter(ctx, device, name, value);
  if (!r) {
    nw::log::Warnf("Failed to set %s=%s on %s, %v", name, value, device, r.error());
    return r;
  }
  nw::log::Debugf("Set %s=%s on %s", name, value, device);
  return {};
}

}  // namespace nw::coresettings
