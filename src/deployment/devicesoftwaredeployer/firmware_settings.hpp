#pragma once
// The settings handler of the firmware part of a policy.

#include <memory>

#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "policies/policy/settings_handler.hpp"

namespace nw::devicesoftwaredeployer {

// "Firmware Setting": checks a device against its firmware policy and
// deploys where the policy allows it; the limit of parallel jobs is the
// deployer's, read at every scheduling decision.
std::shared_ptr<policy::SettingsHandler> NewFirmwareSettingsHandler(std::weak_ptr<Handler> dsd);

// The error wraps, one level down, a device API error of a device that did
// not answer (HTTP status 0).
bool WrapsUnansweredDeviceError(const Error& err);

}  // namespace nw::devicesoftwaredeployer
