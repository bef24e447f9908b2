// The software-delivery service: what the cloud knows of device models.
//
//   POST /{env}/softwaredelivery/get-sn-info-v1
//     {"serialNumbers": [...], "key": K1}             (else 403)
//   200 {"salesUnitIds": {serial: id}}                  (serials it knows)
//
//   POST /{env}/softwaredelivery/get-device-model-info-v2
//     {"salesUnitIds": ["12", ...]}
//   200 {"12": {"id", "salesUnitName", "productVariantId", "productVariantName",
//               "endOfLife", "endOfSupport", "replacements": [{"id", "name"}]}}
//
//   POST /{env}/softwaredelivery/get-device-sw-info-v1
//     {"key": K2, "nwTrack", "trackedVexoOS", "models": {major: {version: [appIds]}},
//      "socs": {major: soc}}                            (else 403)
//   200 {"models": {major: {"firmwares": {"final": [fwKey], "daily": {build: fwKey}},
//                           "applications": {appId: [appKey]}}},
//        "firmwareMap": {fwKey: {"firmwareId", "firmwareVersion", "track", "externalLtsName",
//                                "urlToBin", "apiKeyToBin", "hash", "isLatest", "releaseNotesPath"}},
//        "applicationMap": {appKey: {"appId", "name", "version", "urlToBin", "apiKeyToBin", "hash"}}}
//
//   GET /{env}/softwaredelivery/get-supported-uvros
//   200 [{"id", "name", "hidden", "allowDowngrade", "isPrebundled"}]  (state "supportedApps")
//
//   POST /{env}/softwaredelivery/get-pub-firmware-key {"cameraGroup": G}
//   200 the PEM of the group (state "firmwareKeys": {group: PEM}); 404 for
//   an unknown group
//
// The device-software request must carry the three site headers
// (X-Vexo-Pal-Site-Id, -Org-Id, -Site-Version) and "Content-Type:
// application/json" (else 400); "applications" of a model maps a firmware
// version to its app keys.
//
// State, from the configuration or PUT /control/softwaredelivery (members
// given replace the module's):
//   {"keys": {"serialNumbers": K1, "deviceSoftware": K2},
//    "salesUnits": {serial: id}, "modelInfo": {id: {...}}, "firmware": {major: {"final", "daily"}},
//    "firmwareMap": {...}, "applications": {major: {version: [appKey]}}, "applicationMap": {...},
//    "supportedApps": [...], "firmwareKeys": {group: PEM}}
//
// Until the configuration or a control call replaces them, "firmware",
// "firmwareMap", "applications", "applicationMap", "supportedApps" and
// "firmwareKeys" hold the demo software (demo_software.hpp). A "urlToBin"
// that is a path ("/fixed/downloads/x") is answered as a URL of the
// simulator's own listener.
//
// Faults per path, POST /control/softwaredelivery/faults
//   {"path": "/get-sn-info-v1", "times": N (absent: until cleared), and one of
//    "status": 400|404|408|500|503 | "statuses": [404, 408, 500, 503] (one per call, then
//    the normal answer) | "delayMs": N | "close": true | "extraMember": true |
//    "oversize": true | "foreignURL": true | "missingFinalKey": true | "forbidden": true
//    (403 with a JSON error object) | "notJSON": true (200 with a body that is no JSON) |
//    "missingAppKey": true (an app key the answer's "applicationMap" lacks)}
// DELETE /control/softwaredelivery/faults clears them. The oversized
// answers are 307201 bytes (model information) and 104857601 bytes (the
// others), streamed.
//
// Warranty registration of site devices, a site request (checked like the
// other site modules' requests):
//   POST /{env}/softwaredelivery/warranty-register-device-v1
//        {"devices": [{"serial", "model", "firmware"}], "orgId", "nwVersion"}
//        -> 200 {"devices": [{"serial", "warranty": {...}}], "estimatedSecondsUntilRegistrationIsReady": N}
//   POST /control/warranty {"warranties": {"SERIAL": {"warrantyYears": 3, "infoMissing": false,
//                                                      "startDate": "...", "endDate": "..."}},
//                           "ready": ["SERIAL"], "estimatedSeconds": 5, "clear": true}
// A serial is answered when it was asked for, has a warranty set and is
// ready (every serial with a warranty is ready unless "ready" lists some);
// serials are matched exactly as asked. State "warrantyRequests": the
// requests' serials in order.

