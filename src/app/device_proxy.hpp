#pragma once
// The local API's device proxy and onboarding routes, and the device proxy
// round tripper of the device-access proxy (device_proxy.cpp).

#include <string>
#include <utility>

#include "app/frame.hpp"

namespace nw::app {

// The device proxy round tripper of the device-access proxy (token
// requests), the local API's "/devices/" route and its "/onboard" route
// (which keeps the onboarding handler in f.onboarding).
deviceaccess::DeviceRoundTripperFactory DeviceProxyRoundTripper(std::string machineID);
std::pair<std::string, http::Handler> DeviceProxyRoute(ProvisionedFrame& f);
std::pair<std::string, http::Handler> OnboardingRoute(ProvisionedFrame& f, const Context& root);

}  // namespace nw::app
