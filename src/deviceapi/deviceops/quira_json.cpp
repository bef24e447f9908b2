// The JSON-RPC calls and the brand request.

#include <optional>

#include "deviceapi/deviceops/json_decode.hpp"
#include "deviceapi/deviceops/quira.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::quira {

namespace {

using jsondecode::Object;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kBasicDeviceInfo = "/vexo-cgi/basicdeviceinfo.cgi";
constexpr const char* kDynamicOverlay = "/vexo-cgi/dynamicoverlay/dynamicoverlay.cgi";
constexpr const char* kNetworkSettings = "/vexo-cgi/network_settings.cgi";
constexpr const char* kNTP = "/vexo-cgi/ntp.cgi";
constexpr const char* kStreamProfile = "/vexo-cgi/streamprofile.cgi";
constexpr const char* kTime = "/vexo-cgi/time.cgi";
constexpr const char* kBrand = "/vexo-cgi/prod_brand_info/getbrand.cgi";

// One JSON-RPC call: the "data" of the answer (JSON null when it is null).
Result<json> Call(const Context& ctx, const Client& c, const char* path, std::string_view method,
                  std::optional<ordered_json> params = std::nullopt) {
  ordered_json request = {{"apiVersion", "1.0"}, {"context", "deviceops"}, {"method", method}};
  if (params) request["params"] = std::move(*params);
  auto resp = c.Post(ctx, path, "application/json", JSONText(request));
  if (!resp) return Unexpected(resp.error());
  auto answer = jsondecode::Parse(resp->Body);
  if (!answer) return Unexpected(answer.error());
  if (!answer->is_object()) return Err("json: cannot unmarshal %s into a JSON-RPC answer", answer->type_name());
  std::string apiVersion, answered;
  if (auto ok = Object(*answer).Str("apiVersion", apiVersion).Str("method", answered).Done(); !ok)
    return Unexpected(ok.error());
  if (const json* e = nw::quira::jsonread::Member(*answer, "error")) {
    if (!e->is_object()) return Err("json: cannot unmarshal %s into field \"error\"", e->type_name());
    int64_t code = 0;
    std::string message;
    if (auto ok = Object(*e).Int("code", code).Str("message", message).Done(); !ok) return Unexpected(ok.error());
    return Err("response code: %v, message: %q", code, message);
  }
  auto data = answer->find("data");
  if (data == answer->end()) return Err("empty response data");
  return *data;
}

Result<void> Properties(const json& j, PropertyList& p) {
  return Object(j)
      .Str("Architecture", p.Architecture)
      .Str("Brand", p.Brand)
      .Str("BuildDate", p.BuildDate)
      .Str("HardwareID", p.HardwareID)
      .Str("ProdFullName", p.ProdFullName)
      .Str("ProdNbr", p.ProdNbr)
      .Str("ProdShortName", p.ProdShortName)
      .Str("ProdType", p.ProdType)
      .Str("ProdVariant", p.ProdVariant)
      .Str("SerialNumber", p.SerialNumber)
      .Str("Soc", p.Soc)
      .Str("SocSerialNumber", p.SocSerialNumber)
      .Str("Version", p.Version)
      .Str("WebURL", p.WebURL)
      .Done();
}

// Reads the data of an answer that must be an object (null reads as empty).
Result<void> DataObject(const json& data) {
  if (!data.is_null() && !data.is_object()) return Err("json: cannot unmarshal %s into an object", data.type_name());
  return {};
}

Result<PropertyList> PropertyCall(const Context& ctx, const Client& c, std::string_view method) {
  auto data = Call(ctx, c, kBasicDeviceInfo, method);
  if (!data) return Unexpected(data.error());
  if (auto ok = DataObject(*data); !ok) return Unexpected(ok.error());
  PropertyList p;
  if (auto ok = Object(*data).Obj("propertyList", p, Properties).Done(); !ok) return Unexpected(ok.error());
  return p;
}

void AddOverlayOptions(ordered_json& params, const TextOverlayOptions& o) {
  if (!o.TextColor.empty()) params["textColor"] = o.TextColor;
  if (!o.TextBGColor.empty()) params["textBGColor"] = o.TextBGColor;
  if (!o.TextOLColor.empty()) params["textOLColor"] = o.TextOLColor;
  if (!o.Position.empty()) params["position"] = o.Position;
  if (o.FontSize != 0) params["fontSize"] = o.FontSize;
}

ordered_json ProfilesParam(const std::vector<StreamProfile>& profiles) {
  ordered_json list = ordered_json::array();
  for (const auto& p : profiles)
    list.push_back({{"name", p.Name}, {"description", p.Description}, {"parameters", p.Parameters}});
  return {{"streamProfile", std::move(list)}};
}

Result<void> Discard(Result<json> r) {
  if (!r) return Unexpected(r.error());
  return {};
}

}  // namespace

Result<PropertyList> GetAllUnrestrictedProperties(const Context& ctx, const Client& c) {
  return PropertyCall(ctx, c, "getAllUnrestrictedProperties");
}

Result<PropertyList> GetAllProperties(const Context& ctx, const Client& c) {
  return PropertyCall(ctx, c, "getAllProperties");
}

