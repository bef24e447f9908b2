#pragma once
// A signaling writer that records what would go to the cloud: every try is
// counted, each message written is kept, and Fail(true) refuses the writes
// that follow ("write refused") as a link that went down does. Tests wait
// on it (bounded, real time) for what the code under test sends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/signaling/connection.hpp"
#include "util/format.hpp"

namespace nwtest {

class SignalingWriter : public nw::signaling::SignalingServiceWriter {
 public:
  using json = nlohmann::ordered_json;

  nw::Result<void> WriteJSON(const json& value) override {
    std::lock_guard l(mu_);
    ++tries_;
    cv_.notify_all();
    if (fail_) return nw::Err("write refused");
    sent_.push_back(value);
    return {};
  }
  void Fail(bool f) {
    std::lock_guard l(mu_);
    fail_ = f;
  }
  std::vector<json> Sent() {
    std::lock_guard l(mu_);
    return sent_;
  }
  int Tries() {
    std::lock_guard l(mu_);
    return tries_;
  }
  // Waits (at most `limit`) until `done` holds for the messages written.
  bool WaitSentUntil(const std::function<bool(const std::vector<json>&)>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return done(sent_); });
  }
  // Waits until `n` messages went out.
  bool WaitSent(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitSentUntil([n](const std::vector<json>& sent) { return sent.size() >= n; }, limit);
  }
  // Waits until `n` writes were tried, refused ones too.
  bool WaitTries(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return tries_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> sent_;
  bool fail_ = false;
  int tries_ = 0;
};

}  // namespace nwtest
