#pragma once
// A websocket connection in memory: the test plays the client, the runtime
// reads and writes as it would on a socket.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graphql/server.hpp"

namespace nw::graphql::testing {

class FakeWebSocket : public WebSocketConn {
 public:
  explicit FakeWebSocket(std::string subprotocol) : subprotocol_(std::move(subprotocol)) {}

  // The client's side.
  void Send(std::string text) {
    std::lock_guard l(mu_);
    in_.push_back(std::move(text));
    cv_.notify_all();
  }
  // The client closes (the runtime's Read fails).
  void Hangup() {
    std::lock_guard l(mu_);
    hung_up_ = true;
    cv_.notify_all();
  }
  // The next message the runtime sent, waiting up to `wait`.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, wait, [&] { return !out_.empty(); });
    if (out_.empty()) return std::nullopt;
    std::string m = std::move(out_.front());
    out_.pop_front();
    return m;
  }
  // Waits until the runtime closed the connection; its code and reason.
  std::optional<std::pair<uint16_t, std::string>> WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, wait, [&] { return closed_.has_value(); });
    return closed_;
  }

  // The runtime's side.
  std::string Subprotocol() const override { return subprotocol_; }
  Result<std::string> Read(const Context& ctx) override {
    auto reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !in_.empty() || hung_up_ || closed_ || ctx.Done(); });
    if (in_.empty()) return nw::Err("connection closed");
    std::string m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  Result<void> Write(std::string_view text) override {
    std::lock_guard l(mu_);
    if (closed_) return nw::Err("connection closed");
    out_.emplace_back(text);
    cv_.notify_all();
    return {};
  }
  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard l(mu_);
    if (!closed_) closed_ = std::make_pair(code, std::string(reason));
    cv_.notify_all();
  }

 private:
  std::string subprotocol_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_, out_;
  bool hung_up_ = false;
  std::optional<std::pair<uint16_t, std::string>> closed_;
};

}  // namespace nw::graphql::testing
