#pragma once
// The device-access proxy's step of the provisioned start-up
// (device_access.cpp).

#include "app/frame.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::app {

// Makes the device-access service and starts it; stops it.
Result<void> StartDeviceAccess(ProvisionedFrame& f, const Context& root);
void StopDeviceAccess(ProvisionedFrame& f, Nanos bound);

}  // namespace nw::app
