// The logs service: takes batches of the site's in-memory log.
//
//   POST /{env}/logs   {"logs": [{"time", "logLevel", "caller", "message"}]}  -> 200; 413 above maxEntries
//   POST /control/logs {"maxEntries": N, "clear": true}
//
// State: the number of batches, each batch's size, and the last 5000
// entries received, in order.

#include <deque>

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

// Serve adds to batches_ and entries_, State reports them and Control sets the limit or empties
// them, all under mu_. Check touches none of these and takes no lock.
class Logs : public Module {
 public:
  explicit Logs(Services& s) : services_(s) {}
  std::string Name() const override { return "logs"; }
  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = true, .token = true}, services_);
  }

  Answer Serve(const Request& r) override {
    if (r.method != "POST" || r.path != "/") return Answer::Message(404, "Not Found");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("logs") || !body["logs"].is_array())
      return Answer::Message(400, "the body is not a log batch");
    // The whole batch is checked before anything is stored, so one bad entry refuses it all and
    // leaves the state unchanged.
    for (const auto& e : body["logs"])
      if (!e.is_object() || !e.value("time", nlohmann::json()).is_string() ||
          !e.value("logLevel", nlohmann::json()).is_number_integer() ||
          !e.value("caller", nlohmann::json()).is_string() || !e.value("message", nlohmann::json()).is_string())
        return Answer::Message(400, "an entry lacks time, logLevel, caller or message");
    std::lock_guard l(mu_);
    // A batch of exactly maxEntries_ is accepted. A refused one is not counted in batches_.
    if (maxEntries_ && body["logs"].size() > *maxEntries_) return Answer::Message(413, "Request Entity Too Large");
    batches_.push_back(body["logs"].size());
    for (auto& e : body["logs"]) {
      entries_.push_back(e);
      // Dropping the oldest after each push keeps the deque at 5000 or fewer. A first batch of
      // 6000 leaves its last 5000 entries here, while batches_ records 6000.
      if (entries_.size() > 5000) entries_.pop_front();
    }
    return Answer::JSON(200, nlohmann::json::object());
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/logs") return std::nullopt;
    if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
    std::lock_guard l(mu_);
    if (body.contains("maxEntries")) {
      // Any value that is no unsigned number, such as null or -1, removes the limit. 0 is a real
      // limit and refuses every batch that has entries.
      if (body["maxEntries"].is_number_unsigned()) maxEntries_ = body["maxEntries"].get<size_t>(); else maxEntries_.reset();
    }
    // Clearing leaves maxEntries_ as it is, so a limit set in the same call stays in force.
    if (body.value("clear", false)) batches_.clear(), entries_.clear();
    return Answer::JSON(200, nlohmann::json::object());
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"batches", batches_}, {"entries", nlohmann::json(entries_)}};
  }

  void Settings(nlohmann::json& cloud) const override { cloud["services"]["logs"] = services_.BaseURL() + "/{env}/logs"; }

 private:
  Services& services_;
  mutable std::mutex mu_;
  // Empty means no limit, which is the state at start.
  std::optional<size_t> maxEntries_;
  std::vector<size_t> batches_;
  std::deque<nlohmann::json> entries_;
};

}  // namespace

std::unique_ptr<Module> NewLogs(Services& s) { return std::make_unique<Logs>(s); }

}  // namespace nw::cloudsim
