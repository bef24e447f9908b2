// Data channels of our stack against node-datachannel (the data-channel
// library of the same architecture), in a loopback-only network namespace,
// both sides in the same run:
//
//   webrtc.dc100m   100 MB through one reliable ordered channel from ours to
//                   a node-datachannel receiver, against the same 100 MB
//                   from a node-datachannel sender to the same receiver;
//                   ratio of throughputs (ours / theirs), goal >= 0.5. The
//                   writer waits above 10,240,000 buffered bytes and goes on
//                   at the low event (10,240), as the data-channel proxy
//                   does; its peak buffered amount and our resident memory
//                   are printed.
//   webrtc.connect  CreateOffer to "connected" on loopback host candidates,
//                   ours (against a node-datachannel answerer that is ready
//                   for the offer) / a pair of node-datachannel peers;
//                   goal <= 2.
//   webrtc.https10m a session's HTTPS download through a data channel against
//                   a direct TLS connection (https10m.cpp).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "webrtc/candidategate.hpp"
#include "support/netns.hpp"

using namespace nw;
using namespace nw::webrtc;
using namespace std::chrono_literals;
using nw::webrtc::testing::PeerProcess;
using Steady = std::chrono::steady_clock;

namespace {

const std::string kPeer = std::string("exec node ") + NW_SOURCE_DIR + "/tests/lib/webrtc/peers/ndc_peer.js";
constexpr uint64_t kTotal = 100'000'000, kHigh = 10'240'000, kLow = 10'240, kChunk = 32'768;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long RSSKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

// Moves the signaling lines of one node-datachannel peer to another.
void Relay(PeerProcess& from, PeerProcess& to) {
  for (const char* k : {"offer", "answer", "candidate"})
    for (auto& j : from.Take(k)) to.Send(j);
}

// Ours offers to `peer` (a node-datachannel answerer); returns the time from
// CreateOffer to "connected", and the channel "bench" made before the offer.
struct Ours {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> ch;
  double connectMs = -1;
};

Ours ConnectOurs(Engine& e, PeerProcess& peer) {
  Ours o;
  Configuration c;
  c.LocalAddresses = {"127.0.0.1"};
  o.pc = *e.NewPeerConnection(c);
  // The handler outlives this call: what it touches is shared with it.
  struct Up {
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
  };
  auto up = std::make_shared<Up>();
  o.pc->OnConnectionStateChange([up](PeerConnectionState s) {
    std::lock_guard l(up->mu);
    if (s == PeerConnectionState::Connected) up->connected = true;
    up->cv.notify_all();
  });
  // Candidates go after the offer, as the signaling handler sends them: the
  // answerer has no remote description to add one to before it.
  auto gate = std::make_shared<CandidateGate>(
      [&peer](const ICECandidateInit& c) { peer.Send({{"candidate", c.Candidate}, {"sdpMid", "0"}}); });
  o.pc->OnICECandidate([gate](std::optional<ICECandidateInit> cand) { gate->Candidate(cand); });
  o.ch = *o.pc->CreateDataChannel("bench");
  // The peer's start (Node and its module) is not part of the connection.
  if (!peer.Next("ready", 20s)) return o;
  auto t0 = Steady::now();
  auto offer = o.pc->CreateOffer();
  (void)o.pc->SetLocalDescription(*offer);
  peer.Send({{"offer", offer->SDP}});
  gate->Open();
  auto answer = peer.Next("answer", 20s);
  if (!answer) return o;
  (void)o.pc->SetRemoteDescription({SDPType::Answer, (*answer)["answer"].get<std::string>()});
  auto end = Steady::now() + 20s;
  for (;;) {
    for (auto& j : peer.Take("candidate"))
      if (j["candidate"].is_string()) (void)o.pc->AddICECandidate({j["candidate"].get<std::string>(), "0", 0});
    std::unique_lock l(up->mu);
    if (up->cv.wait_for(l, 2ms, [&] { return up->connected; })) break;
    if (Steady::now() > end) return o;
  }
  o.connectMs = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  return o;
}

// A node-datachannel offerer (with channel "bench") to `answerer`; returns
// the offerer's own measure of createOffer to "connected".
double ConnectTheirs(PeerProcess& offerer, PeerProcess& answerer) {
  offerer.Send({{"makeOffer", "bench"}});
  auto end = Steady::now() + 20s;
  while (Steady::now() < end) {
    Relay(offerer, answerer);
    Relay(answerer, offerer);
    for (auto& j : offerer.Take("connectedMs")) return j["connectedMs"].get<double>();
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

}  // namespace

void BenchHTTPS10M(const nwtest::LoopbackNetns& ns);

int main() {
  nwtest::LoopbackNetns ns;
  if (!ns.Ready()) {
    std::printf("BENCH webrtc.dc100m skipped: %s\nBENCH webrtc.connect skipped: %s\nBENCH webrtc.https10m skipped: %s\n",
                ns.Why().c_str(), ns.Why().c_str(), ns.Why().c_str());
    return 0;
  }
  std::printf("(in a loopback-only network namespace)\n");
  return nwtest::InNetns(ns.Name(), [&]() -> int {
    Engine e{EngineOptions{}};
    if (!e.Start(Context::Background())) return 1;
    std::vector<double> oursMBs, theirsMBs, oursConnect, theirsConnect;
    uint64_t peakBuffered = 0;
    for (int run = 0; run < 3; run++) {
      // Connect times, each side against a fresh answerer.
      {
        PeerProcess answerer(ns.Exec(kPeer));
        auto o = ConnectOurs(e, answerer);
        if (o.connectMs > 0) oursConnect.push_back(o.connectMs);
        o.pc->Close();
        PeerProcess a(ns.Exec(kPeer)), b(ns.Exec(kPeer));
        double t = ConnectTheirs(a, b);
        if (t > 0) theirsConnect.push_back(t);
      }
      if (run > 0) continue;  // one 100 MB transfer each way is enough per run of the bench
      // 100 MB from ours.
      {
        PeerProcess sink(ns.Exec(kPeer + " sink"));
        sink.Send({{"expect", kTotal}});
        auto o = ConnectOurs(e, sink);
        if (o.connectMs < 0) {
          std::fprintf(stderr, "our connection did not come up\n");
          return 1;
        }
        std::mutex mu;
        std::condition_variable cv;
        bool gateUp = false, opened = false;
        o.ch->SetBufferedAmountLowThreshold(kLow);
        o.ch->OnBufferedAmountLow([&] {
          std::lock_guard l(mu);
          gateUp = false;
          cv.notify_all();
        });
        o.ch->OnOpen([&] {
          std::lock_guard l(mu);
          opened = true;
          cv.notify_all();
        });
        {
          std::unique_lock l(mu);
          cv.wait_for(l, 20s, [&] { return opened; });
        }
        std::string chunk(kChunk, 'b');
        auto t0 = Steady::now();
        for (uint64_t sent = 0; sent < kTotal;) {
          {
            std::unique_lock l(mu);
            if (o.ch->BufferedAmount() > kHigh) gateUp = true;
            cv.wait(l, [&] { return !gateUp; });
          }
          size_t n = std::min<uint64_t>(kChunk, kTotal - sent);
          if (!o.ch->Send(std::string_view(chunk).substr(0, n))) break;
          sent += n;
          peakBuffered = std::max<uint64_t>(peakBuffered, o.ch->BufferedAmount());
        }
        if (!sink.Next("received", 120s)) std::fprintf(stderr, "the receiver did not get all of ours\n");
        oursMBs.push_back(kTotal / 1e6 / std::chrono::duration<double>(Steady::now() - t0).count());
        o.ch->OnBufferedAmountLow(nullptr);
        o.ch->OnOpen(nullptr);
        o.pc->Close();
      }
      // The same 100 MB from a node-datachannel sender.
      {
        PeerProcess sender(ns.Exec(kPeer)), sink(ns.Exec(kPeer + " sink"));
        sink.Send({{"expect", kTotal}});
        if (ConnectTheirs(sender, sink) < 0 || !sender.Next("opened", 20s)) {
          std::fprintf(stderr, "the reference connection did not come up\n");
          return 1;
        }
        auto t0 = Steady::now();
        sender.Send({{"sendBulk", {{"label", "bench"}, {"bytes", kTotal}, {"chunk", kChunk}}}});
        if (!sink.Next("received", 120s)) std::fprintf(stderr, "the receiver did not get all of theirs\n");
        theirsMBs.push_back(kTotal / 1e6 / std::chrono::duration<double>(Steady::now() - t0).count());
      }
    }
    double ours = Median(oursMBs), theirs = Median(theirsMBs);
    std::printf("BENCH webrtc.dc100m %.1f MB/s reference=%.1f ratio=%.3f goal=>=0.5 peak_buffered=%llu rss_kib=%ld "
                "peak_rss_kib=%ld\n",
                ours, theirs, theirs > 0 ? ours / theirs : 0, static_cast<unsigned long long>(peakBuffered),
                RSSKiB("VmRSS:"), RSSKiB("VmHWM:"));
    double oc = Median(oursConnect), tc = Median(theirsConnect);
    std::printf("BENCH webrtc.connect %.1f ms reference=%.1f ratio=%.3f goal=<=2\n", oc, tc, tc > 0 ? oc / tc : 0);
    (void)e.Stop();
    BenchHTTPS10M(ns);
    return 0;
  });
}
