#include "policies/coresettings/retryer.hpp"

#include "deviceapi/quira/device.hpp"
#include "log/log.hpp"

namespace nw::coresettings {

using policy::deviceAdjustStatus;
using policy::deviceCheckStatus;

Result<void> retryer(const std::function<Result<void>()>& call, int count, Nanos delay, const std::string& deviceID,
                     TimeSource& time, const Context& ctx) {
  Error last;
  for (int n = 1; n <= count + 1; ++n) {
    nw::log::Debugf("RETRY: making call nbr: %d", n);
    auto r = call();
    if (r) return {};
    last = r.error();
    nw::log::Warnf("RETRY: Redo the policy job on device: %s, err: %v", deviceID, last);
    if (!time.Sleep(ctx, delay)) break;
  }
  nw::log::Errorf("RETRY: The policy job failed on device: %s, err %v", deviceID, last);
  return Unexpected(last);
}

bool deviceDidNotAnswer(const Error& err) {
  // The payload search looks at the error itself first: when one of its
  // causes yields the same payload, the device error is only wrapped.
  const auto* de = err.As<quira::Error>();
  if (de == nullptr) return false;
  for (const auto& cause : err.Causes())
    if (cause.As<quira::Error>() == de) return false;
  return de->StatusCode() == 0;
}

policy::CheckResult checkFailure(const Error& err) {
  if (deviceDidNotAnswer(err)) return {deviceCheckStatus::DeviceSettingDeviceNotAvailable, ""};
  return {deviceCheckStatus::DeviceSettingCheckFailed, err.Message()};
}

policy::AdjustResult adjustFailure(const Error& err) {
  if (deviceDidNotAnswer(err)) return {deviceAdjustStatus::DeviceAdjustDeviceNotAvailable, err.Message()};
  return {deviceAdjustStatus::DeviceAdjustFailed, err.Message()};
}

}  // namespace nw::coresettings
