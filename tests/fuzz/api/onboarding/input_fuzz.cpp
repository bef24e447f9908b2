// The onboarding endpoint's request decoding and template check, and the
// device proxy's device ID of a request target: outside input from the
// local API.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/deviceproxy/deviceproxy.hpp"
#include "api/onboarding/onboarding.hpp"
#include "log/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto in = nw::onboarding::DecodeInput(text)) (void)nw::onboarding::verifyOnboardingInput(in->parameters);
  if (auto id = nw::deviceproxy::parseDeviceID(text))
    (void)nw::deviceproxy::deviceStripBasePathPrefix(text, std::string(nw::deviceproxy::kDevicesPrefix) + *id);
  return 0;
}
