// The metrics gateway of each environment, and the IP echo endpoint.
//
//   POST /{env}/metricsgw/onboard            the plugin's public key (PKCS #1 PEM), with
//                                            X-Vexo-Qyx-Body-Digest (Base64 SHA-256 of the body) and
//                                            X-Vexo-Pal-Site-Jwt (PS512, the site's MQTT key) -> 200
//   POST /{env}/metricsgw/v2/devicemetrics   -> 202       POST .../servicemetrics -> 200
//   POST /{env}/metricsgw/logs               -> 200       GET  .../optin -> 200 {"HasOptin"}
//   GET  /{env}/metricsgw/client_ids/org     -> 200 branding, or 404 without
//   GET  /{env}/metricsgw/coredumps/filter   -> 200 {"devices": the asked ones the filter keeps}
//   POST /{env}/metricsgw/devices            -> 204       GET  .../location -> 200 {"country", "us_state"}
//   POST /{env}/metricsgw/artifacts/presign  -> 201 {"data": {"presignedCepUrl", "presignedS3Url",
//                                            "signedHeaders"}}: an address of the upload sink below
//   PUT  /{env}/metricsgw/sink/{id}          the upload sink: the body streamed to a file of the sink
//                                            folder, its size and SHA-256 recorded; the signed headers
//                                            must come along (else 403) -> 200
//   GET  /{env}/ipecho                       the caller's address (with "\n" when lineFeed is set)
//
// Every endpoint but "/onboard" needs X-Vexo-Qyx-Jwt: a PS256 JWS of the
// site's stored plugin key (else 401), and a gzip body (else 400), which is
// recorded inflated. Control:
//
//   POST /control/metricsgw {"optin", "branding": {...} | null, "location": {"country", "us_state"},
//                            "coredumpSerials": [...] | null, "coredumpAnswer": [serials] | null, "faults": [{"path", "status" | "close" | "delayMs",
//                            "times" (-1: until cleared)}], "clear": true, "sinkDir": folder,
//                            "sinkFaults": [{"mode": "403" | "resetAtStart" | "resetAfter", "afterBytes"}]}
//   (each sink fault serves one upload, in order; "403" answers with an empty body)
//   PUT  /control/ipecho {"lineFeed": true}
//
// State: "pluginKeys" (site -> PEM), "onboardings" (each with its checks),
// "received" (method, path, headers, body, jwt check, gzip), "deviceReports",
// "batchSizes", "logLines", "uploads" (id, file, bytes, sha256, headers, complete, status).

#include <openssl/evp.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

// One scripted fault, matched by exact path. A status of 0 with close false means delay only, and
// times counts the uses left: -1 never runs out, 0 is used up.
struct Fault {
  std::string path;
  int status = 0;
  bool close = false;
  int delayMs = 0;
  int times = -1;
};

// Methods here take mu_ themselves and the mutex is not recursive, so TakeFault, Record, Onboard
// and Route must be called without it. Serve runs its checks in a fixed order and records a
// request before it decides on the answer.
class MetricsGateway : public Module {
 public:
  explicit MetricsGateway(Services& s) : services_(s) {}
  std::string Name() const override { return "metricsgw"; }

