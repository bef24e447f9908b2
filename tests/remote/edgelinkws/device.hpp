#pragma once
// A device API websocket in this process, and a signaling writer that
// records what goes to the cloud.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/websocket.hpp"
#include "remote/signaling/connection.hpp"
#include "support/signaling_writer.hpp"
#include "test_util.hpp"
#include "util/strings.hpp"

namespace nw::edgelinkws::testing {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// Echoes text frames; the JSON strings "binary" gets one binary frame, "empty" an empty text
// frame, "close" a close 1000, "big" one text frame of 4 MiB + 1,
// "push:N" N frames "p0".."pN-1", "mute" makes it stop reading (no pong
// answers any more). Handshakes and frames are recorded, and the close
// code each connection ended with.
class Device {
 public:
  Device() : srv_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {}

  std::string Kel() const { return "http://127.0.0.1:" + std::to_string(srv_.Port()); }
  void Refuse(int status, std::string body) {
    std::lock_guard l(mu_);
    refuse_ = {status, std::move(body)};
  }
  std::vector<http::Header> Handshakes() {
    std::lock_guard l(mu_);
    return handshakes_;
  }
  std::vector<std::string> Received() {
    std::lock_guard l(mu_);
    return received_;
  }
  std::vector<int> Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }
  // Waits (bounded) until `pred` holds: checked at each of the device's
  // events and every 10 ms, since it may also turn on the tunnel's side.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::unique_lock l(mu_);
      cv_.wait_for(l, 10ms);
    }
  }
  bool Muted() {
    std::lock_guard l(mu_);
    return mute_;
  }
  void Unmute() {
    std::lock_guard l(mu_);
    mute_ = false;
    cv_.notify_all();
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard l(mu_);
      handshakes_.push_back(r.Header);
      if (refuse_.first) {
        w.WriteHeader(refuse_.first);
        (void)w.Write(refuse_.second);
        return;
      }
    }
    http::WebSocketOptions o;
    o.MaxMessageBytes = 8u << 20;
    o.IdleTimeout = 0ms;
    auto ws = http::WebSocket::Accept(w, r, o);
    if (!ws) return;
    auto& s = **ws;
    for (;;) {
      {
        // Not reading: pings go unanswered.
        std::unique_lock l(mu_);
        while (mute_ && !r.Ctx().Done()) cv_.wait_for(l, 20ms);
      }
      auto m = s.Read(r.Ctx());
      if (!m) break;
      {
        std::lock_guard l(mu_);
        if (m->Type == http::MessageType::Text) received_.push_back(m->Data);
      }
      cv_.notify_all();
      if (m->Type != http::MessageType::Text) continue;
      // Commands come as JSON strings.
      std::string d = m->Data;
      if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
      if (d == "binary") {
        (void)s.WriteBinary(std::string("\x01\x02", 2));
      } else if (d == "empty") {
        (void)s.WriteText("");
      } else if (d == "close") {
        (void)s.Close(http::CloseNormal);
      } else if (d == "big") {
        (void)s.WriteText(std::string((4u << 20) + 1, 'b'));
      } else if (d.starts_with("push:")) {
        for (int i = 0, n = std::stoi(d.substr(5)); i < n; ++i) (void)s.WriteText("p" + std::to_string(i));
      } else if (d == "mute") {
        std::lock_guard l(mu_);
        mute_ = true;
      } else {
        (void)s.WriteText(m->Data);
      }
    }
    {
      std::lock_guard l(mu_);
      ended_.push_back(s.CloseCode().value_or(0));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::pair<int, std::string> refuse_{0, ""};
  std::vector<http::Header> handshakes_;
  std::vector<std::string> received_;
  std::vector<int> ended_;
  bool mute_ = false;
  http::test::TestServer srv_;
};

// Adds the decoded frames of one client to the shared recording writer.
class Writer : public nwtest::SignalingWriter {
 public:
  // The decoded "data" of the client's responses, "<closed>" for a close
  // message.
  static std::vector<std::string> Frames(const std::vector<json>& sent, const std::string& client) {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (m["client"]["id"] != client) continue;
      if (m["closed"] == true) {
        out.push_back("<closed>");
        continue;
      }
      auto d = Base64Decode(m["data"].get<std::string>());
      out.push_back(d ? *d : "<bad base64>");
    }
    return out;
  }
  std::vector<std::string> Frames(const std::string& client) { return Frames(Sent(), client); }
  bool WaitFrames(const std::string& client, size_t n, std::chrono::milliseconds limit = 10s) {
    return WaitSentUntil([&](const std::vector<json>& sent) { return Frames(sent, client).size() >= n; }, limit);
  }
};

inline std::string Init(const std::string& client, const std::string& url, json headers = json::object(),
                        const std::string& traceparent = "") {
  json m = {{"apiVersion", "1.0"}, {"type", "downlinkWSInitRequest"}, {"traceparent", traceparent}, {"url", url},
            {"headers", std::move(headers)}, {"client", {{"id", client}}}, {"correlationId", "c-" + client}};
  return m.dump();
}

// A data message with `data` as the raw text of its value (none: no key).
inline std::string Data(const std::string& client, std::optional<std::string> data) {
  std::string m = R"({"apiVersion":"1.0","type":"downlinkWSDefaultRequest","client":{"id":")" + client +
                  R"("},"correlationId":"x")";
  if (data) m += R"(,"data":)" + *data;
  return m + "}";
}

inline std::string End(const std::string& client) {
  return json{{"apiVersion", "1.0"}, {"type", "downlinkWSEndRequest"}, {"client", {{"id", client}}}}.dump();
}

}  // namespace nw::edgelinkws::testing
