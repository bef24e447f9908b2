#include "inventory/fwfeatures/handler.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <random>

#include "log/log.hpp"
#include "record/json.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::fwfeatures {

namespace {

constexpr std::string_view kFlagsPath = "/vexo-cgi/featureflag.cgi";
constexpr std::string_view kIdentitiesPath = "/api/v1/identities/";
// The service's answer is a short list of flags.
constexpr size_t kMaxServiceAnswer = 1u << 20;

// One synchronisation loop per process, whatever the number of handlers.
std::atomic<bool> started{false};

// The answer parsed, or the parser's position (never the text: an answer
// is outside input).
Result<nlohmann::json> Parse(std::string_view text) {
  auto j = record::ParseJSON(text);
  if (!j) return Unexpected(j.error());
  return nlohmann::json(*j);
}

std::string NumberText(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  // A decoded number is a double; integral ones below 1e21 print plainly.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e21) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string Body(const nlohmann::ordered_json& v) { return JSONText(v); }

}  // namespace

std::shared_ptr<deviceops::fetch::AuthTransport> SharedAuthTransport() {
  static const auto t = std::make_shared<deviceops::fetch::AuthTransport>();
  return t;
}

std::string ValueText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // nlohmann::json keeps its members sorted
        if (!first) out += ' ';
        first = false;
        out += k + ":" + ValueText(e);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + ValueText(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null: return "<nil>";
    default: return NumberText(v);
  }
}

std::string RFC850(TimePoint t) {
  static constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return Sprintf("%s, %02d-%s-%02d %02d:%02d:%02d %s", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                 tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_zone ? tm.tm_zone : "UTC");
}

Result<std::string> buildFlagsmithJSON(const std::string& identifier, const std::vector<trait>& traits) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : traits) {
    if (!t.Value.is_string() && !t.Value.is_boolean() && !t.Value.is_number_integer())
      return Err("unsupported value of trait %s", t.Key);
    list.push_back({{"trait_key", t.Key}, {"trait_value", t.Value}});
  }
  return Body({{"identifier", identifier}, {"traits", list}});
}

