#include "types/standins.hpp"

#include "util/format.hpp"

namespace nw::types {

std::string_view EnumName(RemoteAccessStatus s) {
  switch (s) {
    case RemoteAccessStatus::Disabled: return "DISABLED";
    case RemoteAccessStatus::EnabledOffline: return "ENABLED_OFFLINE";
    case RemoteAccessStatus::EnabledOnline: return "ENABLED_ONLINE";
  }
  return "UNKNOWN";
}

Result<void> PolicyTarget::Validate() const {
  if (!UVRO && !Firmware) return Err("no valid policy target(s)");
  return {};
}

}  // namespace nw::types