Result<void> DynamicoverlayAddText(const Context& ctx, const Client& c, int camera, std::string_view text,
                                   const TextOverlayOptions& options) {
  ordered_json params = {{"camera", camera}, {"text", text}};
  AddOverlayOptions(params, options);
  return Discard(Call(ctx, c, kDynamicOverlay, "addText", std::move(params)));
}

Result<void> DynamicoverlaySetText(const Context& ctx, const Client& c, int identity, std::string_view text,
                                   const TextOverlayOptions& options) {
  ordered_json params = {{"identity", identity}, {"text", text}};
  AddOverlayOptions(params, options);
  return Discard(Call(ctx, c, kDynamicOverlay, "setText", std::move(params)));
}

Result<std::vector<TextOverlayID>> DynamicoverlayListIDs(const Context& ctx, const Client& c) {
  auto data = Call(ctx, c, kDynamicOverlay, "list", ordered_json::object());
  if (!data) return Err("failed to request dynamic overlay list: %w", data.error());
  std::vector<TextOverlayID> ids;
  auto ok = DataObject(*data);
  if (ok) {
    ok = Object(*data)
             .List("textOverlays", ids,
                   [](const json& j, TextOverlayID& id) {
                     return Object(j).Int("camera", id.Camera).Int("identity", id.Identity).Done();
                   })
             .Done();
  }
  if (!ok) return Err("failed to parse dynamic overlay list ids: %w", ok.error());
  return ids;
}

Result<NetworkInfo> ListNetworkInfo(const Context& ctx, const Client& c) {
  auto data = Call(ctx, c, kNetworkSettings, "getNetworkInfo");
  if (!data) return Unexpected(data.error());
  if (auto ok = DataObject(*data); !ok) return Unexpected(ok.error());
  NetworkInfo info;
  if (auto ok = DecodeNetworkInfo(*data, info); !ok) return Unexpected(ok.error());
  return info;
}

Result<void> SetNTPClientConfig(const Context& ctx, const Client& c, const NTPClientConfig& config) {
  ordered_json params = {{"enabled", config.Enabled}, {"NTSEnabled", config.NTSEnabled}};
  if (!config.ServersSource.empty()) params["serversSource"] = config.ServersSource;
  if (!config.StaticNTSKEServers.empty()) params["staticNTSKEServers"] = config.StaticNTSKEServers;
  if (!config.StaticServers.empty()) params["staticServers"] = config.StaticServers;
  return Discard(Call(ctx, c, kNTP, "setNTPClientConfiguration", std::move(params)));
}

Result<StreamProfiles> GetStreamProfiles(const Context& ctx, const Client& c) {
  auto data = Call(ctx, c, kStreamProfile, "list", ordered_json{{"streamProfileName", ordered_json::array()}});
  if (!data) return Unexpected(data.error());
  if (auto ok = DataObject(*data); !ok) return Unexpected(ok.error());
  StreamProfiles out;
  auto ok = Object(*data)
                .List("streamProfile", out.StreamProfile,
                      [](const json& j, StreamProfile& p) {
                        return Object(j)
                            .Str("name", p.Name)
                            .Str("description", p.Description)
                            .Str("parameters", p.Parameters)
                            .Done();
                      })
                .Int("maxProfiles", out.MaxProfiles)
                .Done();
  if (!ok) return Unexpected(ok.error());
  return out;
}

Result<void> CreateStreamProfiles(const Context& ctx, const Client& c, const std::vector<StreamProfile>& profiles) {
  return Discard(Call(ctx, c, kStreamProfile, "create", ProfilesParam(profiles)));
}

Result<void> UpdateStreamProfiles(const Context& ctx, const Client& c, const std::vector<StreamProfile>& profiles) {
  return Discard(Call(ctx, c, kStreamProfile, "update", ProfilesParam(profiles)));
}

Result<void> SetTimeZone(const Context& ctx, const Client& c, std::string_view zone) {
  auto data = Call(ctx, c, kTime, "setTimeZone", ordered_json{{"timeZone", zone}});
  if (!data) return Unexpected(data.error());
  return DataObject(*data);
}

Result<BrandInfo> GetBrandInfo(const Context& ctx, const Client& c) {
  auto resp = c.Fetch(ctx, kBrand, "GET");
  if (!resp) return Unexpected(resp.error());
  auto answer = jsondecode::Parse(resp->Body);
  if (!answer) return Unexpected(answer.error());
  if (auto ok = DataObject(*answer); !ok) return Unexpected(ok.error());
  BrandInfo b;
  auto ok = Object(*answer)
                .Obj("Brand", b,
                     [](const json& j, BrandInfo& o) {
                       return Object(j)
                           .Str("Brand", o.Brand)
                           .Str("ProdFullName", o.ProdFullName)
                           .Str("ProdShortName", o.ProdShortName)
                           .Str("ProdNbr", o.ProdNbr)
                           .Str("ProdType", o.ProdType)
                           .Done();
                     })
                .Done();
  if (!ok) return Unexpected(ok.error());
  return b;
}

}  // namespace nw::deviceops::quira
