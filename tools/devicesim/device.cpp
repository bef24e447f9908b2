#include "devicesim/device.hpp"

#include <algorithm>
#include <cstdio>

#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::devicesim {

namespace {

std::string MacFromSerial(const std::string& serial) {
  std::string mac;
  for (size_t i = 0; i + 1 < serial.size() && i < 12; i += 2) {
    if (!mac.empty()) mac += ":";
    mac += ToLower(serial.substr(i, 2));
  }
  return mac;
}

std::vector<std::string> GroupList(const nlohmann::json& j) {
  if (j.is_string()) return Split(j.get<std::string>(), ":");
  return j.get<std::vector<std::string>>();
}

}  // namespace

std::string AuthPolicyOf(const std::vector<AuthScheme>& offered) {
  bool digest = std::find(offered.begin(), offered.end(), AuthScheme::kDigest) != offered.end();
  bool basic = std::find(offered.begin(), offered.end(), AuthScheme::kBasic) != offered.end();
  if (digest && basic) return "basic_digest";
  return basic ? "basic" : "digest";
}

std::vector<AuthScheme> Device::OfferedAuth() const {
  const Param* p = params.Find("Network.HTTP.AuthenticationPolicy");
  if (p == nullptr || p->value == AuthPolicyOf(variants.auth)) return variants.auth;
  if (p->value == "basic") return {AuthScheme::kBasic};
  if (p->value == "basic_digest") return {AuthScheme::kDigest, AuthScheme::kBasic};
  return {AuthScheme::kDigest};
}

bool ParseResolution(std::string_view text, int& w, int& h) {
  unsigned uw = 0, uh = 0;
  char tail = 0;
  std::string t(text);
  if (std::sscanf(t.c_str(), "%ux%u%c", &uw, &uh, &tail) != 2 || uw == 0 || uh == 0 || uw > 8192 || uh > 8192) {
    return false;
  }
  w = static_cast<int>(uw);
  h = static_cast<int>(uh);
  return true;
}

Device::Device(DeviceSpec spec) : spec_(std::move(spec)), realm_("VEXO_" + spec_.serial) {
  firmware.active = spec_.firmware;
  DefaultParams();
  DefaultContent();
}

Result<void> Device::SetVariants(nlohmann::json merged) {
  auto v = VariantsFromJSON(merged);
  if (!v) return Unexpected(v.error());
  // The authentication variant is the device's configured policy: setting
  // it sets the parameter, as a user of the device's web page would.
  if (v->auth != variants.auth) params.Force("Network.HTTP.AuthenticationPolicy", AuthPolicyOf(v->auth));
  variants = std::move(*v);
  variants_json = std::move(merged);
  while (recorded_.size() > static_cast<size_t>(variants.record_limit)) recorded_.pop_front();
  return {};
}

