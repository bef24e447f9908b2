// The core settings' configuration as it comes from the configuration
// file: any text, parsed as JSON, then read into the settings.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "policies/coresettings/handler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  auto s = nw::coresettings::SettingsFromJSON(j);
  if (s && (s->FactoryDefaultRootPassword.empty())) __builtin_trap();
  return 0;
}
