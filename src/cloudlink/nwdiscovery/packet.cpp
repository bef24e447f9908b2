#include "cloudlink/nwdiscovery/packet.hpp"

#include <cstdint>
#include <functional>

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

namespace nw::nwdiscovery {

namespace {

using Json = nlohmann::json;

Result<void> Text(const Json& v, const char* key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Err("json: cannot unmarshal %s into the member %q of type string", v.type_name(), key);
  out = v.get<std::string>();
  return {};
}

Result<void> Integer(const Json& v, const char* key, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
      return Err("json: cannot unmarshal number %s into the member %q of type int", v.dump(), key);
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number()) return Err("json: cannot unmarshal number %s into the member %q of type int", v.dump(), key);
  return Err("json: cannot unmarshal %s into the member %q of type int", v.type_name(), key);
}

Result<void> Boolean(const Json& v, const char* key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Err("json: cannot unmarshal %s into the member %q of type bool", v.type_name(), key);
  out = v.get<bool>();
  return {};
}

}  // namespace

Result<AnnouncePacket> DecodeAnnouncePacket(std::string_view datagram) {
  Json j;
  try {
    j = Json::parse(datagram);
  } catch (const Json::exception& e) {
    return Err("%s", e.what());
  }
  if (!j.is_object()) return Err("json: cannot unmarshal %s into an announce packet", j.type_name());
  AnnouncePacket p;
  struct Member {
    const char* key;
    std::function<Result<void>(const Json&)> read;
  };
  const Member members[] = {
      {"pt", [&](const Json& v) { return Text(v, "pt", p.PacketType); }},
      {"id", [&](const Json& v) { return Text(v, "id", p.ID); }},
      {"name", [&](const Json& v) { return Text(v, "name", p.Name); }},
      {"version", [&](const Json& v) { return Text(v, "version", p.Version); }},
      {"port", [&](const Json& v) { return Integer(v, "port", p.APIPort); }},
      {"orgid", [&](const Json& v) { return Text(v, "orgid", p.OrgID); }},
      {"orgname", [&](const Json& v) { return Text(v, "orgname", p.OrgName); }},
      {"nwtime", [&](const Json& v) { return Text(v, "nwtime", p.NwTime); }},
      {"discoverport", [&](const Json& v) { return Integer(v, "discoverport", p.DiscoverPort); }},
      {"kelport", [&](const Json& v) { return Integer(v, "kelport", p.KelPort); }},
      {"cloudconnected", [&](const Json& v) { return Boolean(v, "cloudconnected", p.CloudConnected); }},
      {"gqlversion", [&](const Json& v) { return Text(v, "gqlversion", p.GQLVersion); }},
  };
  for (const Member& m : members) {
    auto it = j.find(m.key);
    if (it == j.end()) continue;
    if (auto r = m.read(*it); !r) return Unexpected(r.error());
  }
  return p;
}

}  // namespace nw::nwdiscovery

namespace nw::fmtx {

void Printer<nwdiscovery::AnnouncePacket>::Print(std::string& out, const Spec& spec,
                                                 const nwdiscovery::AnnouncePacket& p) {
  RecordWriter w(out, spec);
  w.Field("PacketType", p.PacketType)
      .Field("ID", p.ID)
      .Field("Name", p.Name)
      .Field("Version", p.Version)
      .Field("APIPort", p.APIPort)
      .Field("OrgID", p.OrgID)
      .Field("OrgName", p.OrgName)
      .Field("NwTime", p.NwTime)
      .Field("DiscoverPort", p.DiscoverPort)
      .Field("KelPort", p.KelPort)
      .Field("CloudConnected", p.CloudConnected)
      .Field("GQLVersion", p.GQLVersion);
}

}  // namespace nw::fmtx
