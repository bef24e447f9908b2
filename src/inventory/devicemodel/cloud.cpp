// The catalogue's three requests to the software-delivery service, their
// framing and their retry.
//
// Every request is a POST of a JSON body to the service's base address
// followed by its path, with the site's headers. The bodies carry access
// keys: neither a body nor a key ever reaches a log line or an error text.

#include <algorithm>
#include <limits>

#include "inventory/devicemodel/handler.hpp"
#include "log/log.hpp"
#include "record/json.hpp"
#include "storage/dsddbsettings/settings.hpp"
#include "util/strings.hpp"

namespace nw::devicemodel {

namespace {

constexpr size_t kSerialAnswerLimit = 1u << 20;
constexpr size_t kModelInfoAnswerLimit = 307200;
constexpr size_t kDeviceSwInfoAnswerLimit = 104857600;
// Of an answer with a failed status, this much of the body is quoted.
constexpr size_t kStatusBodyQuote = 4096;
constexpr int kAttempts = 5;

// JSON type names in decoder messages.
std::string_view Kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

Error Mismatch(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal %s into field %s of type %s", Kind(v), field, type);
}

// The answer parsed, or the parser's position (never the text: an answer
// is outside input).
Result<nlohmann::json> Parse(std::string_view text) {
  auto j = record::ParseJSON(text);
  if (!j) return Unexpected(j.error());
  return nlohmann::json(*j);
}

// Typed reads of record members; an absent member or null keeps the zero
// value, another type is a mismatch.
Result<void> Text(const nlohmann::json& obj, const char* name, std::string* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Unexpected(Mismatch(*it, name, "string"));
  *out = it->get<std::string>();
  return {};
}

Result<void> Int(const nlohmann::json& obj, const char* name, int64_t* out, int64_t min, int64_t max) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(max)) {
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= min && it->get<int64_t>() <= max) {
    *out = it->get<int64_t>();
    return {};
  }
  return Unexpected(Mismatch(*it, name, max == std::numeric_limits<int>::max() ? "int" : "int64"));
}

Result<void> Bool(const nlohmann::json& obj, const char* name, bool* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Unexpected(Mismatch(*it, name, "bool"));
  *out = it->get<bool>();
  return {};
}

// Runs the reads in order and gives the first failure.
template <class... R>
Result<void> All(R... results) {
  Result<void> out;
  ((out = out ? std::move(results) : std::move(out)), ...);
  return out;
}

types::FirmwareInfo ToFirmwareInfo(const deviceSwInfoFirmware& f, const char* stage) {
  types::FirmwareInfo i;
  i.FirmwareID = static_cast<int>(f.firmwareId);
  i.Version = f.firmwareVersion;
  i.Track = f.externalLtsName.empty() ? f.track : f.externalLtsName;
  i.BuildStage = stage;
  i.Hash = f.hash;
  i.URLToBin = f.urlToBin;
  i.APIKeyToBin = f.apiKeyToBin;
  i.IsLatest = f.isLatest;
  i.ReleaseNotesPath = f.releaseNotesPath;
  return i;
}

}  // namespace

// How one of the three requests is framed and reported.
struct Handler::cloudCall {
  std::string_view path;
  std::string_view statusName;  // "getSnapiInfo status %s: %s"
  std::string_view doSep;       // "httpClient.Do error:" and then this
  size_t limit;                 // of a 200 answer's body
  std::string_view decodeName;  // how a failed read of the 200 body is named
  std::string_view logPrefix;   // "Calling " at DEBUG, or nothing
};

Result<httpclient::Response> Handler::cloudRequestWithRetry(const Context& ctx, std::string_view method,
                                                            const std::string& url, const httpclient::Header& headers,
                                                            const std::string& body) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
    return Err("could not create http request %q: %v", RedactURL(url), "not an absolute http or https URL");
  Result<httpclient::Response> last = Err("no attempt was made");
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The failed answer before goes before the next attempt.
    if (last) last->Body->Close();
    httpclient::Request req;
    req.Method = std::string(method);
    req.URL = url;
    req.Header = headers;
    req.Ctx = ctx;
    if (method == "POST") req.SetBody(body);
    last = httpClient_->Do(std::move(req));
    if (last && last->StatusCode < 500 && last->StatusCode != 404 && last->StatusCode != 408) return last;
    // The pause ends with the context, so that a stop does not wait for
    // the remaining attempts.
    if (!options_.Time->Sleep(ctx, options_.RetrySleepDuration)) break;
  }
  return last;
}

