#pragma once
// A websocket connection in memory: the test plays the client, the runtime
// reads and writes as it would on a socket. The runtime's callbacks run on
// the thread that makes them due: a client's Send delivers to a waiting
// read on the test's thread, a write reports at once.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "graphql/server.hpp"
#include "util/sync.hpp"

namespace nw::graphql::testing {

class FakeWebSocket : public WebSocketConn {
 public:
  using ReadCallback = std::function<void(Result<std::string>)>;

  explicit FakeWebSocket(std::string subprotocol) : subprotocol_(std::move(subprotocol)) {}

  // The client's side.
  void Send(std::string text) NW_EXCLUDES(mu_) {
    ReadCallback f;
    {
      MutexLock l(mu_);
      if (hung_up_ || closed_) return;
      if (reader_) {
        f = std::move(reader_);
        reader_ = nullptr;
      } else {
        in_.push_back(std::move(text));
        return;
      }
    }
    f(std::move(text));
  }
  // The client closes (the runtime's read fails).
  void Hangup() NW_EXCLUDES(mu_) {
    ReadCallback f;
    {
      MutexLock l(mu_);
      hung_up_ = true;
      f = std::move(reader_);
      reader_ = nullptr;
      cv_.NotifyAll();
    }
    if (f) f(nw::Err("connection closed"));
  }
  // The next message the runtime sent, waiting up to `wait`.
  std::optional<std::string> Receive(std::chrono::milliseconds wait = std::chrono::seconds(5)) NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    cv_.WaitFor(mu_, wait, [&]() NW_REQUIRES(mu_) { return !out_.empty(); });
    if (out_.empty()) return std::nullopt;
    std::string m = std::move(out_.front());
    out_.pop_front();
    return m;
  }
  // Waits until the runtime closed the connection; its code and reason.
  std::optional<std::pair<uint16_t, std::string>> WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(5))
      NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    cv_.WaitFor(mu_, wait, [&]() NW_REQUIRES(mu_) { return closed_.has_value(); });
    return closed_;
  }
  // Whether the runtime waits for a message now.
  bool Reading() NW_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return reader_ != nullptr;
  }
  // Writes not yet reported to the runtime (with HoldWrites).
  void HoldWrites(bool hold) NW_EXCLUDES(mu_) {
    std::deque<std::function<void(bool)>> release;
    {
      MutexLock l(mu_);
      hold_ = hold;
      if (!hold) release.swap(held_);
    }
    for (auto& f : release) f(true);
  }

  // The runtime's side.
  std::string Subprotocol() const override { return subprotocol_; }
  void ReadAsync(ReadCallback f) override NW_EXCLUDES(mu_) {
    std::optional<Result<std::string>> now;
    {
      MutexLock l(mu_);
      if (!in_.empty()) {
        now = std::move(in_.front());
        in_.pop_front();
      } else if (hung_up_ || closed_) {
        now = Result<std::string>(nw::Err("connection closed"));
      } else {
        reader_ = std::move(f);
        return;
      }
    }
    f(std::move(*now));
  }
  void Write(std::string text, std::function<void(bool)> written) override NW_EXCLUDES(mu_) {
    bool ok;
    {
      MutexLock l(mu_);
      ok = !closed_ && !hung_up_;
      if (ok) out_.push_back(std::move(text));
      cv_.NotifyAll();
      if (ok && hold_ && written) {
        held_.push_back(std::move(written));
        return;
      }
    }
    if (written) written(ok);
  }
  void Close(uint16_t code, std::string_view reason) override NW_EXCLUDES(mu_) {
    ReadCallback f;
    {
      MutexLock l(mu_);
      if (!closed_) closed_ = std::make_pair(code, std::string(reason));
      f = std::move(reader_);
      reader_ = nullptr;
      cv_.NotifyAll();
    }
    if (f) f(nw::Err("connection closed"));
  }

 private:
  const std::string subprotocol_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::string> in_ NW_GUARDED_BY(mu_);
  std::deque<std::string> out_ NW_GUARDED_BY(mu_);
  ReadCallback reader_ NW_GUARDED_BY(mu_);
  bool hung_up_ NW_GUARDED_BY(mu_) = false;
  bool hold_ NW_GUARDED_BY(mu_) = false;
  std::deque<std::function<void(bool)>> held_ NW_GUARDED_BY(mu_);
  std::optional<std::pair<uint16_t, std::string>> closed_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::graphql::testing
