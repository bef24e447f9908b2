#pragma once
// The parameter access of the core settings: one device parameter of a site
// device, read or written by its name. The device comes from the registry;
// only a device that is part of the site, connected and reached with working
// credentials gets a request. Failures come back as they came, unwrapped,
// so that callers can tell a device that did not answer (a device error
// with status 0) from one that refused.

#include <memory>
#include <string>

#include "deviceapi/quira/param.hpp"
#include "policies/coresettings/registry.hpp"
#include "storage/types/device.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::coresettings {

using ParameterValue = quira::param::TryResult;  // Value, and Found: the device has it

class cgiHandler {
 public:
  // `ctx` bounds every parameter request (the process's root context: it
  // ends only at shutdown).
  cgiHandler(std::shared_ptr<const quira::param::Handler> paramsHandler, std::shared_ptr<DeviceRegistry> devices,
             Context ctx = Context::Background())
      : paramsHandler(std::move(paramsHandler)), devices(std::move(devices)), ctx(std::move(ctx)) {}

  // The parameter's value on the stored device; Found is false when the
  // device lacks it. "unknown device %s" when it is not stored.
  Result<ParameterValue> GetParameter(const std::string& deviceID, const std::string& name) const;
  // Writes one parameter; the device's refusal is an error.
  Result<void> SetParameter(const std::string& deviceID, const std::string& name, const std::string& value) const;

  // The device's API identity when it may be asked, else "device access is
  // not OK, e.g. credential, connection or not part of site, %s".
  Result<quira::Device> getQuiraDevice(const types::Device& device) const;
  Result<ParameterValue> getParameter(const quira::Device& device, const std::string& name) const;
  Result<void> setParameter(const quira::Device& device, const std::string& name, const std::string& value) const;

  std::shared_ptr<const quira::param::Handler> paramsHandler;
  std::shared_ptr<DeviceRegistry> devices;
  Context ctx;

 private:
  Result<ParameterValue> getParameterSetting(const std::string& deviceID, const std::string& name) const;
  Result<void> setParameterSetting(const std::string& deviceID, const std::string& name,
                                   const std::string& value) const;
};

}  // namespace nw::coresettings