Result<std::string> Handler::callCloud(const cloudCall& call, const std::string& body) {
  httpclient::Header headers = defaultHTTPClientHeaders_;
  headers.Set("Content-Type", "application/json");
  std::string url = dsdCloudBaseURL_ + std::string(call.path);
  if (!call.logPrefix.empty()) nw::log::Debugf("%s%v", call.logPrefix, RedactURL(url));
  auto resp = cloudRequestWithRetry(serviceContext(), "POST", url, headers, body);
  if (!resp) return Err("httpClient.Do error:%s%v", call.doSep, resp.error());
  if (resp->StatusCode != 200) {
    auto text = resp->Body->ReadUpTo(kStatusBodyQuote);
    resp->Body->Close();
    return Err("%s status %s: %s", call.statusName, resp->Status, text ? *text : std::string());
  }
  auto text = resp->Body->ReadAll(call.limit);
  resp->Body->Close();
  if (!text) return Err("%s%w", call.decodeName, text.error());
  return text;
}

Result<types::SalesUnitInfo> Handler::GetSalesUnitIDs(const std::vector<std::string>& serials) {
  nlohmann::ordered_json req = {{"serialNumbers", serials}, {"key", options_.SerialNumbersKey}};
  auto text = callCloud({"/get-sn-info-v1", "getSnapiInfo", "", kSerialAnswerLimit, "", ""}, JSONText(req));
  if (!text) return Unexpected(text.error());
  return decodeSalesUnitInfo(*text);
}

Result<types::ModelInfoBySalesUnitMap> Handler::GetModelInfoV2(const std::vector<std::string>& salesUnitIDs) {
  nlohmann::ordered_json req = {{"salesUnitIds", salesUnitIDs}};
  auto text = callCloud(
      {"/get-device-model-info-v2", "getModelInfoFromCloud", " ", kModelInfoAnswerLimit, "json decode error: ", "Calling "},
      JSONText(req));
  if (!text) return Unexpected(text.error());
  auto out = decodeModelInfoV2(*text);
  if (!out) return Err("json decode error: %w", out.error());
  return out;
}

Result<FirmwareByHardwareID> Handler::GetFirmware(const std::vector<DeviceSoftwareInfoInput>& inputs) {
  if (inputs.empty()) return Err("no hwids given");
  bool tracked = db_ ? dsddbsettings::GetUseTrackedVexoOs(*db_) : false;
  auto req = buildDeviceSwInfoRequest(inputs, nodewardTrack_, tracked, options_.DeviceSoftwareKey);
  auto text = callCloud({"/get-device-sw-info-v1", "GetDeviceSwInfo", " ", kDeviceSwInfoAnswerLimit,
                         "decode DeviceSwInfo: ", "Calling FW "},
                        JSONText(req));
  if (!text) return Unexpected(text.error());
  auto answer = decodeDeviceSwInfo(*text);
  if (!answer) return Err("decode DeviceSwInfo: %w", answer.error());
  std::vector<std::string> hwids;
  for (const auto& in : inputs) hwids.push_back(in.hardwareID);
  return parseResponse(hwids, *answer, vexoHostVerifier_);
}

nlohmann::ordered_json buildDeviceSwInfoRequest(const std::vector<DeviceSoftwareInfoInput>& inputs,
                                                const std::string& track, bool trackedVexoOS,
                                                const std::string& key) {
  // Maps go out with their members sorted; the later of two inputs of one
  // major hardware ID counts.
  std::map<std::string, std::string> versions, socs;
  for (const auto& in : inputs) {
    std::string major = MajorHardwareID(in.hardwareID);
    versions[major] = in.firmwareVersion;
    socs[major] = in.systemOnChip;
  }
  nlohmann::ordered_json models = nlohmann::ordered_json::object();
  for (const auto& [major, version] : versions)
    models[major] = nlohmann::ordered_json{{version, nlohmann::ordered_json::array()}};
  nlohmann::ordered_json socsJSON = nlohmann::ordered_json::object();
  for (const auto& [major, soc] : socs) socsJSON[major] = soc;
  return nlohmann::ordered_json{
      {"key", key}, {"nwTrack", track}, {"trackedVexoOS", trackedVexoOS}, {"models", models}, {"socs", socsJSON}};
}

