// The uploader service: takes crash texts and profile archives as files.
//
//   PUT /{env}/uploader/panic/<name>       -> 200
//   PUT /{env}/uploader/profiling/<name>   -> 200; 413 above maxBytes
//   POST /control/uploader {"maxBytes": N, "clear": true}
//
// State: the files received, in order, each with its folder, name, size
// and content (Base64; kept up to 16 MiB each, the last 20 files).

#include <deque>

#include "cloudsim/module.hpp"
#include "cloudsim/sitechecks.hpp"

namespace nw::cloudsim {

namespace {

// Stores files sent with PUT to either of two folders and reports them back. Serve adds an upload
// to files_, Control changes the size limit or empties the list, and State returns the list as it
// stands. The three share maxBytes_ and files_ and take mu_ before touching them. Clearing the
// files leaves the limit in place, as Control handles the two members apart.
class Uploader : public Module {
 public:
  explicit Uploader(Services& s) : services_(s) {}
  std::string Name() const override { return "uploader"; }
  nlohmann::json Check(const Request& r) const override {
    return CheckSiteRequest(r, {.digest = true, .token = true}, services_);
  }

  Answer Serve(const Request& r) override {
    if (r.method != "PUT") return Answer::Message(405, "Method Not Allowed");
    std::string folder, name;
    // "/panic/a.txt" gives folder "panic" (7 characters less the two slashes) and name "a.txt".
    // With neither prefix the folder stays empty, which the next check turns into 404.
    for (const char* f : {"/panic/", "/profiling/"})
      if (r.path.rfind(f, 0) == 0) folder = std::string(f).substr(1, std::string(f).size() - 2), name = r.path.substr(std::string(f).size());
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos) return Answer::Message(404, "Not Found");
    std::lock_guard l(mu_);
    if (maxBytes_ && r.body.size() > *maxBytes_) return Answer::Message(413, "Request Entity Too Large");
    nlohmann::json f = {{"folder", folder}, {"name", name}, {"size", r.body.size()}};
    // A larger file is still listed with its true size but has no "content" member, so a reader
    // has to allow for its absence.
    if (r.body.size() <= kKeep) f["content"] = Base64Encode(r.body);
    files_.push_back(std::move(f));
    if (files_.size() > 20) files_.pop_front();
    return Answer::JSON(200, nlohmann::json::object());
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const nlohmann::json& body) override {
    if (path != "/control/uploader") return std::nullopt;
    if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
    std::lock_guard l(mu_);
    // Without the member the limit stays as it was; a value that is no unsigned number, such as
    // null or -1, lifts it. Zero is a real limit and refuses every body that is not empty.
    if (body.contains("maxBytes")) {
      if (body["maxBytes"].is_number_unsigned()) maxBytes_ = body["maxBytes"].get<size_t>(); else maxBytes_.reset();
    }
    if (body.value("clear", false)) files_.clear();
    return Answer::JSON(200, nlohmann::json::object());
  }

  nlohmann::json State() const override {
    std::lock_guard l(mu_);
    return {{"files", nlohmann::json(files_)}};
  }

  void Settings(nlohmann::json& cloud) const override {
    cloud["services"]["uploader"] = services_.BaseURL() + "/{env}/uploader";
  }

 private:
  static constexpr size_t kKeep = 16u << 20;
  Services& services_;
  mutable std::mutex mu_;
  std::optional<size_t> maxBytes_;
  std::deque<nlohmann::json> files_;
};

}  // namespace

std::unique_ptr<Module> NewUploader(Services& s) { return std::make_unique<Uploader>(s); }

}  // namespace nw::cloudsim