  Answer Serve(const Request& r) override {
    // The fault is taken before any check, so a request that then ends in a 401 or 400 has still
    // used up one of its times, though the fault itself is not applied to that answer.
    std::optional<Fault> faulted = TakeFault(r.path);
    if (r.path == "/onboard") return Apply(faulted, [&] { return Onboard(r); });
    nlohmann::json rec = {{"method", r.method}, {"path", r.path}, {"headers", nlohmann::json::array()}};
    for (const auto& [k, v] : r.headers) rec["headers"].push_back({k, v});
    // The plugin token first: a refused token is a 401 whatever the body.
    const std::string* site = r.Header("X-Vexo-Pal-Site-Id");
    const std::string* jwt = r.Header("X-Vexo-Qyx-Jwt");
    std::string why;
    nlohmann::json token;
    {
      // The lock lasts only for the key lookup and the verification, since Record and Route lock
      // mu_ again further down.
      std::lock_guard l(mu_);
      // Without a site header the lookup yields end(), the same as for an unknown site. The
      // missing token is tested first, so it is the reason recorded when both are absent.
      auto key = site ? keys_.find(*site) : keys_.end();
      if (!jwt || jwt->empty()) why = "X-Vexo-Qyx-Jwt missing";
      else if (key == keys_.end()) why = "no plugin key onboarded for the site";
      else if (auto v = VerifyPS256PKCS1(*jwt, key->second); !v) why = v.error();
      else token = *v;
    }
    rec["jwt"] = why.empty() ? nlohmann::json{{"ok", true}, {"header", token["header"]}, {"claims", token["claims"]}}
                             : nlohmann::json{{"ok", false}, {"why", why}};
    // The limit passed is 8 * 1,048,576 = 8,388,608 bytes. Inflating comes before the 401 so that
    // the record of a refused request still holds its readable body.
    auto plain = Gunzip(r.body, 8u << 20);
    rec["gzip"] = plain.has_value();
    rec["body"] = plain ? *plain : std::string();
    // Recording precedes both refusals, so that State also shows the requests that were turned
    // away and why.
    Record(rec);
    if (!why.empty()) return Answer::Message(401, "Unauthorized");
    if (!plain) return Answer::Message(400, "the body is not a gzip stream");
    return Apply(faulted, [&] { return Route(r, *plain); });
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/metricsgw") return std::nullopt;
    if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
    std::lock_guard l(mu_);
    // Clearing runs before the other members are read, so one request can drop the old records and
    // faults and set new ones. The plugin keys, opt-in, branding, location, core dump settings and
    // sink folder survive it.
    if (body.value("clear", false)) {
      received_.clear(), reports_.clear(), batches_.clear(), logLines_.clear(), onboardings_.clear(), faults_.clear();
      uploads_.clear(), sinkFaults_.clear(), presigned_.clear();
    }
    // A member that is present but not a boolean switches the opt-in off; an absent one leaves it
    // alone.
    if (body.contains("optin")) optin_ = body["optin"].is_boolean() && body["optin"].get<bool>();
    if (body.contains("branding")) branding_ = body["branding"];
    if (body.contains("location")) location_ = body["location"];
    if (body.contains("coredumpSerials")) coredumpSerials_ = body["coredumpSerials"];
    if (body.contains("coredumpAnswer")) coredumpAnswer_ = body["coredumpAnswer"];
    if (body.contains("sinkDir") && body["sinkDir"].is_string()) sinkDir_ = body["sinkDir"].get<std::string>();
    if (body.contains("sinkFaults") && body["sinkFaults"].is_array()) {
      // The list is replaced, not extended, so an empty array cancels the sink faults still
      // waiting.
      sinkFaults_.clear();
      for (const auto& f : body["sinkFaults"])
        if (f.is_object()) sinkFaults_.push_back({f.value("mode", ""), f.value("afterBytes", uint64_t{0})});
    }
    // Keys have their own switch because "clear" keeps them. Afterwards a site gets 401 until it
    // onboards again.
    if (body.contains("forgetKeys") && body["forgetKeys"].is_boolean() && body["forgetKeys"].get<bool>()) keys_.clear();
    if (body.contains("faults") && body["faults"].is_array()) {
      faults_.clear();
      for (const auto& f : body["faults"]) {
        if (!f.is_object()) continue;
        Fault x;
        x.path = f.value("path", "");
        x.status = f.value("status", 0);
        x.close = f.value("close", false);
        // Delays are capped at 600000 ms, ten minutes. Without "times" the fault stays until the
        // list is replaced or cleared.
        x.delayMs = std::min(f.value("delayMs", 0), 600000);
        x.times = f.value("times", -1);
        faults_.push_back(x);
      }
    }
    return Answer::JSON(200, nlohmann::json::object());
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"pluginKeys", keys_},     {"onboardings", onboardings_}, {"received", nlohmann::json(received_)},
            {"deviceReports", reports_}, {"batchSizes", batches_},     {"logLines", nlohmann::json(logLines_)},
            {"uploads", uploads_}};
  }

  // Defined after FileSink, because it constructs one and needs the complete type, while FileSink
  // in turn uses members of this class.
  std::unique_ptr<BodySink> StreamBody(const Request& head) override;

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["metricsGateway"] = services_.BaseURL() + "/{env}/metricsgw";
  }

 private:
  // Returns a copy of the first usable entry for the path and counts it down. With times 2, two
  // requests get it; it then stays in the list at 0 and is skipped, so a later entry for the same
  // path takes over. Entries at -1 are never counted down and so hide later ones for that path.
  std::optional<Fault> TakeFault(const std::string& path) {
    std::lock_guard l(mu_);
    for (auto& f : faults_) {
      if (f.path != path || f.times == 0) continue;
      if (f.times > 0) --f.times;
      return f;
    }
    return std::nullopt;
  }

  // The fault's answer, or the module's own after the fault's delay.
  static Answer Apply(const std::optional<Fault>& f, const std::function<Answer()>& own) {
    if (!f) return own();
    // A status or close replaces the module's own work, so own() is not run: a faulted onboarding
    // stores no key. Status 503 answers 503, close alone builds a 500 marked for closing, and a
    // delay alone runs own() and only sets stallMs.
    Answer a = f->status || f->close ? Answer::Message(f->status ? f->status : 500, "scripted fault") : own();
    a.close = f->close;
    a.stallMs = f->delayMs;
    return a;
  }

  // Collects the failures of the digest, the site token and the key format, so the record shows
  // them together, while the 403 names just the first. The key is stored only when the list is
  // empty.
  Answer Onboard(const Request& r) {
    nlohmann::json failures = nlohmann::json::array();
    const std::string* digest = r.Header("X-Vexo-Qyx-Body-Digest");
    if (!digest || *digest != Base64Encode(Digest256(r.body))) failures.push_back("X-Vexo-Qyx-Body-Digest does not match");
    const std::string* org = r.Header("X-Vexo-Pal-Org-Id");
    const std::string* site = r.Header("X-Vexo-Pal-Site-Id");
    const std::string* jwt = r.Header("X-Vexo-Pal-Site-Jwt");
    nlohmann::json claims;
    // Each step needs the one before it, so this chain reports at most one failure. The last
    // argument to VerifyPS512 joins both IDs, as in "org1_site1".
    if (!org || !site) {
      failures.push_back("X-Vexo-Pal-Org-Id or X-Vexo-Pal-Site-Id missing");
    } else if (!jwt) {
      failures.push_back("X-Vexo-Pal-Site-Jwt missing");
    } else if (auto key = services_.SiteKey(*org, *site); !key) {
      failures.push_back("no site key for " + *org + "/" + *site);
    } else if (auto c = VerifyPS512(*jwt, *key, *org + "_" + *site); !c) {
      failures.push_back("X-Vexo-Pal-Site-Jwt: " + c.error());
    } else {
      claims = *c;
    }
    if (auto bad = CheckPKCS1PublicKey(r.body)) failures.push_back(*bad);
    nlohmann::json rec = {{"failures", failures}, {"siteJwtClaims", claims},
                          {"verifier", r.Header("X-Vexo-Verifier-Cloud-Env") ? *r.Header("X-Vexo-Verifier-Cloud-Env") : ""},
                          {"headers", nlohmann::json::array()}};
    for (const auto& [k, v] : r.headers) rec["headers"].push_back({k, v});
    std::lock_guard l(mu_);
    onboardings_.push_back(rec);
    if (!failures.empty()) return Answer::Message(403, failures[0].get<std::string>());
    // site cannot be null here, as a missing header has already added a failure. The PEM is kept
    // as posted, and a repeated onboarding replaces the site's earlier key.
    keys_[*site] = r.body;
    return Answer::JSON(200, nlohmann::json::object());
  }

  void Record(const nlohmann::json& rec) {
    std::lock_guard l(mu_);
    received_.push_back(rec);
    // Keeps the newest 1000 records; the oldest is dropped once the 1001st is in.
    if (received_.size() > 1000) received_.pop_front();
  }

  // Runs only after the token and gzip checks in Serve, with the inflated body, and holds mu_ for
  // the whole call.
  Answer Route(const Request& r, const std::string& body) {
    // Parsing does not throw. Text that is no JSON, such as log lines, gives a discarded value for
    // which is_object() is false, so the branches below can test j without a separate check.
    auto j = nlohmann::json::parse(body, nullptr, false);
    std::lock_guard l(mu_);
    if (r.path == "/v2/devicemetrics" && r.method == "POST") {
      // A body without a "devices" array counts as 0, so there is still one entry per post.
      batches_.push_back(j.is_object() && j.contains("devices") && j["devices"].is_array() ? j["devices"].size() : 0);
      return Answer{202, "application/json", "", {}, false, 0, 0};
    }
    if (r.path == "/servicemetrics" && r.method == "POST") return Answer::JSON(200, nlohmann::json::object());
    if (r.path == "/logs" && r.method == "POST") {
      // Splits at newlines and keeps empty lines, but a final newline adds none: "a\n\nb\n" gives
      // "a", "" and "b". A last line without a newline is taken up to the end of the body, and
      // start then passes the size and ends the loop.
      size_t start = 0;
      while (start < body.size()) {
        size_t nl = body.find('\n', start);
        if (nl == std::string::npos) nl = body.size();
        logLines_.push_back(body.substr(start, nl - start));
        if (logLines_.size() > 5000) logLines_.pop_front();
        start = nl + 1;
      }
      return Answer::JSON(200, nlohmann::json::object());
    }
    if (r.path == "/optin" && r.method == "GET") return Answer::JSON(200, {{"HasOptin", optin_}});
    if (r.path == "/client_ids/org" && r.method == "GET") {
      if (branding_.is_null()) return Answer::Message(404, "Not Found");
      return Answer::JSON(200, branding_);
    }
    if (r.path == "/coredumps/filter" && r.method == "GET") {
      nlohmann::json out = nlohmann::json::array();
      // A scripted answer wins over the serial filter and ignores the request's body.
      if (coredumpAnswer_.is_array()) {
        // Scripted: these serials in this order, whatever was asked.
        for (const auto& s : coredumpAnswer_) out.push_back({{"serial_number", s}, {"firmware_version", ""}});
        return Answer::JSON(200, {{"devices", out}});
      }
      if (j.is_object() && j.contains("devices") && j["devices"].is_array())
        for (const auto& d : j["devices"]) {
          // A null filter keeps every asked device, and an empty array keeps none. Serials are
          // compared as JSON values, so the number 12 does not match the string "12".
          if (coredumpSerials_.is_null()) out.push_back(d);
          else if (coredumpSerials_.is_array() && d.is_object())
            for (const auto& s : coredumpSerials_)
              if (s == d.value("serial_number", nlohmann::json())) out.push_back(d);
        }
      return Answer::JSON(200, {{"devices", out}});
    }
    if (r.path == "/devices" && r.method == "POST") {
      reports_.push_back(j.is_object() ? j.value("serial_numbers", nlohmann::json()) : nlohmann::json());
      return Answer{204, "application/json", "", {}, false, 0, 0};
    }
    if (r.path == "/location" && r.method == "GET") return Answer::JSON(200, location_);
    if (r.path == "/artifacts/presign" && r.method == "POST") {
      if (!j.is_object() || !j.contains("data") || !j["data"].is_object() || j["data"].value("type", "") != "coredump")
        return Answer::Message(400, "a coredump presign request expected");
      std::string id = RandomHex(8), token = RandomHex(16);
      // Bounds the map by emptying it whole: with 1001 entries stored, the next presign forgets
      // them all, and uploads to those earlier addresses then get 403.
      if (presigned_.size() > 1000) presigned_.clear();
      presigned_[id] = token;
      std::string base = services_.BaseURL() + "/" + r.env + "/metricsgw/sink/" + id;
      return Answer::JSON(201, {{"data",
                                 {{"presignedCepUrl", base},
                                  {"presignedS3Url", base + "?copy=1"},
                                  {"signedHeaders", {{"X-Sink-Token", token}}}}}});
    }
    return Answer::Message(404, "Not Found");
  }

  Services& services_;
  mutable std::mutex mu_;
  // Site ID to the plugin's public key PEM; the tokens of later requests are verified against it.
  std::map<std::string, std::string> keys_;
  std::vector<nlohmann::json> onboardings_;
  std::deque<nlohmann::json> received_;
  nlohmann::json reports_ = nlohmann::json::array();
  std::vector<size_t> batches_;
  std::deque<std::string> logLines_;
  std::vector<Fault> faults_;
  bool optin_ = true;
  // Null means no branding, which "/client_ids/org" answers with 404.
  nlohmann::json branding_ = nullptr;
  nlohmann::json location_ = {{"country", "SE"}, {"us_state", ""}};
  nlohmann::json coredumpSerials_ = nullptr;
  nlohmann::json coredumpAnswer_ = nullptr;
  struct SinkFault {
    std::string mode;
    uint64_t afterBytes = 0;
  };
  std::deque<SinkFault> sinkFaults_;
  std::string sinkDir_ = std::filesystem::temp_directory_path().string();
  std::map<std::string, std::string> presigned_;  // sink ID -> signed token
  nlohmann::json uploads_ = nlohmann::json::array();

  // FileSink adds its finished record to uploads_ under mu_, both of which are private.
  friend class FileSink;
};