#include <deque>
#include <set>

#include "cloudsim/demo_software.hpp"
#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

// A value of the state in a record of an answer.
OJ O(const J& j) { return OJ::parse(j.dump()); }

const char* const kPaths[] = {"/get-sn-info-v1", "/get-device-model-info-v2", "/get-device-sw-info-v1",
                              "/get-supported-uvros", "/get-pub-firmware-key"};
const char* const kWarrantyPath = "/warranty-register-device-v1";

struct PathFault {
  std::string path;
  int times = -1;
  int status = 0;
  int delayMs = 0;
  bool close = false, extraMember = false, oversize = false, foreignURL = false, missingFinalKey = false;
  bool forbidden = false, notJSON = false, missingAppKey = false;
  std::deque<int> statuses;

  J ToJSON() const {
    J j = {{"path", path}, {"times", times}};
    if (status) j["status"] = status;
    if (delayMs) j["delayMs"] = delayMs;
    for (auto [name, on] : {std::pair{"close", close}, {"extraMember", extraMember}, {"oversize", oversize},
                            {"foreignURL", foreignURL}, {"missingFinalKey", missingFinalKey}, {"forbidden", forbidden},
                            {"notJSON", notJSON}, {"missingAppKey", missingAppKey}})
      if (on) j[name] = true;
    if (!statuses.empty()) j["statuses"] = J(std::vector<int>(statuses.begin(), statuses.end()));
    return j;
  }
};

Expected<PathFault> FaultFromJSON(const J& j) {
  if (!j.is_object()) return Fail("a fault is an object");
  PathFault f;
  f.path = j.value("path", std::string());
  bool known = false;
  for (const char* p : kPaths) known = known || f.path == p;
  if (!known)
    return Fail("path: one of /get-sn-info-v1, /get-device-model-info-v2, /get-device-sw-info-v1, "
                "/get-supported-uvros, /get-pub-firmware-key");
  int kinds = 0;
  for (const auto& [k, v] : j.items()) {
    if (k == "path") continue;
    if (k == "times") {
      if (!v.is_number_integer()) return Fail("times: a number");
      f.times = v.get<int>();
    } else if (k == "status") {
      if (!v.is_number_integer()) return Fail("status: a number");
      f.status = v.get<int>();
      if (f.status < 100 || f.status > 599) return Fail("status: 100 to 599");
      ++kinds;
    } else if (k == "delayMs") {
      if (!v.is_number_integer() || v.get<int>() <= 0 || v.get<int>() > 600000) return Fail("delayMs: 1 to 600000");
      f.delayMs = v.get<int>();
      ++kinds;
    } else if (k == "statuses") {
      if (!v.is_array() || v.empty()) return Fail("statuses: a list of statuses");
      for (const auto& st : v) {
        if (!st.is_number_integer() || st.get<int>() < 100 || st.get<int>() > 599) return Fail("statuses: 100 to 599");
        f.statuses.push_back(st.get<int>());
      }
      ++kinds;
    } else if (v.is_boolean() && v.get<bool>() &&
               (k == "close" || k == "extraMember" || k == "oversize" || k == "foreignURL" || k == "missingFinalKey" ||
                k == "forbidden" || k == "notJSON" || k == "missingAppKey")) {
      (k == "close" ? f.close : k == "extraMember" ? f.extraMember : k == "oversize" ? f.oversize
                                : k == "foreignURL" ? f.foreignURL : k == "missingFinalKey" ? f.missingFinalKey
                                : k == "forbidden" ? f.forbidden : k == "notJSON" ? f.notJSON : f.missingAppKey) = true;
      ++kinds;
    } else {
      return Fail("unknown fault member " + k);
    }
  }
  if (kinds != 1) return Fail("a fault names exactly one kind");
  return f;
}

