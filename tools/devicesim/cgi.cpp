#include "devicesim/cgi.hpp"

#include <algorithm>
#include <array>

#include "util/strings.hpp"

namespace nw::devicesim {

namespace {

using Handler = Response (*)(CgiCall&);

// Whether a request may pass without credentials although its CGI is
// protected.
using AnonymousIf = bool (*)(const Device&, const Request&);

struct Route {
  const char* path;
  Level level;
  Handler handler;
  AnonymousIf anonymous_if = nullptr;
  bool streams = false;  // multipart uploads are streamed
};

Response Newer(CgiCall& c) { return AccountsCgi(c, false); }
Response Older(CgiCall& c) { return AccountsCgi(c, true); }

Response Home(CgiCall&) {
  return Response::Text(200,
                        "<!DOCTYPE html><html><head><title>VEXO</title></head>"
                        "<body><p>Network video device</p></body></html>\n",
                        "text/html");
}

// A device in its set-up state takes one unauthenticated call: the one that
// gives it a root password.
bool SetupRootAdd(const Device& dev, const Request& req) {
  if (!dev.setup) return false;
  Fields f = req.FormFields();
  const std::string* action = FindField(f, "action");
  const std::string* user = FindField(f, "user");
  return action != nullptr && *action == "add" && user != nullptr && *user == "root";
}

std::string JsonMethod(const Request& req) {
  try {
    auto j = nlohmann::json::parse(req.body);
    if (j.is_object() && j.contains("method") && j["method"].is_string()) return j["method"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

bool UnrestrictedInfo(const Device&, const Request& req) {
  std::string m = JsonMethod(req);
  return m == "getAllUnrestrictedProperties" || m == "getSupportedVersions";
}

const std::array kRoutes = {
    Route{"", Level::kAnonymous, Home},
    Route{"index.html", Level::kAnonymous, Home},
    Route{"description.xml", Level::kAnonymous, DescriptionCgi},
    Route{"vexo-cgi/admin/pwdgrp.cgi", Level::kAdmin, Older, SetupRootAdd},
    Route{"vexo-cgi/pwdgrp.cgi", Level::kAdmin, Newer, SetupRootAdd},
    Route{"vexo-cgi/admin/param.cgi", Level::kAdmin, ParamCgi},
    Route{"vexo-cgi/param.cgi", Level::kViewer, ParamCgi},
    Route{"vexo-cgi/basicdeviceinfo.cgi", Level::kViewer, BasicDeviceInfoCgi, UnrestrictedInfo},
    Route{"vexo-cgi/prod_brand_info/getbrand.cgi", Level::kAnonymous, BrandCgi},
    Route{"vexo-cgi/jpg/image.cgi", Level::kViewer, ImageCgi},
    Route{"vexo-cgi/restart.cgi", Level::kAdmin, RestartCgi},
    Route{"vexo-cgi/hardfactorydefault.cgi", Level::kAdmin, FactoryDefaultCgi},
    Route{"vexo-cgi/disks/list.cgi", Level::kOperator, DisksCgi},
    Route{"vexo-cgi/applications/list.cgi", Level::kAdmin, AppListCgi},
    Route{"vexo-cgi/applications/control.cgi", Level::kAdmin, AppControlCgi},
    Route{"vexo-cgi/applications/upload.cgi", Level::kAdmin, AppUploadCgi, nullptr, true},
    Route{"vexo-cgi/packagemanager.cgi", Level::kAdmin, PackageManagerCgi},
    Route{"vexo-cgi/vaconfig.cgi", Level::kAdmin, VaConfigCgi},
    Route{"vexo-cgi/admin/firmwaremanagement.cgi", Level::kAdmin, FirmwareManagementCgi, nullptr, true},
    Route{"vexo-cgi/admin/firmwareupgrade.cgi", Level::kAdmin, FirmwareUpgradeCgi, nullptr, true},
    Route{"vexo-cgi/network_settings.cgi", Level::kAdmin, NetworkSettingsCgi},
    Route{"vexo-cgi/ntp.cgi", Level::kAdmin, NtpCgi},
    Route{"vexo-cgi/time.cgi", Level::kAdmin, TimeCgi},
    Route{"vexo-cgi/dynamicoverlay/dynamicoverlay.cgi", Level::kAdmin, DynamicOverlayCgi},
    Route{"vexo-cgi/streamprofile.cgi", Level::kViewer, StreamProfileCgi},
    Route{"vexo-cgi/featureflag.cgi", Level::kAdmin, FeatureFlagCgi},
    Route{"local/webrtc/config.cgi", Level::kAdmin, WebRTCConfigCgi},
    Route{"local/deviceDiagnostics/getdata.cgi", Level::kAdmin, DiagnosticsDataCgi},
    Route{"vexo-cgi/debug/debug.tgz", Level::kAdmin, DebugArchiveCgi},
};

const Route* FindRoute(const std::string& path) {
  for (const auto& r : kRoutes) {
    if (path == r.path) return &r;
  }
  return nullptr;
}

const FixedAnswer* FindAnswer(const Variants& v, const Request& req, bool before_auth) {
  for (const auto& a : v.answers) {
    if (a.before_auth != before_auth || a.path != req.path) continue;
    if (!a.method.empty() && !EqualFold(a.method, req.method)) continue;
    if (!a.query_contains.empty() && req.query.find(a.query_contains) == std::string::npos) continue;
    if (!a.body_contains.empty() && req.body.find(a.body_contains) == std::string::npos) continue;
    return &a;
  }
  return nullptr;
}

Response Fixed(const FixedAnswer& a) {
  Response r = Response::Text(a.status, a.body, a.content_type);
  r.headers = a.headers;
  r.delay_ms = a.delay_ms;
  r.generated_bytes = a.body_bytes;
  r.no_content_length = a.no_content_length;
  r.short_by = a.short_by;
  if (a.no_content_length || a.short_by > 0) r.close = true;
  return r;
}

// A path that only fixed answers serve (outside the CGIs: "onvif/device_service",
// "config/rest/ssh/v2beta/x"): behind the device's authentication, for any account.
const Route kAnswerRoute{"", Level::kViewer, Home};

bool AnswersPath(const Variants& v, const std::string& path) {
  return std::any_of(v.answers.begin(), v.answers.end(), [&](const FixedAnswer& a) { return !a.before_auth && a.path == path; });
}

bool Multipart(const Request& req) {
  const std::string* ct = req.Header("Content-Type");
  return ct != nullptr && MultipartParser::BoundaryOf(*ct).has_value();
}

}  // namespace

Level AccountLevel(const Account& a) {
  auto in = [&](const char* g) { return std::find(a.groups.begin(), a.groups.end(), g) != a.groups.end(); };
  if (a.user == "root" || in("admin") || in("vexoadmin")) return Level::kAdmin;
  if (in("operator") || in("vexooper")) return Level::kOperator;
  return Level::kViewer;
}

Response Forbidden() {
  return Response::Text(403,
                        "<html><head><title>403 Forbidden</title></head><body><h1>403 Forbidden</h1>"
                        "<p>You do not have permission to access this resource.</p></body></html>\n",
                        "text/html");
}

bool Router::StreamsBody(const Request& req) {
  const Route* r = FindRoute(req.path);
  return r != nullptr && r->streams && req.method == "POST" && Multipart(req);
}

struct Router::Gate {
  std::optional<Response> answer;  // the request ends with this answer
  const Route* route = nullptr;
  Level level = Level::kAnonymous;
  std::string user;
};

Router::Gate Router::Check(Device& dev, Request& req, SystemClock::time_point now) const {
  Gate g;
  const Variants& v = dev.variants;
  if (const FixedAnswer* a = FindAnswer(v, req, true)) {
    g.answer = Fixed(*a);
    return g;
  }
  g.route = FindRoute(req.path);
  if (g.route == nullptr && AnswersPath(v, req.path)) g.route = &kAnswerRoute;
  if (g.route == nullptr || (!dev.GetModel().has_image && g.route->handler == ImageCgi)) {
    g.answer = Response::NotFound();
    return g;
  }
  bool anonymous = g.route->level == Level::kAnonymous ||
                   (g.route->anonymous_if != nullptr && g.route->anonymous_if(dev, req));
  if (!anonymous) {
    if (auto refused = Authorize(dev, req, now, g.route->level, g)) {
      g.answer = std::move(*refused);
      return g;
    }
  }
  if (v.Missing(req.path)) {
    g.answer = Response::NotFound();
    return g;
  }
  return g;
}

std::optional<Response> Router::Authorize(Device& dev, Request& req, SystemClock::time_point now, Level need,
                                          Gate& g) const {
  const Variants& v = dev.variants;
  {
    AuthInput in{req.method, req.target, req.Header("Authorization")};
    auto lookup = [&dev](std::string_view user) { return dev.PasswordOf(user); };
    const std::vector<AuthScheme> offered = dev.OfferedAuth();
    AuthOutcome out = dev.setup ? AuthOutcome{}
                                : Authenticate(in, dev.Realm(), offered, lookup, nonces_, now,
                                               std::chrono::seconds(v.nonce_lifetime_s));
    if (out.kind != AuthOutcome::Kind::kOk) {
      Response r = Response::Text(401,
                                  "<html><head><title>401 Unauthorized</title></head><body><h1>401 Unauthorized</h1>"
                                  "<p>Authentication required.</p></body></html>\n",
                                  "text/html");
      for (auto& c : Challenges(dev.Realm(), offered, nonces_, now, out.kind == AuthOutcome::Kind::kStale)) {
        r.headers.emplace_back("WWW-Authenticate", std::move(c));
      }
      if (dev.setup) r.headers.emplace_back("Vexo-Setup", "quira");
      return r;
    }
    g.user = out.user;
    const Account* acc = dev.FindAccount(out.user);
    g.level = acc == nullptr ? Level::kViewer : AccountLevel(*acc);
    if (g.level < need) return Forbidden();
  }
  return std::nullopt;
}

std::optional<Response> Router::AdmitWebSocket(Device& dev, Request& req, SystemClock::time_point now) const {
  std::lock_guard lock(dev.mu);
  Gate g;
  return Authorize(dev, req, now, Level::kViewer, g);
}

std::optional<Response> Router::Admit(Device& dev, Request& req, SystemClock::time_point now) const {
  std::lock_guard lock(dev.mu);
  Gate g = Check(dev, req, now);
  return std::move(g.answer);
}

Response Router::Handle(Device& dev, Request& req, SystemClock::time_point now) const {
  std::lock_guard lock(dev.mu);
  Gate g = Check(dev, req, now);
  if (g.answer) return std::move(*g.answer);
  if (const FixedAnswer* a = FindAnswer(dev.variants, req, false)) return Fixed(*a);
  CgiCall call{dev, req, g.level, g.user, now, jpegs_};
  return g.route->handler(call);
}

}  // namespace nw::devicesim
