#pragma once
// What the simulated cloud keeps of its traffic: every request, per
// service, and the faults tests set per service.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloudsim/module.hpp"

namespace nw::cloudsim {

// The last requests of each service, oldest first, numbered in arrival
// order across all services.
class Recorder {
 public:
  static constexpr size_t kMaxPerService = 1000;
  static constexpr size_t kMaxBodyKept = 256 * 1024;

  // Records a request with the answer's status (0: none was sent) and the
  // fault that answered it ("" when none). Returns its number.
  uint64_t Add(const Request& r, int status, const std::string& fault);
  // {"requests": [...]} of one service ("" for all) after number `after`.
  nlohmann::json List(const std::string& service, uint64_t after) const;
  void Clear(const std::string& service);

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<std::string, std::deque<nlohmann::json>> by_service_;
};

// A fault of one service: answer with a status and body, hold the request
// for a while before it goes on, or close the connection without an
// answer; for the next `times` requests (-1: until cleared).
struct Fault {
  int status = 0;
  std::string body;
  std::string contentType = "application/json";
  int stallMs = 0;
  bool close = false;
  int times = -1;

  // {"status": 500, "body": "...", "contentType": "...", "times": 2} or
  // {"stallMs": 5000} or {"close": true}; "times" absent: always.
  static Expected<Fault> FromJSON(const nlohmann::json& j);
  nlohmann::json ToJSON() const;
  std::string Kind() const;  // "status", "stall", "close"
};

class Faults {
 public:
  void Set(const std::string& service, Fault f);
  void Clear(const std::string& service);  // "" clears all
  // The fault for a request to the service, counted; none when none is set.
  std::optional<Fault> Take(const std::string& service);
  nlohmann::json List() const;

  // New TLS connections present a certificate of a CA no client trusts.
  std::atomic<bool> untrustedTLS{false};

 private:
  mutable std::mutex mu_;
  std::map<std::string, Fault> faults_;
};

}  // namespace nw::cloudsim