// One upload into a file: counted, hashed, checked.
class FileSink : public BodySink {
 public:
  // Opens the file only for a signed upload, and "wb" truncates what an earlier upload to the same
  // ID left. An unsigned body is still counted and hashed, so its record is complete too.
  FileSink(MetricsGateway& gw, nlohmann::json record, std::string file, bool signedOK, std::string fault,
           uint64_t afterBytes)
      : gw_(gw), record_(std::move(record)), file_(std::move(file)), signed_(signedOK), fault_(std::move(fault)),
        after_(afterBytes) {
    md_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
    if (signed_) f_ = std::fopen(file_.c_str(), "wb");
  }
  // Closes the file of an upload that never reached Finish; Finish sets f_ to null, so it is not
  // closed twice.
  ~FileSink() override {
    if (f_) std::fclose(f_);
    EVP_MD_CTX_free(md_);
  }
  bool ResetAtStart() const override { return fault_ == "resetAtStart"; }
  bool Write(std::string_view piece) override {
    // The piece that would pass the limit is refused whole, before it is counted or written. With
    // afterBytes 10000 and pieces of 4096, two pass (8192 bytes) and the third, making 12288,
    // returns false.
    if (fault_ == "resetAfter" && bytes_ + piece.size() > after_) return false;
    bytes_ += piece.size();
    EVP_DigestUpdate(md_, piece.data(), piece.size());
    // A short write is only noted and the upload goes on, so that Finish can answer 500 after the
    // whole body.
    if (f_ && std::fwrite(piece.data(), 1, piece.size(), f_) != piece.size()) ok_ = false;
    return true;
  }
  // Call it once: it finalizes the digest, closes the file, picks the answer and files the record.
  // mu_ is taken only at the end, so hashing and closing do not hold up other requests.
  Answer Finish(bool complete) override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, md, &n);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    // The high four bits come first: byte 0xa7 gives index 10, "a", then 7, "7".
    for (unsigned i = 0; i < n; ++i) hex += std::string{kHex[md[i] >> 4], kHex[md[i] & 15]};
    if (f_) {
      // fclose writes out buffered data, so a full disk may show only here; it must come before
      // the answer is chosen.
      if (std::fclose(f_) != 0) ok_ = false;
      f_ = nullptr;
    }
    Answer a = Answer::JSON(200, nlohmann::json::object());
    // The order matters: a bad signature wins over a scripted 403, and that over a failed write.
    if (!signed_) a = Answer::Message(403, "the signed headers do not match");
    else if (fault_ == "403") a = Answer{403, "application/json", "", {}};
    else if (!ok_) a = Answer::Message(500, "the sink could not store the body");
    record_["bytes"] = bytes_;
    record_["sha256"] = hex;
    record_["complete"] = complete;
    // An upload that broke off is recorded with status 0, whatever answer was built.
    record_["status"] = complete ? a.status : 0;
    record_["file"] = signed_ ? file_ : "";
    std::lock_guard l(gw_.mu_);
    gw_.uploads_.push_back(record_);
    return a;
  }

 private:
  MetricsGateway& gw_;
  nlohmann::json record_;
  std::string file_;
  bool signed_;
  std::string fault_;
  uint64_t after_;
  EVP_MD_CTX* md_ = nullptr;
  std::FILE* f_ = nullptr;
  uint64_t bytes_ = 0;
  bool ok_ = true;
};