std::string diffFlags(const std::vector<featureFlag>& before, const std::vector<featureFlag>& after) {
  std::string out;
  for (const auto& b : before) {
    for (const auto& a : after) {
      if (a.Name != b.Name || a.Value == b.Value) continue;
      out += Sprintf("%s(%v -> %v), ", b.Name, b.Value, a.Value);
      break;
    }
  }
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

Handler::Handler(std::shared_ptr<SiteDevices> devicesHandler, std::string machineID, mode::Mode mode,
                 track::Track track, std::shared_ptr<const httpclient::Client> httpClient, Options options)
    : devicesHandler_(std::move(devicesHandler)),
      machineID_(std::move(machineID)),
      mode_(std::move(mode)),
      track_(std::move(track)),
      httpClient_(std::move(httpClient)),
      options_(std::move(options)) {
  if (!options_.AuthTransport) options_.AuthTransport = SharedAuthTransport();
  if (!options_.ExtraMinutes) {
    options_.ExtraMinutes = [] {
      static std::mutex mu;
      static std::mt19937 rng{std::random_device{}()};
      std::lock_guard l(mu);
      return std::uniform_int_distribution<int>(0, 239)(rng);
    };
  }
}

Handler::~Handler() { (void)Stop(); }

bool Handler::Start(const Context& ctx) {
  if (started.exchange(true)) return false;
  if (auto r = group_.Go(ctx, "fwfeatures-sync", [this](const Context& c) { syncRoutine(c); }); !r) {
    nw::log::Errorf("could not start the feature-flag synchronisation: %v", r.error());
    return false;
  }
  return true;
}

Result<void> Handler::Stop(Nanos bound) { return group_.Stop(bound); }

std::chrono::minutes Handler::nextPause() {
  int extra = std::clamp(options_.ExtraMinutes(), 0, 239);
  return std::chrono::minutes(1320 + extra);
}

void Handler::syncRoutine(const Context& ctx) {
  nw::log::Infof("Periodic synchronization of FW-features was started");
  while (!ctx.Done()) {
    syncOnce(ctx);
    auto pause = nextPause();
    nw::log::Infof("Synchronized FW-features with Flagsmith. Next sync: %s", RFC850(options_.Time->Now() + pause));
    if (!options_.Time->Sleep(ctx, pause)) return;
  }
}

void Handler::syncOnce(const Context& ctx) {
  for (const auto& d : devicesHandler_->AllDevicesPartOfSite()) {
    if (ctx.Done()) return;
    if (!d.Device.Username || !d.Device.Password) continue;
    if (auto r = syncFlagsForDevice(ctx, d); !r)
      nw::log::Infof("Could not synchronize feature flags for device %s. Error was: %s", d.Device.DeviceID,
                     r.error().Message());
  }
}

Result<void> Handler::syncFlagsForDevice(const Context& ctx, const types::DeviceWithModel& device) {
  auto before = getLocalFeatureFlags(ctx, device);
  if (!before) return Unexpected(before.error());
  auto wanted = getFlagsmithFlags(ctx, device.Device.DeviceID, buildTraitsList(device));
  if (!wanted) return Unexpected(wanted.error());
  std::vector<featureFlag> changes;
  for (const auto& w : *wanted) {
    for (const auto& have : *before) {
      if (have.Name != w.Name || have.Value == w.Value) continue;
      changes.push_back(w);
      break;
    }
  }
  if (changes.empty()) return {};
  if (auto r = setLocalFeatureFlags(ctx, changes, device); !r) return r;
  auto after = getLocalFeatureFlags(ctx, device);
  if (!after) return Unexpected(after.error());
  nw::log::Infof("Set feature flags for device %v: %s\n", device.Device.DeviceID, diffFlags(*before, *after));
  return {};
}

std::vector<trait> Handler::buildTraitsList(const types::DeviceWithModel& device) {
  const types::Device& d = device.Device;
  std::vector<trait> t = {
      {"DeploymentRing", track_.String()},
      {"DeviceID", d.DeviceID},
      {"ModelName", types::String(d.ModelName)},
      {"FirmwareVersion", types::String(d.FirmwareVersion)},
      {"IsVexoAtHome", track_.Name() == "alpha"},
      {"HardwareID", types::String(d.HardwareID)},
      {"SalesUnitID", d.SalesUnitID.value_or(0)},
      {"LocalTime", RFC850(options_.Time->Now())},
      {"Mode", mode_.String()},
  };
  if (machineID_ != d.DeviceID) t.push_back({"SecondTier", machineID_});
  return t;
}

Result<std::vector<featureFlag>> Handler::getFlagsmithFlags(const Context& ctx, const std::string& identifier,
                                                           const std::vector<trait>& traits) {
  auto body = buildFlagsmithJSON(identifier, traits);
  if (!body) return Err("could not build JSON query: %w", body.error());
  std::string base = options_.ServiceURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpclient::Request req;
  req.Method = "POST";
  req.URL = base + std::string(kIdentitiesPath);
  if (req.URL.rfind("https://", 0) != 0 && req.URL.rfind("http://", 0) != 0)
    return Err("parse %q: the feature-flag service address is not an absolute http or https URL",
               RedactURL(req.URL));
  req.Ctx = ctx;
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("X-Environment-Key", options_.EnvironmentKey);
  req.SetBody(std::move(*body));
  auto resp = httpClient_->Do(std::move(req));
  if (!resp) return Err("could not contact Flagsmith server: %w", resp.error());
  if (resp->StatusCode != 200) {
    resp->Body->Close();
    return Err("non-OK HTTP status: %d", resp->StatusCode);
  }
  auto text = resp->Body->ReadAll(kMaxServiceAnswer);
  resp->Body->Close();
  if (!text) return Err("could not parse Flagsmith response: %w", text.error());
  auto flags = parseFlagsmithAnswer(*text);
  if (!flags) return Err("could not parse Flagsmith response: %w", flags.error());
  return flags;
}

Result<std::vector<featureFlag>> parseFlagsmithAnswer(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Unexpected(doc.error());
  std::vector<featureFlag> out;
  if (!doc->is_object()) return Err("the answer is no object");
  auto flags = doc->find("flags");
  if (flags == doc->end() || flags->is_null()) return out;
  if (!flags->is_array()) return Err("\"flags\" is no list");
  for (const auto& f : *flags) {
    if (!f.is_object()) return Err("a flag is no object");
    featureFlag one;
    if (auto feature = f.find("feature"); feature != f.end() && !feature->is_null()) {
      if (!feature->is_object()) return Err("a flag's \"feature\" is no object");
      if (auto name = feature->find("name"); name != feature->end() && !name->is_null()) {
        if (!name->is_string()) return Err("a feature's \"name\" is no text");
        one.Name = name->get<std::string>();
      }
    }
    if (auto enabled = f.find("enabled"); enabled != f.end() && !enabled->is_null()) {
      if (!enabled->is_boolean()) return Err("a flag's \"enabled\" is no boolean");
      one.Value = enabled->get<bool>();
    }
    out.push_back(std::move(one));
  }
  return out;
}

Result<deviceops::fetch::Client> Handler::newDeviceClient(const std::string& user, const std::string& password,
                                                          const std::string& address) {
  if (auto r = deviceops::fetch::ResolveReference(address, kFlagsPath); !r) return Unexpected(r.error());
  if (address.rfind("https://", 0) != 0 && address.rfind("http://", 0) != 0)
    return Err("parse %q: not an absolute http or https URL", RedactURL(address));
  deviceops::fetch::Client c;
  c.BaseURL = address;
  c.Username = user;
  c.Password = password;
  c.Timeout = options_.DeviceTimeout;
  c.DefaultHeaders = {{"Vexo-Orig-sw", "true"}};
  c.AuthTransport = options_.AuthTransport;
  return c;
}

Result<std::vector<featureFlag>> Handler::getLocalFeatureFlags(const Context& ctx,
                                                              const types::DeviceWithModel& device) {
  const types::Device& d = device.Device;
  auto client = newDeviceClient(types::String(d.Username), types::String(d.Password), types::String(d.PresentationURL));
  if (!client) return Unexpected(client.error());
  auto resp = client->Post(ctx, kFlagsPath, "application/json",
                           Body({{"apiVersion", "1.0"}, {"method", "listAll"}}));
  if (!resp) return Unexpected(resp.error());
  return parseFlagList(resp->Body);
}

Result<std::vector<featureFlag>> parseFlagList(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_object()) return Err("json: cannot unmarshal %s into an object", doc->type_name());
  if (auto e = doc->find("error"); e != doc->end()) return Err("quira error: %s", ValueText(*e));
  auto data = doc->find("data");
  if (data == doc->end() || !data->is_object()) return Err("no data field in response");
  auto flags = data->find("flags");
  if (flags == data->end() || !flags->is_array()) return Err("no flags field in response");
  std::vector<featureFlag> out;
  for (const auto& f : *flags) {
    if (!f.is_object()) return Err("invalid flag entry in response");
    auto name = f.find("name");
    if (name == f.end() || !name->is_string()) return Err("invalid flag name in response");
    // A list that cannot be read whole sets nothing.
    auto value = f.find("value");
    if (value == f.end() || !value->is_boolean()) return Err("invalid flag value in response");
    out.push_back({name->get<std::string>(), value->get<bool>()});
  }
  return out;
}