Result<types::SalesUnitInfo> decodeSalesUnitInfo(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Unexpected(doc.error());
  if (!doc->is_object()) return Unexpected(Mismatch(*doc, "SalesUnitInfo", "object"));
  types::SalesUnitInfo out;
  for (const auto& [name, value] : doc->items()) {
    if (name != "salesUnitIds") return Err("json: unknown field %q", name);
    if (value.is_null()) continue;
    if (!value.is_object()) return Unexpected(Mismatch(value, "salesUnitIds", "map[string]int"));
    for (const auto& [serial, id] : value.items()) {
      int64_t v = 0;
      nlohmann::json one = {{"salesUnitIds", id}};
      if (id.is_null()) return Unexpected(Mismatch(id, "salesUnitIds", "int"));
      if (auto r = Int(one, "salesUnitIds", &v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()); !r)
        return Unexpected(r.error());
      out.SalesUnitIDs[serial] = static_cast<int>(v);
    }
  }
  return out;
}

Result<types::ModelInfoBySalesUnitMap> decodeModelInfoV2(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Unexpected(doc.error());
  if (doc->is_null()) return types::ModelInfoBySalesUnitMap{};
  if (!doc->is_object()) return Unexpected(Mismatch(*doc, "ModelInfoV2Response", "object"));
  types::ModelInfoBySalesUnitMap out;
  constexpr int64_t kIntMin = std::numeric_limits<int>::min(), kIntMax = std::numeric_limits<int>::max();
  for (const auto& [member, info] : doc->items()) {
    if (info.is_null()) continue;
    if (!info.is_object()) return Unexpected(Mismatch(info, member, "ModelInfo"));
    int64_t id = 0, variant = 0;
    std::string unitName, variantName, endOfLife, endOfSupport;
    if (auto r = All(Int(info, "id", &id, kIntMin, kIntMax), Text(info, "salesUnitName", &unitName),
                     Int(info, "productVariantId", &variant, kIntMin, kIntMax),
                     Text(info, "productVariantName", &variantName), Text(info, "endOfLife", &endOfLife),
                     Text(info, "endOfSupport", &endOfSupport));
        !r)
      return Unexpected(r.error());
    types::ModelReplacement repl;
    if (auto it = info.find("replacements"); it != info.end() && !it->is_null()) {
      if (!it->is_array()) return Unexpected(Mismatch(*it, "replacements", "[]Replacement"));
      for (const auto& r : *it) {
        if (!r.is_object()) return Unexpected(Mismatch(r, "replacements", "Replacement"));
        int64_t pid = 0;
        std::string name;
        // The catalogue's record holds the product ID in an int.
        if (auto ok = All(Int(r, "id", &pid, kIntMin, kIntMax), Text(r, "name", &name)); !ok)
          return Unexpected(ok.error());
        repl.Replacements.push_back({name, static_cast<int>(pid)});
      }
    }
    repl.Status = repl.Replacements.empty() ? "N/A" : "OK";
    types::DeviceModelBySalesUnit rec;
    rec.SalesUnitID = std::to_string(id);
    rec.ModelName = variantName;
    rec.ProductVariantID = static_cast<int>(variant);
    rec.EndOfLife = endOfLife;
    rec.EndOfSupport = endOfSupport;
    rec.ModelReplacement = std::move(repl);
    out[rec.SalesUnitID] = std::move(rec);
  }
  return out;
}

