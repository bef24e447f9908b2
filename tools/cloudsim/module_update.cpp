// The update server and the local upgrader app's stand-in.
//
//   GET /fixed/update/<path>          a placed file, 200; 404 for any other
//   POST /update on the upgrader port the upgrader app (below)
//
// State, from the configuration or PUT /control/update (members given
// replace those of the module; a file set to null is removed):
//   {"files": {"<path>": {
//      "content": text | "base64": text,  the file's bytes
//      "status": 404|500|...,             answered with this status instead
//      "pieceBytes": N,                   sent in pieces of N bytes (default 64 KiB)
//      "pieceDelayMs": N,                 a pause between pieces (a slow link)
//      "stallAfter": N, "stallMs": M      after N bytes nothing more for M ms
//   }},
//   "manifests": {"v3/stable": "3.273.0"}, a manifest {"Version": ...} at
//                                          "<key>/nodeward-manifest.json"
//   "publicKeyPem": PEM,                   written to the nodeward's settings as
//                                          the bundle signing key
//   "upgrader": {"status": 200|202|500}}   the upgrader app's answer (default 200)
//
// The upgrader app listens on a plain-HTTP loopback port of its own (the
// settings' "upgraderApp"); it records every request's method, path,
// "X-Secret", "Content-Type" (null when absent) and body, in the state's
// "upgrader.requests". DELETE /control/update forgets everything.

#include <map>

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

namespace {

using J = nlohmann::json;

struct File {
  std::string bytes;
  int status = 0;
  size_t pieceBytes = 0;
  int pieceDelayMs = 0;
  uint64_t stallAfter = 0;
  int stallMs = 0;
};

Expected<File> FileFromJSON(const J& j) {
  if (!j.is_object()) return Fail("a file is an object");
  File f;
  for (const auto& [k, v] : j.items()) {
    if (k == "content") {
      if (!v.is_string()) return Fail("content: a text");
      f.bytes = v.get<std::string>();
    } else if (k == "base64") {
      auto d = v.is_string() ? Base64Decode(v.get<std::string>()) : std::nullopt;
      if (!d) return Fail("base64: standard Base64 text");
      f.bytes = std::move(*d);
    } else if (k == "status") {
      if (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599) return Fail("status: 100 to 599");
      f.status = v.get<int>();
    } else if (k == "pieceBytes") {
      if (!v.is_number_unsigned() || v.get<uint64_t>() < 1 || v.get<uint64_t>() > (1u << 20))
        return Fail("pieceBytes: 1 to 1048576");
      f.pieceBytes = v.get<size_t>();
    } else if (k == "pieceDelayMs" || k == "stallMs") {
      if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 600000) return Fail(k + ": 0 to 600000");
      (k == "pieceDelayMs" ? f.pieceDelayMs : f.stallMs) = v.get<int>();
    } else if (k == "stallAfter") {
      if (!v.is_number_unsigned()) return Fail("stallAfter: a number");
      f.stallAfter = v.get<uint64_t>();
    } else {
      return Fail("unknown file member " + k);
    }
  }
  return f;
}

bool CleanPath(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.find("..") != std::string::npos) return false;
  for (unsigned char c : p)
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') return false;
  return true;
}

class Update : public Module {
 public:
  explicit Update(Services& s) : services_(s) {}

  std::string Name() const override { return "update"; }
  bool Fixed() const override { return true; }

  Status Configure(const nlohmann::json& cfg) override {
    if (cfg.is_null()) return {};
    std::lock_guard l(mu_);
    return ApplyLocked(cfg);
  }

  Answer Serve(const Request& r) override {
    if (r.method != "GET" && r.method != "HEAD") return Answer::Message(405, "Method Not Allowed");
    std::string name = r.path.size() > 1 ? r.path.substr(1) : "";
    std::lock_guard l(mu_);
    auto it = files_.find(name);
    if (it == files_.end()) return Answer::Message(404, "Not Found");
    const File& f = it->second;
    if (f.status) return Answer::Message(f.status, "simulated failure");
    Answer a;
    a.status = 200;
    a.contentType = "application/octet-stream";
    a.body = f.bytes;
    if (f.bytes.empty() || (!f.pieceBytes && !f.pieceDelayMs && !f.stallAfter)) return a;
    a.streamBytes = f.bytes.size();
    a.pieceBytes = f.pieceBytes;
    a.pieceDelayMs = f.pieceDelayMs;
    a.holdAfter = f.stallAfter;
    a.holdMs = f.stallMs;
    return a;
  }

