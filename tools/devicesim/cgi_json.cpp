// The JSON interfaces of a device: basic device information, network
// settings, NTP, time zone, dynamic text overlays, stream profiles and
// feature flags; and the brand CGI, which answers a plain JSON document.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "devicesim/json_rpc.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::devicesim {

namespace {

using OJ = nlohmann::ordered_json;

OJ Properties(const Device& dev, bool all) {
  const Model& m = dev.GetModel();
  OJ p;
  if (all) p["Architecture"] = m.architecture;
  p["Brand"] = "VEXO";
  p["BuildDate"] = dev.params.Value("Properties.Firmware.BuildDate");
  p["HardwareID"] = m.hardware_id;
  p["ProdFullName"] = m.full_name;
  p["ProdNbr"] = m.prod_nbr;
  p["ProdShortName"] = m.short_name;
  p["ProdType"] = m.prod_type;
  p["ProdVariant"] = m.prod_variant;
  p["SerialNumber"] = dev.Serial();
  if (all) {
    p["Soc"] = m.soc;
    p["SocSerialNumber"] = Md5Hex(dev.Serial()).substr(0, 16);
  }
  p["Version"] = dev.firmware.active;
  p["WebURL"] = dev.params.Value("Brand.WebURL");
  return p;
}

// ---- time zones --------------------------------------------------------

bool SafeZoneName(const std::string& z) {
  if (z.empty() || z.size() > 64 || z.front() == '/' || z.find("..") != std::string::npos) return false;
  return std::all_of(z.begin(), z.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+'; });
}

// The POSIX TZ text of a zone: the footer of its compiled zone file. Empty
// when the zone is unknown.
std::string PosixZone(const std::string& zone) {
  static const std::string dir = "/usr/share/zoneinfo/";
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return zone == "UTC" || zone == "Etc/UTC" ? "UTC0" : "";
  std::string path = dir + zone;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1 << 20) return "";
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.compare(0, 4, "TZif") != 0) return "";
  while (!data.empty() && data.back() == '\n') data.pop_back();
  size_t nl = data.rfind('\n');
  std::string footer = nl == std::string::npos ? "" : data.substr(nl + 1);
  return footer.empty() ? "UTC0" : footer;
}

// ---- overlays ------------------------------------------------------------

const std::vector<std::string> kColors = {"black", "white", "red", "transparent", "semiTransparent"};
const std::vector<std::string> kPositions = {"topLeft", "top", "topRight", "bottomLeft", "bottom", "bottomRight"};

