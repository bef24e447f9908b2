// The managed-device answer as the cloud sends it, and the stored
// configuration as it is read back: the first byte picks which. Any input
// gives a value or an error; a decoded answer's apps are keyed by their
// decimal IDs and print without their keys.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deployment/mdsd/handler.hpp"

namespace mdsd = nw::mdsd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto cfg = mdsd::ParseConfiguration(text);
    if (cfg) (void)mdsd::ConfigurationJSON(*cfg);
    return 0;
  }
  const mdsd::managedDevice host{"HOST00000001", "7A1.1", "artpec-8", "11.2.0"};
  auto got = mdsd::decodeManagedDeviceAnswer(text, host, {414230, 414120});
  if (!got) return 0;
  for (const auto& [key, app] : got->Apps) {
    if (!mdsd::AppIDOfKey(key)) std::abort();
    if (app.String().find("*REDACTED*") == std::string::npos) std::abort();
  }
  for (const auto& r : got->Releases)
    if (r.String().find("*REDACTED*") == std::string::npos) std::abort();
  return 0;
}