void Device::DefaultParams() {
  const Model& m = spec_.model;
  const std::string host = "vexo-" + ToLower(spec_.serial);
  const std::string friendly = "VEXO " + m.prod_nbr + " - " + spec_.serial;
  auto ro = ParamDef::ReadOnly();
  params = ParamStore();
  // Audio: one channel on cameras, eight and a duplex mode on speakers,
  // none on the other devices.
  if (m.audio_channels > 0) {
    for (int i = 0; i < m.audio_channels; ++i) params.Put(Sprintf("Audio.A%d.Enabled", i), "yes", ParamDef::YesNo());
    if (m.audio_duplex) params.Put("Audio.DuplexMode", "full", ParamDef::Enum({"full", "half", "get"}));
    params.Put("AudioSource.A0.AudioSupport", "yes", ParamDef::YesNo());
  }
  params.Put("Brand.Brand", "VEXO", ro);
  params.Put("Brand.ProdFullName", m.full_name, ro);
  params.Put("Brand.ProdNbr", m.prod_nbr, ro);
  params.Put("Brand.ProdShortName", m.short_name, ro);
  params.Put("Brand.ProdType", m.prod_type, ro);
  params.Put("Brand.ProdVariant", m.prod_variant, ro);
  params.Put("Brand.WebURL", "http://www.vexo.example/", ro);
  params.Put("HTTPS.Enabled", "yes", ParamDef::YesNo());
  params.Put("HTTPS.Port", std::to_string(spec_.https_port), ParamDef::Int(1, 65535));
  if (m.has_image) {
    params.Put("Image.I0.Enabled", "yes", ParamDef::YesNo());
    params.Put("Image.I0.Appearance.Resolution", m.resolutions.front(), ParamDef::Enum(m.resolutions));
    params.Put("Image.I0.Appearance.Compression", "30", ParamDef::Int(0, 100));
    params.Put("Image.I0.Appearance.Rotation", "0", ParamDef::Enum({"0", "180"}));
    params.Put("Image.I0.Appearance.Mirror", "no", ParamDef::YesNo());
    params.Put("Image.I0.Stream.FPS", "0", ParamDef::Int(0, m.max_fps));
    params.Put("Image.I0.MPEG.ZStrength", "10", ParamDef::Int(0, 100));
    params.Put("Image.I0.Text.TextEnabled", "no", ParamDef::YesNo());
    params.Put("Image.I0.Text.String", "", ParamDef::String(128));
    params.Put("Image.I0.Text.Color", "white", ParamDef::Enum({"black", "white"}));
    params.Put("Image.I0.Text.BGColor", "black", ParamDef::Enum({"black", "white", "transparent", "semitransparent"}));
    params.Put("Image.I0.Text.Position", "top", ParamDef::Enum({"top", "bottom"}));
  }
  params.Put("Network.BootProto", "dhcp", ParamDef::Enum({"dhcp", "none"}));
  params.Put("Network.HostName", host, ParamDef::String(63));
  params.Put("Network.DomainName", "", ParamDef::String(253));
  params.Put("Network.DNSServer1", "192.168.0.1", ParamDef::String(64));
  params.Put("Network.DNSServer2", "", ParamDef::String(64));
  params.Put("Network.DefaultRouter", "192.168.0.1", ParamDef::String(64));
  params.Put("Network.Interface.I0.SystemDevice", "eth0", ro);
  params.Put("Network.eth0.IPAddress", spec_.address, ro);
  params.Put("Network.eth0.SubnetMask", "255.0.0.0", ro);
  params.Put("Network.eth0.MACAddress", MacFromSerial(spec_.serial), ro);
  params.Put("Network.Bonjour.Enabled", "yes", ParamDef::YesNo());
  params.Put("Network.Bonjour.FriendlyName", friendly, ParamDef::String(63));
  params.Put("Network.FTP.Enabled", "no", ParamDef::YesNo());
  params.Put("Network.HTTP.AuthenticationPolicy", AuthPolicyOf(variants.auth),
             ParamDef::Enum({"basic", "digest", "basic_digest"}));
  params.Put("Network.SSH.Enabled", "no", ParamDef::YesNo());
  params.Put("Network.UPnP.Enabled", "yes", ParamDef::YesNo());
  params.Put("Network.UPnP.FriendlyName", friendly, ParamDef::String(63));
  params.Put("Network.UPnP.NATTraversal.Enabled", "no", ParamDef::YesNo());
  params.Put("Network.ZeroConf.Enabled", "yes", ParamDef::YesNo());
  params.Put("Network.RTSP.AuthenticateRTSPOverHTTP", "yes", ParamDef::YesNo());
  params.Put("Properties.API.HTTP.Version", "3", ro);
  params.Put("Properties.Firmware.Version", firmware.active, ro);
  params.Put("Properties.Firmware.BuildDate", "Nov 07 2024 11:24", ro);
  params.Put("Properties.System.Architecture", m.architecture, ro);
  params.Put("Properties.System.HardwareID", m.hardware_id, ro);
  params.Put("Properties.System.SerialNumber", spec_.serial, ro);
  params.Put("Properties.System.Soc", m.soc, ro);
  if (m.has_image) {
    params.Put("Properties.Image.Format", "jpeg,mjpeg,h264,h265", ro);
    params.Put("Properties.Image.Resolution", Join(m.resolutions, ","), ro);
    params.Put("Properties.Image.Rotation", "0,180", ro);
    params.Put("Properties.DynamicOverlay.DynamicOverlay", m.dynamic_overlay ? "yes" : "no", ro);
  }
  params.Put("Properties.EmbeddedDevelopment.EmbeddedDevelopment", "yes", ro);
  params.Put("Properties.EmbeddedDevelopment.Version", "3.6", ro);
  params.Put("RemoteService.Enabled", "no", ParamDef::Enum({"no", "sarplet", "yes"}));
  if (m.has_image) {
    params.Put("StreamProfile.MaxGroups", "26", ro);
    const std::string& top = m.resolutions.front();
    const std::string& low = m.resolutions.size() > 4 ? m.resolutions[4] : m.resolutions.back();
    struct P {
      const char* name;
      const char* description;
      std::string parameters;
    };
    const P profiles[] = {
        {"Quality", "Best image quality and highest bandwidth.", "videocodec=h264&resolution=" + top + "&compression=20&fps=30"},
        {"Balanced", "Medium image quality and bandwidth.", "videocodec=h264&resolution=" + top + "&compression=30&fps=25"},
        {"Bandwidth", "Low bandwidth with good image quality.", "videocodec=h265&resolution=" + top + "&compression=50&fps=15"},
        {"Mobile", "Mobile device settings.", "videocodec=h264&resolution=" + low + "&compression=60&fps=10"},
    };
    int n = 0;
    for (const auto& p : profiles) {
      std::string g = "StreamProfile.S" + std::to_string(n++);
      params.Put(g + ".Name", p.name, ParamDef::String(25));
      params.Put(g + ".Description", p.description, ParamDef::String(64));
      params.Put(g + ".Parameters", p.parameters, ParamDef::String(1024));
    }
  }
  params.Put("System.AccessLog", "Off", ParamDef::Enum({"On", "Off"}));
  params.Put("System.BoaProtViewer", "password", ParamDef::Enum({"anonymous", "password"}));
  params.Put("Time.SyncSource", "NTP", ParamDef::Enum({"NTP", "None"}));
  params.Put("Time.ObtainFromDHCP", "yes", ParamDef::YesNo());
  params.Put("Time.NTP.Server", "", ParamDef::String(128));
  params.Put("Time.DST.Enabled", "yes", ParamDef::YesNo());
  params.Put("Time.POSIXTimeZone", "UTC0", ParamDef::String(128));
  params.Put("Time.TimeZone", "Etc/UTC", ParamDef::String(64));
}