bool OneOf(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Applies the optional overlay members of a request.
std::optional<RpcResult> ApplyOverlayParams(Overlay& o, const nlohmann::json& p) {
  RpcResult fail;
  auto color = [&](const char* name, std::string& field) -> bool {
    if (!p.contains(name)) return true;
    std::string v;
    if (!RpcParam(p, name, v, fail) || !OneOf(kColors, v)) {
      fail = RpcResult::Fail(kRpcInvalidParam, std::string("Invalid parameter value specified: ") + name);
      return false;
    }
    field = v;
    return true;
  };
  if (p.contains("text") && !RpcParam(p, "text", o.text, fail)) return fail;
  if (!color("textColor", o.text_color) || !color("textBGColor", o.bg_color) || !color("textOLColor", o.ol_color)) {
    return fail;
  }
  if (p.contains("position")) {
    if (p["position"].is_string()) {
      std::string pos = p["position"].get<std::string>();
      if (!OneOf(kPositions, pos)) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: position");
      o.position = pos;
    } else if (p["position"].is_array() && p["position"].size() == 2) {
      o.position = p["position"].dump();
    } else {
      return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: position");
    }
  }
  if (p.contains("fontSize")) {
    int size = 0;
    if (!RpcParam(p, "fontSize", size, fail)) return fail;
    if (size < 1 || size > 200) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: fontSize");
    o.font_size = size;
  }
  if (o.text.size() > 512) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: text");
  return std::nullopt;
}

OJ OverlayJSON(const Overlay& o) {
  OJ j;
  j["camera"] = o.camera;
  j["identity"] = o.identity;
  j["text"] = o.text;
  j["textColor"] = o.text_color;
  j["textBGColor"] = o.bg_color;
  j["textOLColor"] = o.ol_color;
  if (!o.position.empty() && o.position.front() == '[') {
    j["position"] = nlohmann::ordered_json::parse(o.position);
  } else {
    j["position"] = o.position;
  }
  j["fontSize"] = o.font_size;
  return j;
}

// ---- stream profiles -------------------------------------------------------

struct Profile {
  int group;
  std::string name, description, parameters;
};

std::vector<Profile> Profiles(const Device& dev) {
  std::vector<Profile> out;
  for (int n = 0; n < 1000; ++n) {
    std::string g = "StreamProfile.S" + std::to_string(n);
    if (dev.params.Find(g + ".Name") == nullptr) continue;
    out.push_back({n, dev.params.Value(g + ".Name"), dev.params.Value(g + ".Description"),
                   dev.params.Value(g + ".Parameters")});
  }
  return out;
}

std::optional<Profile> ProfileFrom(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return std::nullopt;
  Profile p{-1, j["name"].get<std::string>(), "", ""};
  if (j.contains("description")) {
    if (!j["description"].is_string()) return std::nullopt;
    p.description = j["description"].get<std::string>();
  }
  if (j.contains("parameters")) {
    if (!j["parameters"].is_string()) return std::nullopt;
    p.parameters = j["parameters"].get<std::string>();
  }
  if (p.name.empty() || p.name.size() > 25 || p.description.size() > 64 || p.parameters.size() > 1024) return std::nullopt;
  return p;
}

void StoreProfile(Device& dev, const Profile& p) {
  std::string g = "StreamProfile.S" + std::to_string(p.group);
  dev.params.Put(g + ".Name", p.name, ParamDef::String(25));
  dev.params.Put(g + ".Description", p.description, ParamDef::String(64));
  dev.params.Put(g + ".Parameters", p.parameters, ParamDef::String(1024));
}

std::optional<std::vector<Profile>> ProfileList(const nlohmann::json& params, RpcResult& fail) {
  nlohmann::json list;
  if (!RpcParam(params, "streamProfile", list, fail)) return std::nullopt;
  if (!list.is_array() || list.empty()) {
    fail = RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: streamProfile");
    return std::nullopt;
  }
  std::vector<Profile> out;
  for (const auto& e : list) {
    auto p = ProfileFrom(e);
    if (!p) {
      fail = RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: streamProfile");
      return std::nullopt;
    }
    out.push_back(*p);
  }
  return out;
}

int MaxProfiles(const Device& dev) {
  std::string v = dev.params.Value("StreamProfile.MaxGroups");
  return v.empty() ? 26 : std::stoi(v);
}

// ---- network ---------------------------------------------------------------

OJ NetworkInfo(const Device& dev) {
  const std::string mac = dev.params.Value("Network.eth0.MACAddress");
  const std::string host = dev.params.Value("Network.HostName");
  std::vector<std::string> dns;
  for (const char* k : {"Network.DNSServer1", "Network.DNSServer2"}) {
    if (!dev.params.Value(k).empty()) dns.push_back(dev.params.Value(k));
  }
  OJ ipv4_addr = OJ::array({OJ{{"address", dev.Address()},
                               {"prefixLength", 8},
                               {"broadcast", "127.255.255.255"},
                               {"origin", "dhcp"},
                               {"scope", "global"}}});
  if (!dev.variants.network_addresses.empty()) {
    ipv4_addr = OJ::array();
    for (const auto& a : dev.variants.network_addresses) {
      ipv4_addr.push_back(
          {{"address", a.address}, {"prefixLength", a.prefix_length}, {"origin", "static"}, {"scope", a.scope}});
    }
  }
  auto ipv4 = [&](const OJ& addresses) {
    return OJ{{"enabled", true},
              {"configurationMode", "dhcp"},
              {"addresses", addresses},
              {"maxSupportedStaticAddressConfigurations", 1},
              {"staticAddressConfigurations", OJ::array()},
              {"defaultRouter", dev.params.Value("Network.DefaultRouter")},
              {"staticDefaultRouter", ""},
              {"linkLocalMode", "off"},
              {"useStaticDHCPFallback", false},
              {"useDHCPStaticRoutes", false}};
  };
  OJ ipv6 = {{"enabled", true},
             {"configurationMode", "auto"},
             {"addresses", OJ::array({OJ{{"address", "fe80::" + mac.substr(mac.size() > 5 ? mac.size() - 5 : 0)},
                                         {"prefixLength", 64},
                                         {"origin", "linkLayer"},
                                         {"scope", "link"}}})},
             {"maxSupportedStaticAddressConfigurations", 1},
             {"staticAddressConfigurations", OJ::array()},
             {"defaultRouter", ""},
             {"staticDefaultRouter", ""}};
  bool bridged = dev.variants.network_bridge;
  OJ eth0 = {{"name", "eth0"},
             {"type", "wired"},
             {"macAddress", mac},
             {"partOfBridge", bridged ? "br0" : ""},
             {"link", true},
             {"staticState", "up"},
             {"state", "up"},
             {"IPv4", ipv4(bridged ? OJ::array() : ipv4_addr)},
             {"IPv6", ipv6},
             {"wired", {{"linkMode", "auto"}, {"isDownLink", false}, {"supportedLinkModes", {"auto", "100FD", "1000FD"}}}}};
  OJ devices = OJ::array({eth0});
  if (bridged) {
    devices.push_back({{"name", "br0"},
                       {"type", "bridge"},
                       {"macAddress", mac},
                       {"partOfBridge", ""},
                       {"link", true},
                       {"staticState", "up"},
                       {"state", "up"},
                       {"IPv4", ipv4(ipv4_addr)},
                       {"IPv6", ipv6}});
  }
  OJ system = {{"tcpEcnMode", "default"},
               {"hostname", {{"useDhcpHostname", true}, {"hostname", host}, {"staticHostname", host}}},
               {"resolver",
                {{"useDhcpResolverInfo", true},
                 {"nameServers", dns},
                 {"staticNameServers", OJ::array()},
                 {"maxSupportedStaticNameServers", 3},
                 {"searchDomains", OJ::array()},
                 {"staticSearchDomains", OJ::array()},
                 {"maxSupportedStaticSearchDomains", 6},
                 {"domainName", dev.params.Value("Network.DomainName")},
                 {"staticDomainName", ""}}},
               {"globalProxies", {{"httpProxy", ""}, {"httpsProxy", ""}, {"noProxy", ""}}}};
  return {{"system", system}, {"devices", devices}};
}

}  // namespace

