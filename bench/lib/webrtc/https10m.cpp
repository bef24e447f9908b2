// webrtc.https10m: a 10 MB HTTPS download from a stand-in of the local API
// (tests/remote/webrtcsignaling/peers/tls_stub.py) through a data channel of a
// WebRTC session that the signaling handler joins to it, fetched by a wrtc
// client speaking TLS inside the channel, against the same download over a
// direct TLS connection from the same client in the same run; ratio of
// throughputs (channel / direct), goal >= 0.3.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "remote/webrtcsignaling/harness.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using nw::webrtc::testing::PeerProcess;

namespace {

constexpr int kSize = 10'000'000;
constexpr int kPort = 37443;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of one fetch, or a negative value.
double Fetch(PeerProcess& peer, const nlohmann::json& command) {
  peer.Send(command);
  auto r = peer.Next("response", 120s);
  if (!r || (*r)["status"] != 200 || (*r)["bytes"] != kSize) return -1;
  return (*r)["ms"].get<double>();
}

}  // namespace

void BenchHTTPS10M(const nwtest::LoopbackNetns& ns) {
  const std::string src = NW_SOURCE_DIR;
  nwtest::TempDir dir;
  int status = 0;
  nwtest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
              "-keyout " + dir.File("key.pem") + " -out " + dir.File("cert.pem") + " 2>&1",
              &status);
  if (status != 0) {
    std::printf("BENCH webrtc.https10m skipped: openssl failed\n");
    return;
  }
  PeerProcess api(ns.Exec("exec /usr/bin/python3 " + src + "/tests/remote/webrtcsignaling/peers/tls_stub.py " +
                          std::to_string(kPort) + " " + dir.File("cert.pem") + " " + dir.File("key.pem")));
  if (!api.Next("listening", 10s)) {
    std::printf("BENCH webrtc.https10m skipped: the API stand-in did not start\n");
    return;
  }
  nw::webrtcsignaling::HandlerOptions o;
  o.LocalAddresses = {"127.0.0.1"};
  o.DataProxyAddress = "127.0.0.1:" + std::to_string(kPort);
  auto h = nw::webrtcsignaling::NewMessageHandler(std::move(o));
  auto bridge = std::make_shared<nw::webrtcsignaling::testing::Bridge>();
  if (!h->Start(nw::Context::Background()) || !h->Setup(nw::Context::Background(), bridge, "org", "target")) {
    std::printf("BENCH webrtc.https10m skipped: the handler did not start\n");
    return;
  }
  PeerProcess peer(ns.Exec("exec node " + src + "/tests/lib/webrtc/peers/wrtc_peer.js"));
  auto failed = nw::webrtcsignaling::testing::AnswerFrom(
      *h, *bridge, peer, "bench", nw::webrtcsignaling::testing::InitSession("bench"), true);
  if (!failed.empty() || !bridge->Metric("ConnectionSetupDuration")) {
    std::printf("BENCH webrtc.https10m skipped: no session (%s)\n", failed.c_str());
    bridge->Attach(nullptr);
    h->OnDisconnect();
    return;
  }
  std::vector<double> ours, direct;
  for (int run = 0; run < 3; run++) {
    double a = Fetch(peer, {{"get", "dl" + std::to_string(run)}, {"path", "/size/" + std::to_string(kSize)}});
    double b = Fetch(peer, {{"direct", "127.0.0.1:" + std::to_string(kPort)}, {"path", "/size/" + std::to_string(kSize)}});
    if (a > 0) ours.push_back(kSize / 1e3 / a);  // MB/s
    if (b > 0) direct.push_back(kSize / 1e3 / b);
  }
  double x = Median(ours), y = Median(direct);
  std::printf("BENCH webrtc.https10m %.1f MB/s reference=%.1f ratio=%.3f goal=>=0.3 runs=%zu\n", x, y,
              y > 0 ? x / y : 0, ours.size());
  bridge->Attach(nullptr);
  h->OnDisconnect();
  (void)h->Stop();
}
