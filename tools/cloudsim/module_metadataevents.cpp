// The metadata event service: per-device event schedules and the events
// the sites post, over mutual TLS only (a client certificate of the
// cloud-client CA).
//
//   GET  /{env}/metadataevents/schedules/devices/{key}
//        -> the device's schedules body (set below; {"schedules": []} when none)
//   POST /{env}/metadataevents/events  (a CloudEvents envelope) -> 202
//   POST /control/metadataevents {
//          "schedules": {"KEY": <body>, ...},          bodies per device (many at once)
//          "schedulesAnswer": {"KEY": 204 | 404 | 503 | "reset" | "delay"},
//          "events": [503, 503, 503, 201, 200, "reset"],  answers of the next posts, in turn
//          "clear": true}                              forget events, counts and answers
//   POST /control/metadataevents/clientcert {"commonName": "site-1"}
//        -> {"certPem", "keyPem"}: a client certificate of the cloud-client
//           CA, for a test's own mutual-TLS client
//
// State: the posted envelopes with their "x-vexo-correlation-id",
// "User-Agent" and client certificate subject, event counts per device key,
// and the schedule fetches per device.

#include "cloudsim/module.hpp"

#include <deque>

namespace nw::cloudsim {

namespace {

using json = nlohmann::json;

class MetadataEvents : public Module {
 public:
  explicit MetadataEvents(Services& s) : services_(s) {}
  std::string Name() const override { return "metadataevents"; }

  Answer Serve(const Request& r) override {
    if (!r.clientVerified) return Answer::Message(401, "a client certificate of the cloud is required");
    static const std::string kSchedules = "/schedules/devices/";
    if (r.method == "GET" && r.path.starts_with(kSchedules) && r.path.size() > kSchedules.size())
      return Schedules(r.path.substr(kSchedules.size()));
    if (r.method == "POST" && r.path == "/events") return Event(r);
    return Answer::Message(404, "Not Found");
  }

  std::optional<Answer> Control(const std::string& method, const std::string& path, const json& body) override {
    if (path == "/control/metadataevents/clientcert") return ClientCert(body);
    if (path != "/control/metadataevents") return std::nullopt;
    if (method != "POST" || !body.is_object()) return Answer::Message(405, "POST an object");
    std::lock_guard l(mu_);
    if (body.value("clear", false)) {
      events_ = json::array();
      counts_.clear();
      fetches_.clear();
      eventAnswers_.clear();
      scheduleAnswers_.clear();
    }
    if (auto it = body.find("schedules"); it != body.end() && it->is_object())
      for (auto& [k, v] : it->items()) schedules_[k] = v;
    if (auto it = body.find("schedulesAnswer"); it != body.end() && it->is_object())
      for (auto& [k, v] : it->items()) {
        if (v.is_null())
          scheduleAnswers_.erase(k);
        else
          scheduleAnswers_[k] = v;
      }
    if (auto it = body.find("events"); it != body.end() && it->is_array())
      for (auto& v : *it) eventAnswers_.push_back(v);
    return Answer::JSON(200, json::object());
  }

  json State() const override {
    std::lock_guard l(mu_);
    return {{"events", events_}, {"counts", counts_}, {"fetches", fetches_}};
  }

  void Settings(json& cloud) const override {
    cloud["services"]["metadataEvents"] = services_.BaseURL() + "/{env}/metadataevents";
  }

 private:
  static std::optional<Answer> Scripted(const json& a) {
    if (a.is_number_integer()) {
      int status = a.get<int>();
      if (status == 202) return std::nullopt;
      return Answer{status, "application/json", status == 204 ? "" : "{\"message\": \"scripted\"}", {}};
    }
    if (a == "reset") {
      Answer x;
      x.close = true;
      return x;
    }
    if (a == "delay") {
      Answer x;
      x.stallMs = 21000;  // past the client's 20 s
      x.body = "{\"schedules\": []}";
      return x;
    }
    return std::nullopt;
  }

  Answer ClientCert(const json& body) {
    auto key = NewKey(KeyType::EC);
    if (!key) return Answer::Message(500, key.error());
    std::string cn = body.is_object() ? body.value("commonName", "metadata-events-test") : "metadata-events-test";
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    auto cert = Issue(services_.CloudClientCA(), key->get(), name.get(), {.clientAuth = true});
    if (!cert) return Answer::Message(500, cert.error());
    return Answer::JSON(200, {{"certPem", CertPEM(cert->get())}, {"keyPem", PrivateKeyPEM(key->get())}});
  }

  Answer Schedules(const std::string& key) {
    std::lock_guard l(mu_);
    fetches_[key] = fetches_.value(key, 0) + 1;
    if (auto a = scheduleAnswers_.find(key); a != scheduleAnswers_.end())
      if (auto s = Scripted(a->second)) return *s;
    auto it = schedules_.find(key);
    return Answer::JSON(200, it == schedules_.end() ? json{{"schedules", json::array()}} : it->second);
  }

  Answer Event(const Request& r) {
    json envelope = json::parse(r.body, nullptr, false);
    std::lock_guard l(mu_);
    if (!eventAnswers_.empty()) {
      json a = eventAnswers_.front();
      eventAnswers_.pop_front();
      if (auto s = Scripted(a)) return *s;
    }
    if (!envelope.is_object()) return Answer::Message(400, "the body is not an event");
    std::string key;
    if (auto d = envelope.find("data"); d != envelope.end() && d->is_object())
      key = d->contains("serial") ? d->value("serial", "") : d->value("deviceId", "");
    counts_[key] = counts_.value(key, 0) + 1;
    if (events_.size() < 100000) {
      auto header = [&](const char* n) { return r.Header(n) ? *r.Header(n) : std::string(); };
      events_.push_back({{"envelope", envelope},
                         {"correlationId", header("x-vexo-correlation-id")},
                         {"userAgent", header("User-Agent")},
                         {"contentType", header("Content-Type")},
                         {"clientSubject", r.clientSubject.value_or("")}});
    }
    return Answer{202, "application/json", "", {}};
  }

  Services& services_;
  mutable std::mutex mu_;
  std::map<std::string, json> schedules_;
  std::map<std::string, json> scheduleAnswers_;
  std::deque<json> eventAnswers_;
  json events_ = json::array();
  json counts_ = json::object();
  json fetches_ = json::object();
};

}  // namespace

std::unique_ptr<Module> NewMetadataEvents(Services& s) { return std::make_unique<MetadataEvents>(s); }

}  // namespace nw::cloudsim