Response BasicDeviceInfoCgi(CgiCall& c) {
  return JsonRpc(c, {
      {"getAllProperties",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data["propertyList"] = Properties(c.dev, true);
         return r;
       },
       Level::kViewer},
      {"getAllUnrestrictedProperties",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data["propertyList"] = Properties(c.dev, false);
         return r;
       }},
      {"getProperties",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         std::vector<std::string> names;
         if (!RpcParam(p, "propertyList", names, fail)) return fail;
         OJ all = Properties(c.dev, true);
         RpcResult r;
         r.data["propertyList"] = OJ::object();
         for (const auto& n : names) {
           if (!all.contains(n)) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: " + n);
           r.data["propertyList"][n] = all[n];
         }
         return r;
       },
       Level::kViewer},
      SupportedVersions("1.3"),
  });
}

Response BrandCgi(CgiCall& c) {
  const Model& m = c.dev.GetModel();
  OJ brand = {{"Brand", "VEXO"},
              {"ProdFullName", m.full_name},
              {"ProdShortName", m.short_name},
              {"ProdNbr", m.prod_nbr},
              {"ProdType", m.prod_type},
              {"WebURL", c.dev.params.Value("Brand.WebURL")}};
  return Response::Json(OJ{{"Brand", brand}}.dump());
}

Response NetworkSettingsCgi(CgiCall& c) {
  return JsonRpc(c, {
      {"getNetworkInfo",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data = NetworkInfo(c.dev);
         return r;
       }},
      SupportedVersions("1.24"),
  });
}

Response NtpCgi(CgiCall& c) {
  return JsonRpc(c, {
      {"getNTPInfo",
       [](CgiCall& c, const nlohmann::json&) {
         const Ntp& n = c.dev.ntp;
         RpcResult r;
         r.data["client"] = {{"enabled", n.enabled},
                             {"NTSEnabled", n.nts},
                             {"serversSource", n.source},
                             {"staticServers", n.servers},
                             {"staticNTSKEServers", n.nts_servers}};
         return r;
       }},
      {"setNTPClientConfiguration",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         Ntp n = c.dev.ntp;
         if (!RpcParam(p, "enabled", n.enabled, fail)) return fail;
         if (p.contains("NTSEnabled") && !RpcParam(p, "NTSEnabled", n.nts, fail)) return fail;
         if (p.contains("serversSource")) {
           if (!RpcParam(p, "serversSource", n.source, fail)) return fail;
           if (n.source != "DHCP" && n.source != "static") {
             return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: serversSource");
           }
         }
         if (p.contains("staticServers") && !RpcParam(p, "staticServers", n.servers, fail)) return fail;
         if (p.contains("staticNTSKEServers") && !RpcParam(p, "staticNTSKEServers", n.nts_servers, fail)) return fail;
         if (n.enabled && n.source == "static" && n.servers.empty() && n.nts_servers.empty()) {
           return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: staticServers");
         }
         c.dev.ntp = n;
         c.dev.params.Force("Time.SyncSource", n.enabled ? "NTP" : "None");
         c.dev.params.Force("Time.ObtainFromDHCP", n.source == "DHCP" ? "yes" : "no");
         c.dev.params.Force("Time.NTP.Server", n.servers.empty() ? "" : n.servers.front());
         return RpcResult{};
       }},
      SupportedVersions("1.3"),
  });
}