Result<deviceSwInfoAnswer> decodeDeviceSwInfo(std::string_view text) {
  auto doc = Parse(text);
  if (!doc) return Unexpected(doc.error());
  deviceSwInfoAnswer out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Unexpected(Mismatch(*doc, "getDeviceSwInfoResponse", "object"));
  if (auto it = doc->find("models"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(Mismatch(*it, "models", "map[string]deviceSwInfoModels"));
    for (const auto& [major, model] : it->items()) {
      deviceSwInfoFirmwares fw;
      if (!model.is_null()) {
        if (!model.is_object()) return Unexpected(Mismatch(model, "models", "deviceSwInfoModels"));
        auto f = model.find("firmwares");
        if (f != model.end() && !f->is_null()) {
          if (!f->is_object()) return Unexpected(Mismatch(*f, "firmwares", "deviceSwInfoFirmwares"));
          if (auto fin = f->find("final"); fin != f->end() && !fin->is_null()) {
            if (!fin->is_array()) return Unexpected(Mismatch(*fin, "final", "[]string"));
            for (const auto& k : *fin) {
              if (!k.is_string()) return Unexpected(Mismatch(k, "final", "string"));
              fw.final.push_back(k.get<std::string>());
            }
          }
          if (auto daily = f->find("daily"); daily != f->end() && !daily->is_null()) {
            if (!daily->is_object()) return Unexpected(Mismatch(*daily, "daily", "map[string]string"));
            for (const auto& [build, k] : daily->items()) {
              if (!k.is_string()) return Unexpected(Mismatch(k, "daily", "string"));
              fw.daily[build] = k.get<std::string>();
            }
          }
        }
      }
      out.models[major] = std::move(fw);
    }
  }
  if (auto it = doc->find("firmwareMap"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(Mismatch(*it, "firmwareMap", "map[string]deviceSwInfoFirmware"));
    for (const auto& [key, f] : it->items()) {
      if (f.is_null()) continue;
      if (!f.is_object()) return Unexpected(Mismatch(f, "firmwareMap", "deviceSwInfoFirmware"));
      deviceSwInfoFirmware e;
      if (auto r = All(Int(f, "firmwareId", &e.firmwareId, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()),
                       Text(f, "firmwareVersion", &e.firmwareVersion), Text(f, "track", &e.track),
                       Text(f, "externalLtsName", &e.externalLtsName), Text(f, "urlToBin", &e.urlToBin),
                       Text(f, "apiKeyToBin", &e.apiKeyToBin), Text(f, "hash", &e.hash),
                       Bool(f, "isLatest", &e.isLatest), Text(f, "releaseNotesPath", &e.releaseNotesPath));
          !r)
        return Unexpected(r.error());
      out.firmwareMap[key] = std::move(e);
    }
  }
  return out;
}

Result<FirmwareByHardwareID> parseResponse(const std::vector<std::string>& hardwareIDs,
                                           const deviceSwInfoAnswer& answer, const HostVerifier& check) {
  FirmwareByHardwareID out;
  // The entry of a firmware key, checked; none when the map lacks it.
  auto lookup = [&](const std::string& key) -> Result<const deviceSwInfoFirmware*> {
    auto it = answer.firmwareMap.find(key);
    if (it == answer.firmwareMap.end()) {
      nw::log::Warnf("malformed response key: %s does not exist in Firmware map", key);
      return nullptr;
    }
    if (auto r = check(it->second.urlToBin); !r) return Unexpected(r.error());
    return &it->second;
  };
  for (const auto& hwid : hardwareIDs) {
    auto model = answer.models.find(MajorHardwareID(hwid));
    if (model == answer.models.end()) continue;
    auto& entry = out[hwid];
    // Hardware IDs of one major ID get the same lists, once.
    if (!entry.Final.empty() || !entry.Daily.empty()) continue;
    for (const auto& key : model->second.final) {
      auto f = lookup(key);
      if (!f) return Unexpected(f.error());
      if (*f) entry.Final.push_back(ToFirmwareInfo(**f, "final"));
    }
    for (const auto& [build, key] : model->second.daily) {
      auto f = lookup(key);
      if (!f) return Unexpected(f.error());
      if (*f) entry.Daily[build] = ToFirmwareInfo(**f, "daily");
    }
  }
  return out;
}

}  // namespace nw::devicemodel