void Device::DefaultContent() {
  const Model& m = spec_.model;
  apps.clear();
  if (m.has_image) {
    App a;
    a.name = "MotionGuard";
    a.nice_name = "Vexo Motion Guard";
    a.vendor = "Vexo";
    a.version = "4.5.2";
    a.application_id = 143440;
    a.status = "Running";
    a.generation = 3;
    a.maintainer = "Vexo";
    apps.push_back(a);
  }
  disks.clear();
  if (m.has_sd_card) {
    disks.push_back(Disk{"SD_DISK", "SD card", 31154688, 30154688, "OK", "ext4", "S0"});
    disks.push_back(Disk{"NetworkShare", "", 0, 0, "disconnected", "", "S1"});
  }
  overlays.clear();
  next_overlay_id = 1;
  flags = {
      {"ntp_nts_support", true, true, "Network Time Security for the NTP client"},
      {"webrtc_streaming", false, false, "WebRTC streaming"},
      {"mqtt_event_compression", false, false, "Compressed MQTT event payloads"},
      {"modern_web_ui", true, true, "The new web interface"},
  };
  ntp = Ntp{};
}

void Device::FactoryDefault() {
  accounts.clear();
  setup = true;
  DefaultParams();
  DefaultContent();
  webrtc_user.clear();
  webrtc_password.clear();
  webrtc_config = nullptr;
}

void Device::SetRootPassword(const std::string& password) {
  for (auto& a : accounts) {
    if (a.user == "root") {
      a.password = password;
      setup = false;
      return;
    }
  }
  Account root;
  root.user = "root";
  root.password = password;
  root.primary_group = "root";
  root.groups = variants.profile == "older" ? std::vector<std::string>{"vexoadmin", "vexooper", "vexoview"}
                                             : std::vector<std::string>{"admin", "operator", "viewer", "ptz"};
  accounts.insert(accounts.begin(), std::move(root));
  setup = false;
}

const Account* Device::FindAccount(std::string_view user) const {
  for (const auto& a : accounts) {
    if (a.user == user) return &a;
  }
  return nullptr;
}

std::optional<std::string> Device::PasswordOf(std::string_view user) const {
  const Account* a = FindAccount(user);
  if (a == nullptr) return std::nullopt;
  return a->password;
}

void Device::SetFirmwareVersion(const std::string& version) {
  firmware.active = version;
  params.Force("Properties.Firmware.Version", version);
}

