#pragma once
// The tunnel under test: a writer that records what goes to the cloud and
// decodes the answers, and a recording schedules updater.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/edgelink/handler.hpp"
#include "remote/signaling/connection.hpp"
#include "support/signaling_writer.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::edgelink::testing {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Adds the messages of one correlation ID to the shared recording writer.
class Writer : public nwtest::SignalingWriter {
 public:
  // The messages of one correlation ID, in order.
  std::vector<json> Of(const std::string& corr) {
    std::vector<json> out;
    for (auto& m : Sent())
      if (m["correlationId"] == corr) out.push_back(m);
    return out;
  }
  // Waits until the final message of `corr` went out.
  bool WaitFinal(const std::string& corr, std::chrono::milliseconds limit = 10s) {
    return WaitSentUntil(
        [&](const std::vector<json>& sent) {
          for (auto& m : sent)
            if (m["correlationId"] == corr && m["final"] == true) return true;
          return false;
        },
        limit);
  }
};

// The answer of one request, its pieces put together.
struct Answer {
  int Status = 0;
  json Headers;
  std::optional<std::string> Body;  // none when every payload was null
  size_t Pieces = 0;
};

inline Answer Assemble(const std::vector<json>& msgs) {
  Answer a;
  for (const auto& m : msgs) {
    const auto& d = m["deviceResponse"];
    if (m["seqNumber"] == 0) {
      a.Status = d["statusCode"].get<int>();
      a.Headers = d["headers"];
    }
    if (!d["payload"].is_null()) {
      auto b = Base64Decode(d["payload"].get<std::string>());
      a.Body = a.Body.value_or("") + (b ? *b : "<bad base64>");
    }
    ++a.Pieces;
  }
  return a;
}

class Schedules : public SchedulesUpdater {
 public:
  void UpdateAllSchedules() override {
    std::lock_guard l(mu_);
    ++all_;
  }
  Result<void> UpdateSchedules(const DeviceIdentity& d) override {
    std::lock_guard l(mu_);
    one_.push_back(d);
    if (!fail_.empty()) return Err("%s", fail_);
    return {};
  }
  int All() {
    std::lock_guard l(mu_);
    return all_;
  }
  std::vector<DeviceIdentity> One() {
    std::lock_guard l(mu_);
    return one_;
  }
  void FailWith(std::string s) {
    std::lock_guard l(mu_);
    fail_ = std::move(s);
  }

 private:
  std::mutex mu_;
  int all_ = 0;
  std::vector<DeviceIdentity> one_;
  std::string fail_;
};

// A downlink request message.
inline json Request(const std::string& corr, const std::string& url, const std::string& method = "GET",
                    std::optional<std::string> body = std::nullopt, int64_t seq = 0, bool final = true,
                    json headers = json{{"Authorization", {"Bearer t"}}}) {
  json m = json::object();
  m["apiVersion"] = "1.0";
  m["type"] = "downlinkRequest";
  m["url"] = url;
  m["headers"] = std::move(headers);
  m["method"] = method;
  m["payload"] = body ? json(Base64Encode(*body)) : json(nullptr);
  m["seqNumber"] = seq;
  m["final"] = final;
  m["cloudSession"] = json{{"requestId", "req-" + corr}};
  m["correlationId"] = corr;
  return m;
}

}  // namespace nw::edgelink::testing