// Judges an upload from its head alone, before the body arrives. A bad token does not stop it
// here: the sink takes the body in and Finish answers 403.
std::unique_ptr<BodySink> MetricsGateway::StreamBody(const Request& head) {
  if (head.method != "PUT" || head.path.rfind("/sink/", 0) != 0) return nullptr;
  // 6 is the length of "/sink/".
  std::string id = head.path.substr(6);
  nlohmann::json rec = {{"id", id}, {"headers", nlohmann::json::object()}};
  for (const auto& [k, v] : head.headers) rec["headers"][k] = v;
  const std::string* token = head.Header("X-Sink-Token");
  std::lock_guard l(mu_);
  auto it = presigned_.find(id);
  bool signedOK = it != presigned_.end() && token && *token == it->second;
  SinkFault fault;
  if (!sinkFaults_.empty()) {
    // Each upload takes one fault off the queue, even one whose token is wrong. With an empty
    // queue the default, an empty mode, means no fault.
    fault = sinkFaults_.front();
    sinkFaults_.pop_front();
  }
  // The ID becomes part of a file name, so only lowercase hex digits are accepted. An ID like
  // "../x" gets no file name and counts as unsigned, even if its token matched.
  bool plainID = !id.empty() && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  std::string file = plainID ? sinkDir_ + "/coredump-" + id + ".tgz" : "";
  // The sink keeps a reference to this gateway, which must outlive it. The constructor must not
  // lock mu_, as it is held here.
  return std::make_unique<FileSink>(*this, rec, file, signedOK && plainID, fault.mode, fault.afterBytes);
}

