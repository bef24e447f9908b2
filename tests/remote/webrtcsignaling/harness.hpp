#pragma once
// What the signaling handler's tests share: a link writer that records
// what the handler sends, a client peer of our own stack that answers the
// handler's offer, and a local TCP service that echoes and counts the bytes
// of each connection.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/webrtc/harness.hpp"
#include "remote/signaling/connection.hpp"
#include "remote/webrtcsignaling/handler.hpp"
#include "util/fd.hpp"
#include "util/format.hpp"
#include "webrtc/peerconnection.hpp"

namespace nw::webrtcsignaling::testing {

using namespace std::chrono_literals;

struct Writer : signaling::SignalingServiceWriter {
  Result<void> WriteJSON(const nlohmann::ordered_json& v) override {
    // As the message leaves: a client may answer before the write returns.
    if (onWrite) onWrite(v);
    std::lock_guard l(mu);
    if (failOffers && v.dump().find("sdpOffer") != std::string::npos) return nw::Err("link is down");
    sent.push_back(v.dump());
    cv.notify_all();
    return {};
  }
  std::function<void(const nlohmann::ordered_json&)> onWrite;
  std::vector<nlohmann::json> Sent() {
    std::lock_guard l(mu);
    std::vector<nlohmann::json> out;
    for (const auto& s : sent) out.push_back(nlohmann::json::parse(s));
    return out;
  }
  std::vector<std::string> Raw() {
    std::lock_guard l(mu);
    return sent;
  }
  // The first message sent that `f` accepts, waiting (real time) for it.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& f,
                                        std::chrono::milliseconds limit = 20s) {
    std::unique_lock l(mu);
    std::optional<nlohmann::json> found;
    cv.wait_for(l, limit, [&] {
      for (const auto& s : sent) {
        auto j = nlohmann::json::parse(s);
        if (f(j)) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<nlohmann::json> Offer(const std::string& session) {
    return WaitFor([&](const nlohmann::json& j) {
      return j["type"] == "signaling" && j["data"].contains("sdpOffer") && j["data"]["sessionId"] == session;
    });
  }
  std::optional<nlohmann::json> Metric(const std::string& name) {
    return WaitFor([&](const nlohmann::json& j) { return j["type"] == "icestats" && j["metricName"] == name; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  bool failOffers = false;
};

inline std::string InitSession(const std::string& session, const std::string& client = "client-1",
                               const nlohmann::json& turn = nullptr, const nlohmann::json& stun = nullptr) {
  nlohmann::json m = {{"type", "initSession"},
                      {"clientId", client},
                      {"correlationId", "c-1"},
                      {"data", {{"sessionId", session}, {"sessionRequest", {{"sessionType", "data"}}}}}};
  if (!turn.is_null()) m["turnServers"] = turn;
  if (!stun.is_null()) m["stunServers"] = stun;
  return m.dump();
}

inline std::string Answer(const std::string& session, const std::string& sdp) {
  return nlohmann::json{{"type", "signaling"},
                        {"clientId", "client-1"},
                        {"data", {{"sessionId", session}, {"sdpAnswer", {{"sdp", sdp}}}}}}
      .dump();
}

inline std::string CandidateMsg(const std::string& session, const webrtc::ICECandidateInit& c) {
  return nlohmann::json{{"type", "signaling"},
                        {"data",
                         {{"sessionId", session},
                          {"candidate",
                           {{"candidate", c.Candidate}, {"sdpMid", c.SDPMid}, {"sdpMLineIndex", c.SDPMLineIndex}}}}}}
      .dump();
}

// The remote user's side on our own stack: answers the offer and gathers.
struct Client {
  Client(webrtc::Engine& e, const std::string& offer) {
    webrtc::Configuration c;
    c.LocalAddresses = {"127.0.0.1"};
    pc = *e.NewPeerConnection(c);
    rec.Attach(*pc);
    pc->OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> dc) {
      std::lock_guard l(rec.mu);
      channels.push_back(dc);
      rec.cv.notify_all();
    });
    EXPECT_TRUE(pc->SetRemoteDescription({webrtc::SDPType::Offer, offer}));
    auto a = pc->CreateAnswer();
    EXPECT_TRUE(a);
    answer = a->SDP;
    EXPECT_TRUE(pc->SetLocalDescription(*a));
    EXPECT_TRUE(rec.WaitGathered());
  }
  ~Client() {
    pc->Close();
    rec.WaitState(webrtc::PeerConnectionState::Closed, 5s);
  }
  std::vector<std::shared_ptr<webrtc::DataChannel>> WaitChannels(size_t n) {
    std::unique_lock l(rec.mu);
    rec.cv.wait_for(l, 20s, [&] { return channels.size() >= n; });
    return channels;
  }
  webrtc::testing::Recorder rec;
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::string answer;
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels;
};

// Echoes every connection's bytes back and counts them per connection. A
// connection whose first byte is kStall stops reading there (a local
// endpoint that hangs), with a small receive buffer so that it holds back
// its sender soon.
inline constexpr char kStall = '\x01';
class EchoService {
 public:
  EchoService() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.Get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu_);
        if (stopping_) {
          ::close(c);
          return;
        }
        size_t index = counts_.size();
        counts_.push_back(0);
        conns_.push_back(c);
        cv_.notify_all();
        workers_.emplace_back([this, c, index] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            {
              std::unique_lock l2(mu_);
              if (counts_[index] == 0 && buf[0] == kStall) {
                stalled_++;
                cv_.notify_all();
                cv_.wait(l2, [&] { return stopping_; });
                break;
              }
              counts_[index] += static_cast<size_t>(n);
            }
            if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(c, SHUT_RDWR);
        });
      }
    });
  }
  ~EchoService() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
      cv_.notify_all();
    }
    ::shutdown(fd_.Get(), SHUT_RDWR);
    accept_.join();
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool WaitConnections(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return counts_.size() >= n; });
  }
  bool WaitStalled(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return stalled_ >= n; });
  }
  std::vector<size_t> Counts() {
    std::lock_guard l(mu_);
    return counts_;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  size_t stalled_ = 0;
  std::vector<size_t> counts_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// The link as the handler sees it; what it sends for the client goes to the
// client's program (tests/lib/webrtc/peers), the rest is kept.
struct Bridge : Writer {
  Result<void> WriteJSON(const nlohmann::ordered_json& v) override {
    auto r = Writer::WriteJSON(v);
    std::lock_guard l(peerMu);
    if (!peer || v.value("type", "") != "signaling") return r;
    const auto& d = v["data"];
    if (d.contains("sdpOffer")) peer->Send({{"offer", d["sdpOffer"]["sdp"]}});
    if (d.contains("candidate"))
      peer->Send({{"candidate", d["candidate"]["candidate"]},
                  {"sdpMid", d["candidate"]["sdpMid"]},
                  {"sdpMLineIndex", d["candidate"]["sdpMLineIndex"]}});
    return r;
  }
  void Attach(webrtc::testing::PeerProcess* p) {
    std::lock_guard l(peerMu);
    peer = p;
  }
  std::mutex peerMu;
  webrtc::testing::PeerProcess* peer = nullptr;
};

// Opens session `id` with the "initSession" text `init` and answers it from
// `peer`, whose candidates come back by trickle when `trickles` (else they
// are in its answer). Empty when it went through, else what failed.
inline std::string AnswerFrom(MessageHandler& h, Bridge& bridge, webrtc::testing::PeerProcess& peer,
                              const std::string& id, const std::string& init, bool trickles) {
  bridge.Attach(&peer);
  auto r = h.HandleMessage(init);
  if (r.Err) return "initSession: " + r.Err->Message();
  auto answer = peer.Next("answer", 30s);
  if (!answer) return "the peer gave no answer";
  r = h.HandleMessage(Answer(id, (*answer)["answer"]));
  if (r.Err) return "answer: " + r.Err->Message();
  while (trickles) {
    auto c = peer.Next("candidate", 20s);
    if (!c) return "the peer's candidates did not end";
    if ((*c)["candidate"].is_null()) break;
    r = h.HandleMessage(CandidateMsg(id, {(*c)["candidate"], (*c).value("sdpMid", ""), 0}));
    if (r.Err) return "candidate: " + r.Err->Message();
  }
  return "";
}

}  // namespace nw::webrtcsignaling::testing