Result<void> Handler::setLocalFeatureFlags(const Context& ctx, const std::vector<featureFlag>& flags,
                                           const types::DeviceWithModel& device) {
  std::map<std::string, bool> values;  // sorted; a later flag replaces an earlier one
  for (const auto& f : flags) values[f.Name] = f.Value;
  nlohmann::ordered_json flagValues = nlohmann::ordered_json::object();
  for (const auto& [name, v] : values) flagValues[name] = v;
  nlohmann::ordered_json req = {{"apiVersion", "1.0"},
                                {"method", "set"},
                                {"params", {{"context", " "}, {"flagValues", flagValues}}}};
  const types::Device& d = device.Device;
  auto client = newDeviceClient(types::String(d.Username), types::String(d.Password), types::String(d.PresentationURL));
  if (!client) {
    nw::log::Errorf("[%s] could not make the device client for the feature flags: %v", d.DeviceID, client.error());
    return Unexpected(client.error());
  }
  auto resp = client->Post(ctx, kFlagsPath, "application/json", Body(req));
  if (!resp) return Unexpected(resp.error());
  auto doc = Parse(resp->Body);
  if (!doc) return Err("could not parse JSON response");
  if (doc->is_object())
    if (auto e = doc->find("error"); e != doc->end()) return Err("quira error: %s", ValueText(*e));
  return {};
}

}  // namespace nw::fwfeatures