Response TimeCgi(CgiCall& c) {
  return JsonRpc(c, {
      {"getTimeZone",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data["timeZone"] = c.dev.params.Value("Time.TimeZone");
         r.data["posixTimeZone"] = c.dev.params.Value("Time.POSIXTimeZone");
         return r;
       }},
      {"getDateTimeInfo",
       [](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data["timeZone"] = c.dev.params.Value("Time.TimeZone");
         r.data["posixTimeZone"] = c.dev.params.Value("Time.POSIXTimeZone");
         r.data["dateTime"] = FormatRFC3339(c.now);
         return r;
       }},
      {"setTimeZone",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         std::string zone;
         if (!RpcParam(p, "timeZone", zone, fail)) return fail;
         std::string posix = SafeZoneName(zone) ? PosixZone(zone) : "";
         if (posix.empty()) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: timeZone");
         c.dev.params.Force("Time.TimeZone", zone);
         c.dev.params.Force("Time.POSIXTimeZone", posix);
         RpcResult r;
         r.data["timeZone"] = zone;
         return r;
       }},
      SupportedVersions("1.2"),
  });
}

Response DynamicOverlayCgi(CgiCall& c) {
  if (!c.dev.GetModel().has_image) return Response::NotFound();
  return JsonRpc(c, {
      {"addText",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         Overlay o;
         if (!RpcParam(p, "camera", o.camera, fail) || !RpcParam(p, "text", o.text, fail)) return fail;
         if (o.camera != 1) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: camera");
         if (auto f = ApplyOverlayParams(o, p)) return *f;
         if (c.dev.overlays.size() >= 8) return RpcResult::Fail(kRpcInternal, "Maximum number of text overlays reached");
         o.identity = c.dev.next_overlay_id++;
         c.dev.overlays.push_back(o);
         RpcResult r;
         r.data = {{"camera", o.camera}, {"identity", o.identity}};
         return r;
       }},
      {"setText",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         int identity = 0;
         if (!RpcParam(p, "identity", identity, fail)) return fail;
         auto it = std::find_if(c.dev.overlays.begin(), c.dev.overlays.end(),
                                [&](const Overlay& o) { return o.identity == identity; });
         if (it == c.dev.overlays.end()) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: identity");
         Overlay o = *it;
         if (auto f = ApplyOverlayParams(o, p)) return *f;
         *it = o;
         return RpcResult{};
       }},
      {"remove",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         int identity = 0;
         if (!RpcParam(p, "identity", identity, fail)) return fail;
         auto n = std::erase_if(c.dev.overlays, [&](const Overlay& o) { return o.identity == identity; });
         if (n == 0) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: identity");
         return RpcResult{};
       }},
      {"list",
       [](CgiCall& c, const nlohmann::json& p) {
         int camera = p.contains("camera") && p["camera"].is_number_integer() ? p["camera"].get<int>() : 0;
         RpcResult r;
         r.data["textOverlays"] = OJ::array();
         for (const auto& o : c.dev.overlays) {
           if (camera == 0 || o.camera == camera) r.data["textOverlays"].push_back(OverlayJSON(o));
         }
         r.data["imageOverlays"] = OJ::array();
         return r;
       }},
      SupportedVersions("1.0"),
  });
}