Result<void> Device::ApplyState(const nlohmann::json& state) {
  if (state.is_null()) return {};
  if (!state.is_object()) return Err("a device state is an object");
  try {
    for (const auto& [key, val] : state.items()) {
      if (key == "setup") {
        if (val.get<bool>()) {
          accounts.clear();
          setup = true;
        }
      } else if (key == "rootPassword") {
        if (val.is_null()) continue;
        std::string p = val.get<std::string>();
        if (p.empty()) return Err("rootPassword cannot be empty");
        SetRootPassword(p);
      } else if (key == "accounts") {
        for (const auto& a : val) {
          Account acc;
          acc.user = a.at("user").get<std::string>();
          acc.password = a.at("password").get<std::string>();
          acc.primary_group = a.value("primaryGroup", "users");
          acc.groups = a.contains("groups") ? GroupList(a["groups"]) : std::vector<std::string>{"viewer"};
          acc.comment = a.value("comment", "");
          if (acc.user.empty() || acc.password.empty()) return Err("an account needs a user and a password");
          if (acc.user == "root") {
            SetRootPassword(acc.password);
            continue;
          }
          std::erase_if(accounts, [&](const Account& x) { return x.user == acc.user; });
          accounts.push_back(std::move(acc));
        }
      } else if (key == "params") {
        for (const auto& [name, v] : val.items()) {
          std::string n(StripRoot(name));
          if (params.Find(n) != nullptr) {
            params.Force(n, v.get<std::string>());
          } else {
            params.Put(n, v.get<std::string>());
          }
        }
      } else if (key == "apps") {
        apps.clear();
        for (const auto& a : val) {
          App app;
          app.name = a.at("name").get<std::string>();
          app.nice_name = a.value("niceName", app.name);
          app.vendor = a.value("vendor", "");
          app.version = a.value("version", "1.0.0");
          app.application_id = a.value("applicationId", next_app_id++);
          app.license = a.value("license", "None");
          app.status = a.value("status", "Stopped");
          app.generation = a.value("generation", 3);
          app.signed_status = a.value("signedStatus", "signed");
          app.maintainer = a.value("maintainer", app.vendor);
          app.architecture = a.value("architecture", "");
          apps.push_back(std::move(app));
        }
      } else if (key == "disks") {
        disks.clear();
        for (const auto& d : val) {
          Disk disk;
          disk.id = d.at("id").get<std::string>();
          disk.name = d.value("name", "");
          disk.total_kb = d.value("totalKb", int64_t{0});
          disk.free_kb = d.value("freeKb", int64_t{0});
          disk.status = d.value("status", "OK");
          disk.filesystem = d.value("filesystem", "ext4");
          disk.group = d.value("group", "S0");
          disks.push_back(std::move(disk));
        }
      } else if (key == "overlays") {
        overlays.clear();
        next_overlay_id = 1;
        for (const auto& o : val) {
          Overlay ov;
          ov.camera = o.value("camera", 1);
          ov.identity = o.value("identity", next_overlay_id);
          ov.text = o.value("text", "");
          ov.text_color = o.value("textColor", ov.text_color);
          ov.bg_color = o.value("textBGColor", ov.bg_color);
          ov.ol_color = o.value("textOLColor", ov.ol_color);
          ov.position = o.value("position", ov.position);
          ov.font_size = o.value("fontSize", ov.font_size);
          if (ov.identity < 1) return Err("an overlay identity is positive");
          for (const auto& e : overlays) {
            if (e.identity == ov.identity) return Err("overlay identity %d is used twice", ov.identity);
          }
          next_overlay_id = std::max(next_overlay_id, ov.identity + 1);
          overlays.push_back(std::move(ov));
        }
      } else if (key == "flags") {
        for (const auto& [name, v] : val.items()) {
          bool b = v.get<bool>();
          auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
          if (it == flags.end()) {
            flags.push_back(Flag{name, b, b, ""});
          } else {
            it->value = b;
          }
        }
      } else if (key == "firmware") {
        if (val.contains("version")) SetFirmwareVersion(val["version"].get<std::string>());
        firmware.inactive = val.value("inactive", firmware.inactive);
        firmware.committed = val.value("committed", firmware.committed);
        firmware.part = val.value("part", firmware.part);
      } else {
        return Err("unknown state member %q", key);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Err("malformed device state: %s", e.what());
  }
  return {};
}

nlohmann::ordered_json Device::StateJSON() const {
  nlohmann::ordered_json j;
  j["serial"] = spec_.serial;
  j["address"] = spec_.address;
  j["httpPort"] = spec_.http_port;
  j["httpsPort"] = spec_.https_port;
  j["model"] = ModelToJSON(spec_.model);
  j["setup"] = setup;
  auto& acc = j["accounts"] = nlohmann::ordered_json::array();
  for (const auto& a : accounts) {
    acc.push_back({{"user", a.user},
                   {"password", a.password},
                   {"primaryGroup", a.primary_group},
                   {"groups", a.groups},
                   {"comment", a.comment}});
  }
  auto& ps = j["params"] = nlohmann::ordered_json::object();
  for (const auto& p : params.All()) ps[p.name] = p.value;
  auto& as = j["apps"] = nlohmann::ordered_json::array();
  for (const auto& a : apps) {
    as.push_back({{"name", a.name},
                  {"niceName", a.nice_name},
                  {"vendor", a.vendor},
                  {"version", a.version},
                  {"applicationId", a.application_id},
                  {"license", a.license},
                  {"status", a.status},
                  {"generation", a.generation},
                  {"signedStatus", a.signed_status},
                  {"maintainer", a.maintainer},
                  {"architecture", a.architecture}});
  }
  j["webrtc"] = {{"username", webrtc_user}, {"password", webrtc_password},
                 {"configuration", nlohmann::ordered_json(webrtc_config)}};
  auto& ds = j["disks"] = nlohmann::ordered_json::array();
  for (const auto& d : disks) {
    ds.push_back({{"id", d.id},
                  {"name", d.name},
                  {"totalKb", d.total_kb},
                  {"freeKb", d.free_kb},
                  {"status", d.status},
                  {"filesystem", d.filesystem},
                  {"group", d.group}});
  }
  auto& os = j["overlays"] = nlohmann::ordered_json::array();
  for (const auto& o : overlays) {
    os.push_back({{"camera", o.camera},
                  {"identity", o.identity},
                  {"text", o.text},
                  {"textColor", o.text_color},
                  {"textBGColor", o.bg_color},
                  {"textOLColor", o.ol_color},
                  {"position", o.position},
                  {"fontSize", o.font_size}});
  }
  auto& fs = j["flags"] = nlohmann::ordered_json::object();
  for (const auto& f : flags) fs[f.name] = f.value;
  nlohmann::ordered_json fw;
  fw["active"] = firmware.active;
  fw["inactive"] = firmware.inactive;
  fw["part"] = firmware.part;
  fw["committed"] = firmware.committed;
  if (firmware.last_upgrade) fw["lastUpgradeAt"] = FormatRFC3339(*firmware.last_upgrade);
  fw["rollbackPending"] = firmware.rollback_at.has_value();
  j["firmware"] = fw;
  j["ntp"] = {{"enabled", ntp.enabled},
              {"NTSEnabled", ntp.nts},
              {"serversSource", ntp.source},
              {"staticServers", ntp.servers},
              {"staticNTSKEServers", ntp.nts_servers}};
  j["variants"] = variants_json;
  return j;
}

void Device::Record(RecordedRequest r) {
  if (variants.record_limit == 0) return;
  r.seq = next_seq_++;
  recorded_.push_back(std::move(r));
  while (recorded_.size() > static_cast<size_t>(variants.record_limit)) recorded_.pop_front();
}

std::vector<RecordedRequest> Device::Recorded(uint64_t after_seq) const {
  std::vector<RecordedRequest> out;
  for (const auto& r : recorded_) {
    if (r.seq > after_seq) out.push_back(r);
  }
  return out;
}

void Device::ClearRecorded() { recorded_.clear(); }

nlohmann::ordered_json RecordedToJSON(const RecordedRequest& r) {
  nlohmann::ordered_json h = nlohmann::ordered_json::array();
  for (const auto& [k, v] : r.headers) h.push_back({k, v});
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& p : r.parts)
    parts.push_back({{"name", p.name}, {"filename", p.filename}, {"contentType", p.content_type}, {"size", p.size},
                     {"sha256", p.sha256}});
  return {{"seq", r.seq},         {"time", FormatRFC3339(r.time)}, {"scheme", r.scheme},
          {"method", r.method},   {"target", r.target},            {"path", r.path},
          {"query", r.query},     {"headers", h},                  {"bodySize", r.body_size},
          {"body", r.body},       {"parts", parts},                {"status", r.status}};
}

}  // namespace nw::devicesim