class SoftwareDelivery : public Module {
 public:
  explicit SoftwareDelivery(Services& s) : services_(s) {
    snKey_ = RandomHex(16);
    swKey_ = "soft_" + RandomHex(4);
    // The demo fleet's newer firmware and app, until replaced.
    if (const auto& demo = DefaultSoftware(); demo.error.empty()) (void)ApplyLocked(demo.softwareDelivery);
  }

  std::string Name() const override { return "softwaredelivery"; }

  Status Configure(const nlohmann::json& cfg) override {
    if (cfg.is_null()) return {};
    std::lock_guard l(mu_);
    return ApplyLocked(cfg);
  }

  nlohmann::json Check(const Request& r) const override {
    if (r.path != kWarrantyPath) return Module::Check(r);
    return CheckSiteRequest(r, {.digest = true, .token = true, .plainDigest = true}, services_);
  }

  Answer Serve(const Request& r) override {
    if (r.path == kWarrantyPath) {
      if (r.method != "POST") return Answer::Message(405, "Method Not Allowed");
      return Warranty(r);
    }
    bool known = false;
    for (const char* p : kPaths) known = known || r.path == p;
    if (!known) return Answer::Message(404, "Not Found");
    bool get = r.path == std::string("/get-supported-uvros");
    if (r.method != (get ? "GET" : "POST")) return Answer::Message(405, "Method Not Allowed");
    J body = get ? J::object() : J::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Answer::Message(400, "the body is no JSON object");

    std::lock_guard l(mu_);
    std::optional<PathFault> fault = TakeFaultLocked(r.path);
    if (fault) {
      if (fault->status) return Answer::Message(fault->status, "simulated failure");
      if (!fault->statuses.empty()) return Answer::Message(fault->statuses.front(), "simulated failure");
      if (fault->close) return Answer{200, "application/json", "", {}, true, 0, 0};
      if (fault->forbidden) return Answer::JSON(403, {{"error", "forbidden"}, {"message", "simulated refusal"}});
      if (fault->notJSON) return Answer::Text(200, "<html>this is no JSON</html>");
    }
    if (r.path == std::string("/get-device-sw-info-v1")) {
      for (const char* h : {"X-Vexo-Pal-Site-Id", "X-Vexo-Pal-Org-Id", "X-Vexo-Pal-Site-Version"})
        if (!r.Header(h)) return Answer::Message(400, std::string("missing header ") + h);
      const std::string* ct = r.Header("Content-Type");
      if (!ct || ct->rfind("application/json", 0) != 0) return Answer::Message(400, "Content-Type must be application/json");
    }
    if (get) {
      Answer a = Answer::JSON(200, supportedApps_);
      if (fault && fault->delayMs) a.stallMs = fault->delayMs;
      if (fault && fault->oversize) {
        a.streamBytes = 104857601;
        a.body = "[";
      }
      return a;
    }
    if (r.path == std::string("/get-pub-firmware-key")) {
      std::string group = body.value("cameraGroup", std::string());
      if (!firmwareKeys_.contains(group)) return Answer::Message(404, "no key for this camera group");
      Answer a{200, "application/x-pem-file", firmwareKeys_[group].get<std::string>(), {}};
      if (fault && fault->delayMs) a.stallMs = fault->delayMs;
      return a;
    }
    Answer a = AnswerLocked(r.path, body, fault);
    if (fault && fault->delayMs) a.stallMs = fault->delayMs;
    if (fault && fault->oversize && a.status == 200) {
      a.streamBytes = r.path == "/get-device-model-info-v2" ? 307201 : 104857601;
      a.body = "{\"pad\":\"";
    }
    return a;
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    J faults = J::array();
    for (const auto& f : faults_) faults.push_back(f.ToJSON());
    return {{"keys", {{"serialNumbers", snKey_}, {"deviceSoftware", swKey_}}},
            {"salesUnits", salesUnits_},
            {"modelInfo", modelInfo_},
            {"firmware", firmware_},
            {"firmwareMap", firmwareMap_},
            {"applications", applications_},
            {"applicationMap", applicationMap_},
            {"supportedApps", supportedApps_},
            {"firmwareKeys", firmwareKeys_},
            {"faults", faults},
            {"warrantyRequests", warrantyRequests_}};
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path == "/control/softwaredelivery") {
      if (method != "PUT") return Answer::Message(405, "use PUT");
      std::lock_guard l(mu_);
      if (auto r = ApplyLocked(body); !r) return Answer::Message(400, r.error());
      return Answer::JSON(200, J::object());
    }
    if (path == "/control/warranty") {
      if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
      std::lock_guard l(mu_);
      if (body.contains("warranties") && body["warranties"].is_object())
        for (const auto& [k, v] : body["warranties"].items()) warranties_[k] = v;
      if (body.contains("ready")) ready_ = body["ready"].get<std::set<std::string>>(), readySet_ = true;
      if (body.contains("estimatedSeconds")) estimated_ = body["estimatedSeconds"].get<int64_t>();
      if (body.value("clear", false)) {
        warranties_.clear();
        ready_.clear();
        readySet_ = false;
        estimated_ = 0;
        warrantyRequests_ = J::array();
      }
      return Answer::JSON(200, J::object());
    }
    if (path == "/control/softwaredelivery/faults") {
      std::lock_guard l(mu_);
      if (method == "DELETE") {
        faults_.clear();
        return Answer::JSON(200, J::object());
      }
      if (method != "POST") return Answer::Message(405, "use POST or DELETE");
      auto f = FaultFromJSON(body);
      if (!f) return Answer::Message(400, f.error());
      faults_.push_back(*f);
      return Answer::JSON(200, f->ToJSON());
    }
    return std::nullopt;
  }

  void Settings(nlohmann::json& cloud) const override {
    std::lock_guard l(mu_);
    cloud["services"]["softwareDelivery"] = services_.BaseURL() + "/{env}/softwaredelivery";
    cloud["apiKeys"]["dsdSerialNumbers"] = snKey_;
    cloud["apiKeys"]["dsdDeviceSoftware"] = swKey_;
  }

 private:
  // A download address given as a path ("/fixed/downloads/x") is one on
  // the simulator's own listener.
  OJ OnListener(const OJ& url) const {
    if (url.is_string() && url.get<std::string>().starts_with("/")) return services_.BaseURL() + url.get<std::string>();
    return url;
  }

  Answer Warranty(const Request& r) {
    J body = J::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("devices") || !body["devices"].is_array() ||
        !body.value("orgId", J()).is_string() || !body.value("nwVersion", J()).is_string())
      return Answer::Message(400, "devices, orgId and nwVersion are required");
    std::lock_guard l(mu_);
    J asked = J::array(), answered = J::array();
    for (const auto& d : body["devices"]) {
      if (!d.is_object() || !d.value("serial", J()).is_string()) return Answer::Message(400, "serial");
      const std::string serial = d["serial"];
      asked.push_back(d);
      auto it = warranties_.find(serial);
      if (it == warranties_.end() || (readySet_ && !ready_.count(serial))) continue;
      answered.push_back({{"serial", serial}, {"warranty", it->second}});
    }
    warrantyRequests_.push_back({{"devices", asked}, {"orgId", body["orgId"]}, {"nwVersion", body["nwVersion"]}});
    return Answer::JSON(200, {{"devices", answered}, {"estimatedSecondsUntilRegistrationIsReady", estimated_}});
  }

  Status ApplyLocked(const J& cfg) {
    if (!cfg.is_object()) return Fail("softwaredelivery: an object was expected");
    for (const auto& [k, v] : cfg.items()) {
      if (k == "keys") {
        if (!v.is_object()) return Fail("keys: an object");
        if (v.contains("serialNumbers")) snKey_ = v["serialNumbers"].get<std::string>();
        if (v.contains("deviceSoftware")) swKey_ = v["deviceSoftware"].get<std::string>();
      } else if (k == "supportedApps") {
        if (!v.is_array()) return Fail("supportedApps: a list");
        supportedApps_ = v;
      } else if (k == "firmwareKeys") {
        if (!v.is_object()) return Fail("firmwareKeys: an object");
        for (const auto& [g, pem] : v.items())
          if (!pem.is_string()) return Fail("firmwareKeys: a PEM text per camera group");
        firmwareKeys_ = v;
      } else if (k == "salesUnits" || k == "modelInfo" || k == "firmware" || k == "firmwareMap" ||
                 k == "applications" || k == "applicationMap") {
        if (!v.is_object()) return Fail(k + ": an object");
        (k == "salesUnits" ? salesUnits_ : k == "modelInfo" ? modelInfo_ : k == "firmware" ? firmware_
                         : k == "firmwareMap" ? firmwareMap_ : k == "applications" ? applications_
                                              : applicationMap_) = v;
      } else {
        return Fail("softwaredelivery: unknown member " + k);
      }
    }
    return {};
  }

  std::optional<PathFault> TakeFaultLocked(const std::string& path) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->path != path) continue;
      PathFault f = *it;
      if (!it->statuses.empty()) {
        it->statuses.pop_front();
        if (it->statuses.empty()) faults_.erase(it);
        return f;
      }
      if (it->times > 0 && --it->times == 0) faults_.erase(it);
      return f;
    }
    return std::nullopt;
  }

  Answer AnswerLocked(const std::string& path, const J& body, const std::optional<PathFault>& fault) {
    if (path == "/get-sn-info-v1") {
      if (body.value("key", std::string()) != snKey_) return Answer::Message(403, "Forbidden");
      OJ ids = OJ::object();
      std::map<std::string, J> sorted;
      if (body.contains("serialNumbers") && body["serialNumbers"].is_array())
        for (const auto& s : body["serialNumbers"])
          if (s.is_string() && salesUnits_.contains(s.get<std::string>())) sorted[s] = salesUnits_[s.get<std::string>()];
      for (const auto& [s, id] : sorted) ids[s] = O(id);
      OJ out = {{"salesUnitIds", ids}};
      if (fault && fault->extraMember) out["requestId"] = RandomUUID();
      return Answer{200, "application/json", out.dump(), {}, false, 0, 0};
    }
    if (path == "/get-device-model-info-v2") {
      OJ out = OJ::object();
      if (body.contains("salesUnitIds") && body["salesUnitIds"].is_array())
        for (const auto& id : body["salesUnitIds"]) {
          if (!id.is_string() || !modelInfo_.contains(id.get<std::string>())) continue;
          const J& m = modelInfo_[id.get<std::string>()];
          OJ rec;
          rec["id"] = O(m.contains("id") ? m["id"] : J(std::strtoll(id.get<std::string>().c_str(), nullptr, 10)));
          for (const char* k : {"salesUnitName", "productVariantId", "productVariantName", "endOfLife", "endOfSupport"})
            if (m.contains(k)) rec[k] = O(m[k]);
          if (m.contains("replacements")) {
            rec["replacements"] = OJ::array();
            for (const auto& r : m["replacements"]) rec["replacements"].push_back(OJ{{"id", O(r.value("id", J(0)))}, {"name", r.value("name", "")}});
          }
          out[id.get<std::string>()] = rec;
        }
      return Answer{200, "application/json", out.dump(), {}, false, 0, 0};
    }
    // get-device-sw-info-v1
    if (body.value("key", std::string()) != swKey_) return Answer::Message(403, "Forbidden");
    OJ models = OJ::object();
    std::map<std::string, bool> usedFw, usedApps;
    std::map<std::string, J> asked;
    if (body.contains("models") && body["models"].is_object())
      for (const auto& [major, v] : body["models"].items()) asked[major] = v;
    for (const auto& [major, v] : asked) {
      if (!firmware_.contains(major) && !applications_.contains(major)) continue;
      const J fw = firmware_.contains(major) ? firmware_[major] : J::object();
      OJ finalKeys = OJ::array();
      const J finalList = fw.value("final", J::array());
      for (const auto& k : finalList) {
        finalKeys.push_back(k.get<std::string>());
        usedFw[k.get<std::string>()] = true;
      }
      if (fault && fault->missingFinalKey) finalKeys.push_back("missing-" + major);
      OJ daily = OJ::object();
      std::map<std::string, J> sortedDaily;
      const J dailyKeys = fw.value("daily", J::object());
      for (const auto& [b, k] : dailyKeys.items()) sortedDaily[b] = k;
      for (const auto& [b, k] : sortedDaily) {
        daily[b] = k.get<std::string>();
        usedFw[k.get<std::string>()] = true;
      }
      OJ apps = OJ::object();
      if (applications_.contains(major))
        for (const auto& [version, keys] : applications_[major].items()) {
          apps[version] = O(keys);
          for (const auto& k : keys) usedApps[k.get<std::string>()] = true;
          if (fault && fault->missingAppKey) apps[version].push_back("missing-app-" + major);
        }
      models[major] = OJ{{"firmwares", OJ{{"final", finalKeys}, {"daily", daily}}}, {"applications", apps}};
    }
    OJ fwMap = OJ::object();
    bool foreignDone = false;
    for (const auto& [key, _] : usedFw) {
      if (!firmwareMap_.contains(key)) continue;
      const J& f = firmwareMap_[key];
      OJ rec;
      for (const char* k : {"firmwareId", "firmwareVersion", "track", "externalLtsName", "urlToBin", "apiKeyToBin",
                            "hash", "isLatest", "releaseNotesPath"})
        if (f.contains(k)) rec[k] = O(f[k]);
      if (rec.contains("urlToBin")) rec["urlToBin"] = OnListener(rec["urlToBin"]);
      if (fault && fault->foreignURL && !foreignDone) {
        rec["urlToBin"] = "https://downloads.elsewhere.example/firmware/" + key + ".bin";
        foreignDone = true;
      }
      fwMap[key] = rec;
    }
    OJ appMap = OJ::object();
    for (const auto& [key, _] : usedApps) {
      if (!applicationMap_.contains(key)) continue;
      const J& a = applicationMap_[key];
      OJ rec;
      for (const char* k : {"appId", "name", "version", "urlToBin", "apiKeyToBin", "hash"})
        if (a.contains(k)) rec[k] = O(a[k]);
      if (rec.contains("urlToBin")) rec["urlToBin"] = OnListener(rec["urlToBin"]);
      appMap[key] = rec;
    }
    OJ out = {{"models", models}, {"firmwareMap", fwMap}, {"applicationMap", appMap}};
    return Answer{200, "application/json", out.dump(), {}, false, 0, 0};
  }

  Services& services_;
  mutable std::mutex mu_;
  std::map<std::string, J> warranties_;
  std::set<std::string> ready_;
  bool readySet_ = false;
  int64_t estimated_ = 0;
  J warrantyRequests_ = J::array();
  std::string snKey_, swKey_;
  J salesUnits_ = J::object(), modelInfo_ = J::object(), firmware_ = J::object(), firmwareMap_ = J::object(),
    applications_ = J::object(), applicationMap_ = J::object(), supportedApps_ = J::array(), firmwareKeys_ = J::object();
  std::deque<PathFault> faults_;
};

}  // namespace

std::unique_ptr<Module> NewSoftwareDelivery(Services& s) { return std::make_unique<SoftwareDelivery>(s); }

}  // namespace nw::cloudsim
