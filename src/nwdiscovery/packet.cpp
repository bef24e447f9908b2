#include "nwdiscovery/packet.hpp"

#include <nlohmann/json.hpp>

namespace nw::nwdiscovery {

bool IsDiscoverRequest(std::string_view datagram) { return datagram.starts_with(kDiscoverPacket); }

std::string NwTime(TimePoint t) {
  // Whole seconds: the fraction is cut, not rounded, as a clock shows it.
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), false);
}

std::string EncodeAnnouncePacket(const AnnounceInfo& info, int discoverPort, TimePoint now) {
  nlohmann::ordered_json p;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) p[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) p[key] = v;
  };
  p["pt"] = kPacketTypeAnnounce;
  text("id", info.ID);
  text("name", info.Name);
  text("version", info.Version);
  number("port", info.APIPort);
  text("orgid", info.OrgID);
  text("orgname", info.OrgName);
  p["nwtime"] = NwTime(now);
  number("discoverport", discoverPort);
  number("kelport", info.KelPort);
  if (info.CloudConnected) p["cloudconnected"] = true;
  text("gqlversion", info.GQLVersion);
  // Names come from the site record: invalid UTF-8 is replaced, never
  // a reason to announce nothing.
  return p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace nw::nwdiscovery