// Answers any GET with the peer address of the request; mu_ guards the line feed switch between
// Serve and Control.
class IPEcho : public Module {
 public:
  explicit IPEcho(Services& s) : services_(s) {}
  std::string Name() const override { return "ipecho"; }
  Answer Serve(const Request& r) override {
    if (r.method != "GET") return Answer::Message(405, "Method Not Allowed");
    std::lock_guard l(mu_);
    return Answer::Text(200, r.peer + (lineFeed_ ? "\n" : ""));
  }
  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/ipecho") return std::nullopt;
    if (method != "PUT" || !body.is_object()) return Answer::Message(405, "PUT an object");
    std::lock_guard l(mu_);
    // A body without "lineFeed" switches it off, so {} restores the default.
    lineFeed_ = body.value("lineFeed", false);
    return Answer::JSON(200, {{"lineFeed", lineFeed_}});
  }
  void Settings(nlohmann::json& cloud) const override { cloud["services"]["ipEcho"] = services_.BaseURL() + "/{env}/ipecho"; }

 private:
  Services& services_;
  std::mutex mu_;
  bool lineFeed_ = false;
};

}  // namespace

// The module keeps a reference to s, so the services must outlive it.
std::unique_ptr<Module> NewMetricsGateway(Services& s) { return std::make_unique<MetricsGateway>(s); }
std::unique_ptr<Module> NewIPEcho(Services& s) { return std::make_unique<IPEcho>(s); }

}  // namespace nw::cloudsim