  // The upgrader app, reached only through its own port.
  Answer ServeUpgrader(const Request& r) {
    const std::string* secret = r.Header("X-Secret");
    const std::string* type = r.Header("Content-Type");
    std::lock_guard l(mu_);
    upgraderRequests_.push_back({{"method", r.method},
                                 {"path", r.target},
                                 {"secret", secret ? J(*secret) : J(nullptr)},
                                 {"contentType", type ? J(*type) : J(nullptr)},
                                 {"body", r.body}});
    if (upgraderRequests_.size() > 1000) upgraderRequests_.erase(upgraderRequests_.begin());
    if (r.method != "POST" || r.target != "/update") return Answer::Text(404, "404 page not found\n");
    return Answer::Text(upgraderStatus_, "");
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    J files = J::array();
    for (const auto& [name, f] : files_) files.push_back(name);
    return {{"files", files},
            {"upgrader", {{"status", upgraderStatus_}, {"requests", upgraderRequests_}, {"url", services_.UpgraderURL()}}},
            {"baseURL", services_.BaseURL() + "/fixed/update/"}};
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/update") return std::nullopt;
    std::lock_guard l(mu_);
    if (method == "DELETE") {
      files_.clear();
      publicKeyPem_.clear();
      upgraderStatus_ = 200;
      upgraderRequests_ = J::array();
      return Answer::JSON(200, J::object());
    }
    if (method != "PUT") return Answer::Message(405, "use PUT or DELETE");
    if (auto r = ApplyLocked(body); !r) return Answer::Message(400, r.error());
    return Answer::JSON(200, J::object());
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["fixed"]["updateServer"] = services_.BaseURL() + "/fixed/update/";
    cloud["fixed"]["upgraderApp"] = services_.UpgraderURL();
    std::lock_guard l(mu_);
    if (!publicKeyPem_.empty()) cloud["publicKeys"]["updateBundle"] = publicKeyPem_;
  }

 private:
  Status ApplyLocked(const J& cfg) {
    if (!cfg.is_object()) return Fail("update: an object was expected");
    // Checked as a whole first: a refused call changes nothing.
    std::map<std::string, std::optional<File>> files;
    std::optional<std::string> key;
    std::optional<int> status;
    for (const auto& [k, v] : cfg.items()) {
      if (k == "files") {
        if (!v.is_object()) return Fail("files: an object");
        for (const auto& [name, spec] : v.items()) {
          if (!CleanPath(name)) return Fail("files: " + name + " is not a clean relative path");
          if (spec.is_null()) {
            files[name] = std::nullopt;
            continue;
          }
          auto f = FileFromJSON(spec);
          if (!f) return Fail("files." + name + ": " + f.error());
          files[name] = std::move(*f);
        }
      } else if (k == "manifests") {
        if (!v.is_object()) return Fail("manifests: an object");
        for (const auto& [folder, version] : v.items()) {
          if (!CleanPath(folder) || !version.is_string()) return Fail("manifests: {\"<folder>\": version text}");
          File f;
          f.bytes = J{{"Version", version.get<std::string>()}}.dump();
          files[folder + "/nodeward-manifest.json"] = std::move(f);
        }
      } else if (k == "publicKeyPem") {
        if (!v.is_string()) return Fail("publicKeyPem: a PEM text");
        key = v.get<std::string>();
      } else if (k == "upgrader") {
        if (!v.is_object() || !v.contains("status") || !v["status"].is_number_integer()) return Fail("upgrader: {\"status\"}");
        int s = v["status"].get<int>();
        if (s < 100 || s > 599) return Fail("upgrader.status: 100 to 599");
        status = s;
      } else {
        return Fail("update: unknown member " + k);
      }
    }
    for (auto& [name, f] : files) {
      if (f) files_[name] = std::move(*f);
      else files_.erase(name);
    }
    if (key) publicKeyPem_ = *key;
    if (status) upgraderStatus_ = *status;
    return {};
  }

  Services& services_;
  mutable std::mutex mu_;
  std::map<std::string, File> files_;
  std::string publicKeyPem_;
  int upgraderStatus_ = 200;
  J upgraderRequests_ = J::array();
};

}  // namespace

std::unique_ptr<Module> NewUpdate(Services& s) { return std::make_unique<Update>(s); }

Answer ServeUpgraderApp(Module& update, const Request& r) { return static_cast<Update&>(update).ServeUpgrader(r); }

}  // namespace nw::cloudsim
