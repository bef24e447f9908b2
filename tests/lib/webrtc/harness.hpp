#pragma once
// What the connection tests share: a recorder of a connection's events, and
// a peer program run as a child process that speaks JSON lines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "webrtc/peerconnection.hpp"

namespace nw::webrtc::testing {

using namespace std::chrono_literals;

// Records the states and candidates of one connection.
struct Recorder {
  void Attach(PeerConnection& pc) {
    pc.OnConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard l(mu);
      // "closed" is the last event: the ICE state's "closed" came before.
      if (s == PeerConnectionState::Closed)
        iceClosedFirst = !iceStates.empty() && iceStates.back() == ICEConnectionState::Closed;
      states.push_back(s);
      cv.notify_all();
    });
    pc.OnICEConnectionStateChange([this](ICEConnectionState s) {
      std::lock_guard l(mu);
      iceStates.push_back(s);
      cv.notify_all();
    });
    pc.OnICECandidate([this](std::optional<ICECandidateInit> c) {
      std::lock_guard l(mu);
      if (c)
        candidates.push_back(*c);
      else
        gatheringDone = true;
      cv.notify_all();
    });
  }
  bool WaitState(PeerConnectionState s, std::chrono::milliseconds d = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  bool WaitGathered(std::chrono::milliseconds d = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return gatheringDone; });
  }
  std::vector<PeerConnectionState> States() {
    std::lock_guard l(mu);
    return states;
  }
  std::vector<ICECandidateInit> Candidates() {
    std::lock_guard l(mu);
    return candidates;
  }
  std::string StateText() {
    std::lock_guard l(mu);
    std::string s;
    for (auto x : states) s += std::string(EnumName(x)) + " ";
    return s;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PeerConnectionState> states;
  std::vector<ICEConnectionState> iceStates;
  std::vector<ICECandidateInit> candidates;
  bool gatheringDone = false;
  bool iceClosedFirst = false;
};

// Offer, answer and trickle both ways between two of our connections.
// `before` runs on both connections before the offer is made.
struct Pair {
  explicit Pair(Engine& e, bool tamper = false,
                std::function<void(PeerConnection&, PeerConnection&)> before = nullptr) {
    Configuration c;
    c.LocalAddresses = {"127.0.0.1", "::1"};
    a = *e.NewPeerConnection(c);
    b = *e.NewPeerConnection(c);
    ra.Attach(*a);
    rb.Attach(*b);
    if (before) before(*a, *b);
    auto offer = a->CreateOffer();
    EXPECT_TRUE(offer);
    EXPECT_TRUE(a->SetLocalDescription(*offer));
    EXPECT_TRUE(b->SetRemoteDescription(*offer));
    auto answer = b->CreateAnswer();
    EXPECT_TRUE(answer);
    EXPECT_TRUE(b->SetLocalDescription(*answer));
    auto text = answer->SDP;
    if (tamper) {
      auto at = text.find("a=fingerprint:sha-256 ") + 22;
      text[at] = text[at] == 'A' ? 'B' : 'A';
    }
    EXPECT_TRUE(a->SetRemoteDescription({SDPType::Answer, text}));
    EXPECT_TRUE(ra.WaitGathered());
    EXPECT_TRUE(rb.WaitGathered());
    for (const auto& c : ra.Candidates()) EXPECT_TRUE(b->AddICECandidate(c)) << c.Candidate;
    for (const auto& c : rb.Candidates()) EXPECT_TRUE(a->AddICECandidate(c)) << c.Candidate;
  }
  // The handlers outlive the connections: both have reported "closed".
  ~Pair() {
    a->Close();
    b->Close();
    EXPECT_TRUE(ra.WaitState(PeerConnectionState::Closed));
    EXPECT_TRUE(rb.WaitState(PeerConnectionState::Closed));
    for (auto* r : {&ra, &rb}) {
      std::lock_guard l(r->mu);
      EXPECT_TRUE(r->iceClosedFirst) << "an event came after \"closed\"";
    }
  }
  Recorder ra, rb;
  std::shared_ptr<PeerConnection> a, b;
};