Response StreamProfileCgi(CgiCall& c) {
  if (!c.dev.GetModel().has_image) return Response::NotFound();
  return JsonRpc(c, {
      {"list",
       [](CgiCall& c, const nlohmann::json& p) {
         std::vector<std::string> names;
         if (p.contains("streamProfileName")) {
           RpcResult fail;
           if (!RpcParam(p, "streamProfileName", names, fail)) return fail;
         }
         RpcResult r;
         r.data["maxProfiles"] = MaxProfiles(c.dev);
         r.data["streamProfile"] = OJ::array();
         for (const auto& prof : Profiles(c.dev)) {
           if (!names.empty() && std::find(names.begin(), names.end(), prof.name) == names.end()) continue;
           r.data["streamProfile"].push_back(
               {{"name", prof.name}, {"description", prof.description}, {"parameters", prof.parameters}});
         }
         return r;
       }},
      {"create",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         auto list = ProfileList(p, fail);
         if (!list) return fail;
         auto existing = Profiles(c.dev);
         for (const auto& prof : *list) {
           for (const auto& e : existing) {
             if (e.name == prof.name) return RpcResult::Fail(kRpcInvalidParam, "Stream profile already exists: " + prof.name);
           }
         }
         if (existing.size() + list->size() > static_cast<size_t>(MaxProfiles(c.dev))) {
           return RpcResult::Fail(kRpcInternal, "Maximum number of stream profiles reached");
         }
         for (auto prof : *list) {
           int n = 0;
           while (c.dev.params.Find("StreamProfile.S" + std::to_string(n) + ".Name") != nullptr) ++n;
           prof.group = n;
           StoreProfile(c.dev, prof);
         }
         return RpcResult{};
       },
       Level::kAdmin},
      {"update",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         auto list = ProfileList(p, fail);
         if (!list) return fail;
         auto existing = Profiles(c.dev);
         std::vector<Profile> changes;
         for (auto prof : *list) {
           auto it = std::find_if(existing.begin(), existing.end(), [&](const Profile& e) { return e.name == prof.name; });
           if (it == existing.end()) return RpcResult::Fail(kRpcInvalidParam, "Stream profile does not exist: " + prof.name);
           prof.group = it->group;
           changes.push_back(prof);
         }
         for (const auto& prof : changes) StoreProfile(c.dev, prof);
         return RpcResult{};
       },
       Level::kAdmin},
      {"remove",
       [](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         std::vector<std::string> names;
         if (!RpcParam(p, "streamProfileName", names, fail)) return fail;
         auto existing = Profiles(c.dev);
         for (const auto& n : names) {
           auto it = std::find_if(existing.begin(), existing.end(), [&](const Profile& e) { return e.name == n; });
           if (it == existing.end()) return RpcResult::Fail(kRpcInvalidParam, "Stream profile does not exist: " + n);
           c.dev.params.RemoveGroup("StreamProfile.S" + std::to_string(it->group));
         }
         return RpcResult{};
       },
       Level::kAdmin},
      SupportedVersions("1.0"),
  });
}

Response FeatureFlagCgi(CgiCall& c) {
  auto flag_json = [](const Flag& f) {
    return OJ{{"name", f.name}, {"value", f.value}, {"description", f.description}, {"defaultValue", f.default_value}};
  };
  return JsonRpc(c, {
      {"listAll",
       [&](CgiCall& c, const nlohmann::json&) {
         RpcResult r;
         r.data["flags"] = OJ::array();
         for (const auto& f : c.dev.flags) r.data["flags"].push_back(flag_json(f));
         return r;
       }},
      {"get",
       [&](CgiCall& c, const nlohmann::json& p) {
         RpcResult fail;
         std::vector<std::string> names;
         if (!RpcParam(p, "names", names, fail)) return fail;
         RpcResult r;
         r.data["flags"] = OJ::array();
         for (const auto& n : names) {
           auto it = std::find_if(c.dev.flags.begin(), c.dev.flags.end(), [&](const Flag& f) { return f.name == n; });
           if (it == c.dev.flags.end()) return RpcResult::Fail(kRpcInvalidParam, "Unknown flag: " + n);
           r.data["flags"].push_back(flag_json(*it));
         }
         return r;
       }},
      {"set",
       [](CgiCall& c, const nlohmann::json& p) {
         if (!p.contains("flagValues") || !p["flagValues"].is_object()) {
           return RpcResult::Fail(kRpcMissingParam, "Required parameter missing: flagValues");
         }
         std::vector<std::pair<Flag*, bool>> changes;
         for (const auto& [name, v] : p["flagValues"].items()) {
           auto it = std::find_if(c.dev.flags.begin(), c.dev.flags.end(), [&](const Flag& f) { return f.name == name; });
           if (it == c.dev.flags.end()) return RpcResult::Fail(kRpcInvalidParam, "Unknown flag: " + name);
           if (!v.is_boolean()) return RpcResult::Fail(kRpcInvalidParam, "Invalid parameter value specified: " + name);
           changes.emplace_back(&*it, v.get<bool>());
         }
         for (auto& [f, v] : changes) f->value = v;
         return RpcResult{};
       }},
      SupportedVersions("1.0"),
  });
}

}  // namespace nw::devicesim
