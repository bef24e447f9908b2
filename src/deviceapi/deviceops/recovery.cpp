// Reading a device configuration file and applying it.

#include "deviceapi/deviceops/recovery.hpp"

#include "deviceapi/deviceops/json_decode.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceops::recovery {

namespace {

using jsondecode::Keys;
using nlohmann::json;

jsondecode::Object Fields(const json& j) { return jsondecode::Object(j, Keys::AnyCase); }

Result<void> TypeError(const json& v, std::string_view want) {
  return Err("json: cannot unmarshal %s into a value of type %s", v.type_name(), want);
}

// The JSON token of a value as the file would write it, for the value
// types that read their own token. Lists and objects are never one of
// those; they stand as a bracket pair (and are not written out, however
// deep they nest).
std::string Token(const json& v) {
  if (v.is_array()) return "[]";
  if (v.is_object()) return "{}";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<void> ReadText(const json& v, std::string& out) {
  if (!v.is_string()) return TypeError(v, "string");
  out = v.get<std::string>();
  return {};
}

Result<void> ReadBool(const json& v, bool& out) {
  if (!v.is_boolean()) return TypeError(v, "bool");
  out = v.get<bool>();
  return {};
}

Result<void> ReadObject(const json& v, std::string_view want) {
  if (!v.is_object()) return TypeError(v, want);
  return {};
}

Result<void> ReadNTPMode(const json& v, ops::NTPMode& m) {
  if (auto ok = ReadObject(v, "NTPMode"); !ok) return ok;
  return Fields(v).Bool("Disable", m.Disable).Bool("DHCP", m.DHCP).Strings("Servers", m.Servers).Done();
}

Result<void> ReadTextOverlay(const json& v, ops::TextOverlay& o) {
  if (auto ok = ReadObject(v, "TextOverlay"); !ok) return ok;
  int color = static_cast<int>(o.TextColor), bg = static_cast<int>(o.TextBackgroundColor),
      outline = static_cast<int>(o.TextOutlineColor), position = static_cast<int>(o.Position);
  auto ok = Fields(v)
                .Str("Text", o.Text)
                .Int("TextColor", color)
                .Int("TextBackgroundColor", bg)
                .Int("TextOutlineColor", outline)
                .Int("Position", position)
                .Int("FontSize", o.FontSize)
                .Done();
  if (!ok) return ok;
  o.TextColor = static_cast<ops::TextOverlayColor>(color);
  o.TextBackgroundColor = static_cast<ops::TextOverlayColor>(bg);
  o.TextOutlineColor = static_cast<ops::TextOverlayColor>(outline);
  o.Position = static_cast<ops::TextOverlayPosition>(position);
  return {};
}

template <class T>
auto Unmarshal() {
  return [](const json& v, T& out) { return ops::UnmarshalJSON(Token(v), out); };
}

Result<void> ReadSettings(const json& v, ops::Settings& s) {
  return Fields(v)
      .Raw("Resolution", s.Resolution, Unmarshal<ops::Resolution>())
      .Int("FPS", s.FPS)
      .Int("Compression", s.Compression)
      .Opt("Mirror", s.Mirror, ReadBool)
      .Raw("Videocodec", s.Videocodec, Unmarshal<ops::Videocodec>())
      .Done();
}

Result<void> ReadStreamProfile(const json& v, ops::StreamProfile& p) {
  return Fields(v)
      .Str("Name", p.Name)
      .Str("Description", p.Description)
      .Obj("Settings", p.Settings, ReadSettings)
      .Done();
}

Result<void> ReadUser(const json& v, ops::User& u) {
  return Fields(v)
      .Str("Username", u.Username)
      .Str("Password", u.Password)
      .Raw("Role", u.Role, Unmarshal<ops::Role>())
      .Str("Comment", u.Comment)
      .Done();
}

template <class T, class F>
auto ListOf(std::string_view name, F item) {
  return [name, item](const json& v, std::vector<T>& out) {
    return jsondecode::Object::ReadList(v, name, out, item);
  };
}

// One item's outcome; a failure is also kept for the joined error.
void Record(const Result<void>& r, std::string& outcome, std::vector<Error>& failures) {
  if (r) {
    outcome = "OK";
    return;
  }
  outcome = "Error: " + r.error().Message();
  failures.push_back(r.error());
}

}  // namespace

Result<DeviceConfig> ParseDeviceConfig(std::string_view data) {
  if (data.size() > kMaxFileData) return Err("file data is larger than %d bytes", kMaxFileData);
  auto j = jsondecode::Parse(data);
  if (!j) return Unexpected(j.error());
  DeviceConfig c;
  if (j->is_null()) return c;
  if (!j->is_object()) return Err("json: cannot unmarshal %s into a device configuration", j->type_name());
  auto ok = Fields(*j)
                .Opt("FPS", c.FPS, ReadText)
                .Opt("NTPMode", c.NTPMode, ReadNTPMode)
                .Opt("TextOverlay", c.TextOverlay, ReadTextOverlay)
                .Opt("Timezone", c.Timezone, ReadText)
                .Opt("StreamProfiles", c.StreamProfiles, ListOf<ops::StreamProfile>("StreamProfiles", ReadStreamProfile))
                .Opt("Users", c.Users, ListOf<ops::User>("Users", ReadUser))
                .Opt("ZStrength", c.ZStrength, Unmarshal<ops::ZStrength>())
                .Opt("Resolution", c.Resolution, Unmarshal<ops::Resolution>())
                .Done();
  if (!ok) return Unexpected(ok.error());
  return c;
}

std::pair<RestoreResult, Result<void>> RestoreFromFileData(const Context& ctx, const ops::Client& client,
                                                           std::string_view fileData) {
  auto config = ParseDeviceConfig(fileData);
  if (!config) return {RestoreResult{}, Err("failed to read fileData: %w", config.error())};
  const DeviceConfig& c = *config;
  RestoreResult out;
  std::vector<Error> failures;

  if (c.NTPMode) Record(client.SetNTP(ctx, c.NTPMode->Disable, c.NTPMode->DHCP, c.NTPMode->Servers), out.NTPMode, failures);
  if (c.StreamProfiles) {
    auto [profiles, listed] = client.SetStreamProfiles(ctx, *c.StreamProfiles);
    if (!listed) {
      out.StreamProfiles.push_back("Error: " + listed.error().Message());
      failures.push_back(listed.error());
    } else {
      for (const auto& [name, err] : profiles) {
        if (err) {
          out.StreamProfiles.push_back(err->Message());
          failures.push_back(*err);
        } else {
          out.StreamProfiles.push_back(Sprintf("Name: %s. %s", name, "OK"));
        }
      }
    }
  }
  if (c.TextOverlay) Record(client.SetTextOverlay(ctx, *c.TextOverlay), out.TextOverlay, failures);
  if (c.Timezone) Record(client.SetTimeZone(ctx, *c.Timezone), out.Timezone, failures);
  if (c.FPS) Record(client.SetFPS(ctx, *c.FPS), out.FPS, failures);
  if (c.Resolution) Record(client.SetClosestResolution(ctx, *c.Resolution), out.Resolution, failures);
  if (c.Users) {
    for (const auto& u : *c.Users) {
      auto r = client.SetUser(ctx, u.Username, u.Password, u.Role, u.Comment);
      if (r) {
        out.Users.push_back(Sprintf("Username: %s. %s", u.Username, "OK"));
      } else {
        out.Users.push_back(Sprintf("Username: %s. %s: %s", u.Username, "Error", r.error().Message()));
        failures.push_back(r.error());
      }
    }
  }
  if (c.ZStrength) Record(client.SetZStrength(ctx, *c.ZStrength), out.ZStrength, failures);

  if (failures.empty()) return {std::move(out), {}};
  return {std::move(out), Unexpected(Error::Join(std::move(failures)))};
}

}  // namespace nw::deviceops::recovery