// Records what one data channel does: open, messages, low events, close.
struct ChannelProbe {
  struct Message {
    std::string data;
    bool text = false;
  };
  explicit ChannelProbe(std::shared_ptr<DataChannel> c, bool echo = false) : ch(std::move(c)) {
    ch->OnOpen([this] {
      std::lock_guard l(mu);
      opened = true;
      cv.notify_all();
    });
    auto* raw = ch.get();
    ch->OnMessage([this, raw, echo](std::string data, bool text) {
      if (echo) {
        auto r = text ? raw->SendText(data) : raw->Send(data);
        if (!r) ADD_FAILURE() << "echo failed: " << r.error().Message();
      }
      std::lock_guard l(mu);
      bytes += data.size();
      messages.push_back({std::move(data), text});
      cv.notify_all();
    });
    ch->OnClose([this] {
      std::lock_guard l(mu);
      closed = true;
      cv.notify_all();
    });
  }
  // The handlers hold this probe: they go once the channel has closed.
  ~ChannelProbe() {
    ch->Close();
    WaitClosed(5s);
    ch->OnOpen(nullptr);
    ch->OnMessage(nullptr);
    ch->OnClose(nullptr);
    ch->OnBufferedAmountLow(nullptr);
  }
  bool WaitOpen(std::chrono::milliseconds d = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return opened; });
  }
  bool WaitClosed(std::chrono::milliseconds d = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return closed; });
  }
  bool WaitMessages(size_t n, std::chrono::milliseconds d = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, d, [&] { return messages.size() >= n; });
  }
  std::vector<Message> Messages() {
    std::lock_guard l(mu);
    return messages;
  }
  std::shared_ptr<DataChannel> ch;
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false, closed = false;
  size_t bytes = 0;
  std::vector<Message> messages;
};

// Collects the channels a connection's peer opens.
struct ChannelSink {
  void Attach(PeerConnection& pc, bool echo) {
    pc.OnDataChannel([this, echo](std::shared_ptr<DataChannel> c) {
      std::lock_guard l(mu);
      probes.push_back(std::make_unique<ChannelProbe>(c, echo));
      cv.notify_all();
    });
  }
  ChannelProbe* Wait(size_t n, std::chrono::milliseconds d = 20s) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, d, [&] { return probes.size() > n; })) return nullptr;
    return probes[n].get();
  }
  ChannelProbe* ByLabel(const std::string& label) {
    std::lock_guard l(mu);
    for (auto& p : probes)
      if (p->ch->Label() == label) return p.get();
    return nullptr;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<ChannelProbe>> probes;
};

// A child process fed JSON lines on its standard input; its standard
// output is read line by line.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& cmd) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~PeerProcess() {
    if (in_ >= 0) ::close(in_);
    Kill();
    if (out_ >= 0) ::close(out_);
  }
  bool Running() const { return pid_ > 0; }
  void Send(const nlohmann::json& j) {
    std::string s = j.dump() + "\n";
    if (in_ >= 0) (void)!::write(in_, s.data(), s.size());
  }
  // The next line that holds `key`, within `d`.
  std::optional<nlohmann::json> Next(const std::string& key, std::chrono::milliseconds d = 20s) {
    auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      for (size_t i = 0; i < lines_.size(); i++) {
        if (lines_[i].contains(key)) {
          auto j = lines_[i];
          lines_.erase(lines_.begin() + static_cast<long>(i));
          return j;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(left)) return std::nullopt;
    }
  }
  // Every line read so far that holds `key`, taken.
  std::vector<nlohmann::json> Take(const std::string& key) {
    while (ReadSome(0ms)) {
    }
    std::vector<nlohmann::json> out;
    for (size_t i = 0; i < lines_.size();) {
      if (lines_[i].contains(key)) {
        out.push_back(lines_[i]);
        lines_.erase(lines_.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    return out;
  }
  // Sends `sig` to the program and its children (SIGSTOP, SIGCONT).
  void Signal(int sig) {
    if (pid_ > 0) ::kill(-pid_, sig);
  }
  // Stops the peer where it stands (SIGSTOP): its sockets stay open and
  // silent, as a path that lost its packets.
  void Freeze() {
    if (pid_ > 0) ::kill(-pid_, SIGSTOP);
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  bool ReadSome(std::chrono::milliseconds d) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(d.count())) <= 0) return false;
    char buf[65536];
    auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    size_t at;
    while ((at = partial_.find('\n')) != std::string::npos) {
      auto line = partial_.substr(0, at);
      partial_.erase(0, at + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object()) lines_.push_back(j);
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string partial_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace nw::webrtc::testing
