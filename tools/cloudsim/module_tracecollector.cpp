// The trace collector: OTLP JSON traces, gzip-compressed, posted to
// "/otlp/http/v1/traces" at the root of the collector's host (the
// "traceCollector" entry of the fixed endpoints). Every upload is kept,
// decoded, with what its request said about itself.
//
//   POST /otlp/http/v1/traces          -> 200 {"partialSuccess": {}}
//   GET  /control/state: "tracecollector": {"uploads": [{"gzip", "contentType", "body"}], "spans"}
//   DELETE /control/tracecollector     forget the uploads

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

namespace {

constexpr size_t kKeepUploads = 1000;

class TraceCollector : public Module {
 public:
  explicit TraceCollector(Services& s) : services_(s) {}
  std::string Name() const override { return "tracecollector"; }
  bool Fixed() const override { return true; }

  Answer Serve(const Request& r) override {
    if (r.path != "/otlp/http/v1/traces") return Answer::Message(404, "no such path");
    if (r.method != "POST") return Answer::Message(405, "Method Not Allowed");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Answer::Message(400, "an OTLP JSON object is expected");
    const std::string* enc = r.Header("Content-Encoding");
    const std::string* type = r.Header("Content-Type");
    size_t spans = 0;
    for (const auto& rs : body.value("resourceSpans", nlohmann::json::array()))
      for (const auto& ss : rs.value("scopeSpans", nlohmann::json::array()))
        spans += ss.value("spans", nlohmann::json::array()).size();
    std::lock_guard l(mu_);
    if (uploads_.size() < kKeepUploads)
      uploads_.push_back({{"gzip", enc && *enc == "gzip"}, {"contentType", type ? *type : ""}, {"body", body}});
    spans_ += spans;
    // What a collector answers a full success with in OTLP/HTTP JSON.
    return Answer::JSON(200, {{"partialSuccess", nlohmann::json::object()}});
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json&) override {
    if (path != "/control/tracecollector") return std::nullopt;
    if (method != "DELETE") return Answer::Message(405, "use DELETE");
    std::lock_guard l(mu_);
    uploads_ = nlohmann::json::array();
    spans_ = 0;
    return Answer::JSON(200, nlohmann::json::object());
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"uploads", uploads_}, {"spans", spans_}};
  }

  // The collector's base; the client puts the OTLP path on its host.
  void Settings(nlohmann::json& cloud) const override { cloud["fixed"]["traceCollector"] = services_.BaseURL(); }

 private:
  Services& services_;
  mutable std::mutex mu_;
  nlohmann::json uploads_ = nlohmann::json::array();
  size_t spans_ = 0;
};

}  // namespace

std::unique_ptr<Module> NewTraceCollector(Services& s) { return std::make_unique<TraceCollector>(s); }

}  // namespace nw::cloudsim
