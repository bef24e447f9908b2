#include "devicemetrics/metrics/target.hpp"

#include <nlohmann/json.hpp>

#include "devicemetrics/metrics/body.hpp"
#include "devicemetrics/metrics/semver.hpp"
#include "util/strings.hpp"

namespace nw::metrics {

const Error TargetNotFound = Error::Sentinel("target not found");
const Error ErrServiceInternal = Error::Sentinel("service internal error");

Error serviceInternalError(const Error& e) { return Error::Wrapping(e.Message(), {e, ErrServiceInternal}); }

namespace {

constexpr const char* kParamURL =
    "vexo-cgi/param.cgi?action=list&group=root.Properties.EmbeddedDevelopment.Version,"
    "root.Properties.System.Architecture,root.Properties.Firmware.Version,root.Properties.System.SerialNumber,"
    "root.Brand.ProdNbr,root.Properties.System.HardwareID";

std::string Join(const WorkUnit& unit, std::string_view path) { return unit.GetAddress() + "/" + std::string(path); }

// Reads at most `limit` bytes; a read failure ends the text there.
std::string ReadBounded(httpclient::ResponseBody* body, size_t limit) {
  std::string out;
  if (!body) return out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = body->Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads the whole answer (bounded), then drains and closes it.
std::string Drain(httpclient::Response& resp, size_t limit) {
  std::string text = ReadBounded(resp.Body.get(), limit);
  (void)ReadCloser(resp.Body.get());  // the answer is done with either way
  return text;
}

// A member by its key, letters compared without regard to case (as the
// device's JSON is read), the exact key first.
const nlohmann::json* Find(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

Result<nlohmann::json> Parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("invalid JSON");
  if (!j.is_object()) return Err("cannot unmarshal %s into an object", std::string(j.type_name()));
  return j;
}

Result<void> String(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto* v = Find(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Err("cannot unmarshal %s into the field %s of type string", std::string(v->type_name()), key);
  out = v->get<std::string>();
  return {};
}

// The answer's "error" object as a failure, when there is one.
Result<void> DeviceError(const nlohmann::json& root) {
  auto* e = Find(root, "error");
  if (!e || e->is_null()) return {};
  if (!e->is_object()) return Err("cannot unmarshal %s into the field error", std::string(e->type_name()));
  int64_t code = 0;
  std::string message;
  if (auto* c = Find(*e, "code"); c && !c->is_null()) {
    if (!c->is_number_integer()) return Err("cannot unmarshal %s into the field code of type int", std::string(c->type_name()));
    code = c->get<int64_t>();
  }
  if (auto r = String(*e, "message", message); !r) return r;
  return Err("Device Error: %s with code: %d", message, code);
}

std::string InputJSON(const char* method) {
  nlohmann::ordered_json j;
  j["apiVersion"] = "1.0";
  j["method"] = method;
  return j.dump();
}

}  // namespace

Result<void> readerToPropertyList(std::string_view stream, PropertyList& list) {
  static const std::pair<std::string_view, std::string PropertyList::*> kFields[] = {
      {"root.Properties.System.Architecture=", &PropertyList::Arch},
      {"root.Properties.System.SerialNumber=", &PropertyList::SerialNumber},
      {"root.Brand.ProdNbr=", &PropertyList::Product},
      {"root.Properties.Firmware.Version=", &PropertyList::ReleaseString},
      {"root.Properties.EmbeddedDevelopment.Version=", &PropertyList::EmbSDKVersion},
      {"root.Properties.System.HardwareID=", &PropertyList::HardwareID},
  };
  int stored = 0;
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t nl = stream.find('\n', pos);
    size_t end = nl == std::string_view::npos ? stream.size() : nl;
    if (end - pos > kMaxPropertyLine) break;  // too long: the end of what is read
    std::string_view line = TrimSpace(stream.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? stream.size() : nl + 1;
    if (line.empty()) continue;
    auto parts = Split(line, "=");
    if (parts.size() != 2) return Err("Unexpected line received: '%s'", line);
    bool known = false;
    for (const auto& [prefix, field] : kFields) {
      if (line.starts_with(prefix)) {
        list.*field = parts[1];
        ++stored;
        known = true;
        break;
      }
    }
    if (!known) return Err("unexpected data received: '%s'", line);
  }
  if (stored != 6) return Err("unexpected number of lines in response");
  return {};
}

Result<std::string> getFeatureDiff(std::string_view stream) {
  auto fail = [](const Error& e) { return Err("Could not decode the featureflags content: %w", e); };
  auto root = Parse(stream);
  if (!root) return fail(root.error());
  std::string apiVersion;
  if (auto r = String(*root, "apiVersion", apiVersion); !r) return fail(r.error());
  std::vector<std::string> changed;
  if (auto* data = Find(*root, "data"); data && !data->is_null()) {
    if (!data->is_object()) return fail(Errorf("cannot unmarshal %s into the field data", std::string(data->type_name())));
    if (auto* flags = Find(*data, "Flags"); flags && !flags->is_null()) {
      if (!flags->is_array())
        return fail(Errorf("cannot unmarshal %s into the field Flags", std::string(flags->type_name())));
      for (const auto& f : *flags) {
        if (!f.is_object()) return fail(Errorf("cannot unmarshal %s into a flag", std::string(f.type_name())));
        std::string name;
        if (auto r = String(f, "name", name); !r) return fail(r.error());
        bool value = false, def = false;
        for (auto [key, out] : {std::pair{"value", &value}, std::pair{"defaultValue", &def}}) {
          auto* v = Find(f, key);
          if (!v || v->is_null()) continue;
          if (!v->is_boolean())
            return fail(Errorf("cannot unmarshal %s into the field %s of type bool", std::string(v->type_name()), key));
          *out = v->get<bool>();
        }
        if (value != def) changed.push_back(std::move(name));
      }
    }
  }
  if (auto e = DeviceError(*root); !e) return Unexpected(e.error());
  std::string out;
  for (const auto& n : changed) out += n + " ";
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Result<void> decodeBasicDeviceInfo(std::string_view body, PropertyList& list) {
  auto root = Parse(body);
  if (!root) return Unexpected(root.error());
  std::string apiVersion;
  if (auto r = String(*root, "apiVersion", apiVersion); !r) return r;
  if (auto* data = Find(*root, "data"); data && !data->is_null()) {
    if (!data->is_object()) return Err("cannot unmarshal %s into the field data", std::string(data->type_name()));
    if (auto* p = Find(*data, "propertyList"); p && !p->is_null()) {
      if (!p->is_object()) return Err("cannot unmarshal %s into the field propertyList", std::string(p->type_name()));
      static const std::pair<const char*, std::string PropertyList::*> kKeys[] = {
          {"Architecture", &PropertyList::Arch},       {"ProdNbr", &PropertyList::Product},
          {"Version", &PropertyList::ReleaseString},   {"SerialNumber", &PropertyList::SerialNumber},
          {"HardwareID", &PropertyList::HardwareID},   {"EmbSDKVersion", &PropertyList::EmbSDKVersion},
      };
      for (const auto& [key, field] : kKeys)
        if (auto r = String(*p, key, list.*field); !r) return r;
    }
  }
  return DeviceError(*root);
}

bool deviceFound(const PropertyList& list) {
  if (list.Metadata.ResponseCode != 404) return true;
  const std::string& b = list.Metadata.Body;
  return b.find("While doing QUIRA - Could not locate agent for device in DB") == std::string::npos &&
         b.find("Agent for device is not connected") == std::string::npos;
}

Result<PropertyList> paramCGIItems(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit) {
  auto resp = performer.Perform(ctx, "GET", unit, "", Join(unit, kParamURL), "");
  if (!resp) return Err("Failed to perform request: %w", resp.error());
  PropertyList list;
  list.Metadata.ResponseCode = resp->StatusCode;
  std::string body = Drain(*resp, kMaxDeviceJSON);
  if (resp->StatusCode == 200) {
    if (auto r = readerToPropertyList(body, list); !r) list.Metadata.E = r.error();
  } else if (resp->StatusCode == 404) {
    list.Metadata.Body = std::move(body);
  }
  return list;
}

Result<bool> listUvrosWork(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit) {
  auto resp = performer.Perform(ctx, "GET", unit, "", Join(unit, "vexo-cgi/applications/list.cgi"), "");
  if (!resp) return Unexpected(resp.error());
  (void)ReadCloser(resp->Body.get());  // only the status counts
  return resp->StatusCode == 200;
}

Result<PropertyList> BasicDeviceInfoItems(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit) {
  auto resp = performer.Perform(ctx, "POST", unit, "application/json", Join(unit, "vexo-cgi/basicdeviceinfo.cgi"),
                                InputJSON("getAllProperties"));
  if (!resp) return Unexpected(resp.error());
  PropertyList list;
  list.Metadata.ResponseCode = resp->StatusCode;
  std::string body = Drain(*resp, kMaxDeviceJSON);
  if (resp->StatusCode == 200) {
    if (auto r = decodeBasicDeviceInfo(body, list); !r) {
      list.Metadata.E = r.error();
      return Unexpected(r.error());
    }
    auto apps = listUvrosWork(ctx, performer, unit);
    if (!apps) {
      list.Metadata.E = apps.error();
      return Unexpected(apps.error());
    }
    if (*apps) list.EmbSDKVersion = "2.0";
  } else if (resp->StatusCode == 404) {
    list.Metadata.Body = std::move(body);
  }
  return list;
}

std::pair<PropertyList, std::optional<Error>> GetPropertyList(const Context& ctx, RequestPerformer& performer,
                                                              const WorkUnit& unit) {
  using Source = Result<PropertyList> (*)(const Context&, RequestPerformer&, const WorkUnit&);
  PropertyList last;
  std::optional<Error> result;
  for (Source source : {&paramCGIItems, &BasicDeviceInfoItems}) {
    auto got = source(ctx, performer, unit);
    if (!got) {
      result = serviceInternalError(got.error());
      last = PropertyList{};
      continue;
    }
    last = std::move(*got);
    if (!deviceFound(last)) return {std::move(last), TargetNotFound};
    if (last.Metadata.ResponseCode == 200 && !last.Metadata.E) return {std::move(last), std::nullopt};
    result.reset();
  }
  return {std::move(last), std::move(result)};
}

Result<std::string> FeatureFlagCGIItems(const Context& ctx, RequestPerformer& performer, const WorkUnit& unit) {
  auto resp = performer.Perform(ctx, "POST", unit, "application/json", Join(unit, "vexo-cgi/featureflag.cgi"),
                                InputJSON("listAll"));
  if (!resp) return Err("Failed to perform request: %w", resp.error());
  int status = resp->StatusCode;
  std::string body = Drain(*resp, kMaxDeviceJSON);
  if (status == 404) return Err("Featureflag.cgi was not found on device");
  if (status != 200) return std::string();
  auto diff = getFeatureDiff(body);
  if (!diff) return Err("Failed to extract feature diffs: %w", diff.error());
  return diff;
}

Result<bool> CheckFirmwareHasFeatureFlag(std::string_view firmwareVersion) {
  auto wanted = ParseSemver("10.10");
  if (!wanted) return Err("Could not convert the featureFlagReleaseVersion %w", wanted.error());
  auto have = ParseSemver(firmwareVersion);
  if (!have) return Err("Could not convert the firmwareVersion: %w", have.error());
  return CompareSemver(*have, *wanted) >= 0;
}

void TargetAdapter::Listen(const Context& ctx, const WorkUnit& unit, httpclient::ResponseFunc done) {
  DeviceProxyClient->StartPerform(ctx, "GET", unit, Join(unit, "vexo-cgi/debug/debug.tgz?listen"), std::move(done));
}

Result<std::map<std::string, std::string>> TargetAdapter::GetTargetMetaData(const WorkUnit& unit) {
  auto [ctx, cancel] = WithTimeoutOn(Context::Background(), std::chrono::seconds(15), *time_);
  auto [list, err] = GetPropertyList(ctx, *DeviceProxyClient, unit);
  cancel();
  if (err) return Unexpected(*err);
  if (list.Metadata.ResponseCode != 200) return Err("Failed to extract device properties");
  return std::map<std::string, std::string>{
      {"architecture", list.Arch},
      {"root.Properties.System.SerialNumber", list.SerialNumber},
      {"root.Brand.ProdNbr", list.Product},
      {"root.Properties.Firmware.Version", list.ReleaseString},
      {"root.Properties.System.HardwareID", list.HardwareID},
      {"SiteID", unit.GetSiteID()},
  };
}

Result<std::string> TargetAdapter::GetTargetFeatureDiff(const WorkUnit& unit) {
  auto [ctx, cancel] = WithTimeoutOn(Context::Background(), std::chrono::seconds(15), *time_);
  auto diff = FeatureFlagCGIItems(ctx, *DeviceProxyClient, unit);
  cancel();
  if (!diff) return Err("Something went wrong with featureflag.cgi: %w", diff.error());
  return diff;
}

}  // namespace nw::metrics
