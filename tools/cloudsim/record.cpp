/*
 * Keeps a log of requests for each service, and the faults set for services. Recorder::Add builds
 * an entry, then numbers and queues it under the lock; List merges the queues by that number.
 * Fault::FromJSON checks a description, Faults::Set stores one fault per service, and Take hands
 * out a copy while counting its uses down. Recorder and Faults each guard their own map with their
 * own mutex.
 */
#include "cloudsim/record.hpp"

#include <algorithm>

namespace nw::cloudsim {

namespace {

// Tries parsed JSON, then text, then Base64. An empty body and the JSON text null both come out as
// null; the entry's "bodySize" tells them apart.
nlohmann::json BodyJSON(const std::string& body) {
  if (body.empty()) return nullptr;
  std::string kept = body.substr(0, Recorder::kMaxBodyKept);
  // A body that was cut is not parsed. The cut may also split a UTF-8 character, and then the
  // Base64 form is used.
  if (kept.size() == body.size()) {
    auto j = nlohmann::json::parse(kept, nullptr, false);
    if (!j.is_discarded()) return j;
  }
  if (ValidUTF8(kept)) return kept;
  return {{"base64", Base64Encode(kept)}};
}

}  // namespace

uint64_t Recorder::Add(const Request& r, int status, const std::string& fault) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  nlohmann::json e = {{"time", NowText()},
                      {"method", r.method},
                      {"target", r.target},
                      {"path", r.path},
                      {"query", r.query},
                      {"environment", r.env},
                      {"service", r.service},
                      {"headers", headers},
                      {"body", BodyJSON(r.body)},
                      {"bodySize", r.body.size()},
                      // The bytes as sent (JSON member order included), when they are text.
                      {"bodyText", r.body.size() <= kMaxBodyKept && ValidUTF8(r.body) ? nlohmann::json(r.body) : nullptr},
                      {"clientCertificateSubject", r.clientSubject ? nlohmann::json(*r.clientSubject) : nullptr},
                      {"clientCertificateVerified", r.clientVerified},
                      {"status", status},
                      {"fault", fault}};
  if (!r.checks.is_null()) e["checks"] = r.checks;
  std::lock_guard l(mu_);
  // Numbered and queued under one lock, so numbers are unique across services and rise within each
  // queue.
  uint64_t seq = next_++;
  e["seq"] = seq;
  auto& q = by_service_[r.service];
  q.push_back(std::move(e));
  // The limit holds per service, so a busy one cannot push out another's entries.
  if (q.size() > kMaxPerService) q.pop_front();
  return seq;
}

// `after` is exclusive: of entries 3, 5 and 8, after 5 returns only 8. An empty service name
// selects all.
nlohmann::json Recorder::List(const std::string& service, uint64_t after) const {
  std::lock_guard l(mu_);
  // These point into the queues and hold only while the lock does, so the entries are copied
  // before returning.
  std::vector<const nlohmann::json*> picked;
  for (const auto& [name, q] : by_service_) {
    if (!service.empty() && name != service) continue;
    for (const auto& e : q)
      if (e["seq"].get<uint64_t>() > after) picked.push_back(&e);
  }
  // The map goes service by service: queues 1, 4 and 2, 3 are picked as 1, 4, 2, 3 and need
  // sorting.
  std::sort(picked.begin(), picked.end(),
            [](const nlohmann::json* a, const nlohmann::json* b) {
              return (*a)["seq"].get<uint64_t>() < (*b)["seq"].get<uint64_t>();
            });
  nlohmann::json out = nlohmann::json::array();
  for (const auto* e : picked) out.push_back(*e);
  return {{"requests", out}};
}

// next_ is not reset, so an `after` value from before the clearing still works.
void Recorder::Clear(const std::string& service) {
  std::lock_guard l(mu_);
  if (service.empty())
    by_service_.clear();
  else
    by_service_.erase(service);
}

Expected<Fault> Fault::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("a fault is an object");
  Fault f;
  // Counts the kinds named: {"status": 500, "close": true} makes 2 and is refused, {"times": 2}
  // makes 0 and is refused too. "close": false does not count.
  int kinds = 0;
  for (const auto& [k, v] : j.items()) {
    if (k == "status") {
      if (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599) return Fail("status: 100 to 599");
      f.status = v.get<int>();
      ++kinds;
    } else if (k == "body") {
      if (v.is_string())
        f.body = v.get<std::string>();
      else
        f.body = v.dump();
    } else if (k == "contentType") {
      if (!v.is_string()) return Fail("contentType: a text");
      f.contentType = v.get<std::string>();
    } else if (k == "stallMs") {
      // Read as 64 bits so that 4294967297 is refused and not narrowed to 1.
      if (!v.is_number_integer() || v.get<int64_t>() <= 0 || v.get<int64_t>() > 600000)
        return Fail("stallMs: 1 to 600000");
      f.stallMs = v.get<int>();
      ++kinds;
    } else if (k == "close") {
      if (!v.is_boolean()) return Fail("close: true or false");
      f.close = v.get<bool>();
      if (f.close) ++kinds;
    } else if (k == "times") {
      if (!v.is_number_integer() || (v.get<int>() < 1 && v.get<int>() != -1)) return Fail("times: -1 (always) or 1 and up");
      f.times = v.get<int>();
    } else {
      return Fail("unknown fault member " + k);
    }
  }
  if (kinds != 1) return Fail("a fault is one of \"status\", \"stallMs\" or \"close\"");
  return f;
}

nlohmann::json Fault::ToJSON() const {
  nlohmann::json j = {{"times", times}};
  if (status) {
    j["status"] = status;
    j["body"] = body;
    j["contentType"] = contentType;
  }
  if (stallMs) j["stallMs"] = stallMs;
  if (close) j["close"] = true;
  return j;
}

// Relies on FromJSON letting through exactly one kind: with no status and no stall, it is close.
std::string Fault::Kind() const { return status ? "status" : stallMs ? "stall" : "close"; }

void Faults::Set(const std::string& service, Fault f) {
  std::lock_guard l(mu_);
  faults_[service] = std::move(f);
}

void Faults::Clear(const std::string& service) {
  std::lock_guard l(mu_);
  if (service.empty())
    faults_.clear();
  else
    faults_.erase(service);
}

std::optional<Fault> Faults::Take(const std::string& service) {
  std::lock_guard l(mu_);
  auto it = faults_.find(service);
  if (it == faults_.end()) return std::nullopt;
  Fault f = it->second;
  // With times 2, the first call leaves 1 and the second removes the fault; -1 is never counted
  // down. The copy above is made first because erase destroys the entry.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return f;
}

nlohmann::json Faults::List() const {
  std::lock_guard l(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, f] : faults_) out[k] = f.ToJSON();
  // Shares the object with the service names. Clear leaves this flag as it is.
  out["untrustedTLS"] = untrustedTLS.load();
  return out;
}

}  // namespace nw::cloudsim
