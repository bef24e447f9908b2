// The HTTP(S) range scan against simulated devices on loopback: which
// answers name a device, what each device received, ranges with ports, the
// failures of a range list, and the bounds a hanging or hostile device
// meets. curl asks the same URL for the reference answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "inventory/discovery/handler.hpp"
#include "inventory/discovery/httpscan.hpp"
#include "inventory/discovery/print.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nd = nw::discovery;
using nlohmann::json;
using nw::testing::DeviceSim;
using namespace std::chrono_literals;

namespace {

// Runs the range scanner against a fleet of simulated devices, one for each value here before
// kCount, whose variants make them answer the same probe differently. The fleet is built once and
// shared, so a test that counts requests first clears the records of the devices it looks at;
// without root it is not built, and SetUp reports the missing peer. Devices arrive through
// Collect's callback, and the tests compare its sorted copy with what Found builds from the
// simulator's serials and addresses. Later tests cover range errors, log lines, the limit on the
// response head, the limit on concurrent probes and cancellation.
enum Dev { kBoth, kHttpOnly, kNoChallenge, kHang, kDrop, kOffline, kBasic, kPorts, kHugeHead, kCount };

// The exact target the scan must request; the curl tests ask for the same one, so both see the
// same answer.
constexpr std::string_view kProbe = "/vexo-cgi/admin/pwdgrp.cgi?action=get";

// Gathers reports under a mutex, so the callback may run on any thread. The callback keeps this,
// so the object must outlive the Discover call.
class Collect {
 public:
  nd::DiscoverCallback Callback() {
    return [this](nd::DiscoveredDevice d) {
      std::lock_guard l(mu_);
      got_.push_back(std::move(d));
    };
  }
  std::vector<nd::DiscoveredDevice> Sorted() {
    std::lock_guard l(mu_);
    auto out = got_;
    // Addresses compare as text, so ".10" comes before ".2". The HTTPS port settles the order when
    // one address was found on two ports: the plain HTTP report, with 0 there, comes first.
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return std::tie(a.IP, a.HTTPSPort) < std::tie(b.IP, b.HTTPSPort); });
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nd::DiscoveredDevice> got_;
};

class HTTPScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;  // devices need ports 80 and 443
    json devices = json::array();
    // Each device starts as an empty object with the simulator's defaults; the lines below set
    // only what differs.
    for (int i = 0; i < kCount; ++i) devices.push_back(json::object());
    devices[kHttpOnly]["variants"] = {{"https", false}};
    devices[kNoChallenge]["variants"] = {
        {"answers", json::array({{{"path", "vexo-cgi/admin/pwdgrp.cgi"}, {"beforeAuth", true}, {"status", 200}, {"body", "ok"}}})}};
    // With plain HTTP off, only the HTTPS request can hang, and the device is expected to record
    // just that one.
    devices[kHang]["variants"] = {{"hang", true}, {"http", false}};
    devices[kDrop]["variants"] = {{"drop", true}};
    devices[kOffline]["variants"] = {{"offline", true}};
    devices[kBasic]["variants"] = {{"auth", "basic"}};
    devices[kPorts]["ports"] = {{"http", 8080}, {"https", 8443}};
    // A challenge that carries the serial, behind more head than the scan reads.
    devices[kHugeHead]["variants"] = {
        {"https", false},
        {"answers", json::array({{{"path", "vexo-cgi/admin/pwdgrp.cgi"},
                                  {"beforeAuth", true},
                                  {"status", 401},
                                  {"headers", {{"X-Pad", std::string(20000, 'p')},
                                               {"WWW-Authenticate", "Digest realm=\"VEXO_0A1B2C3D4E5F\", nonce=\"n\""}}}}})}};
    sim_ = new DeviceSim({.fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"devices", devices}}});
  }
  // Also runs when the fleet was not built; sim_ is then null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    if (!sim_) NW_PEER_MISSING("the simulated devices need ports 80 and 443 (root)");
  }
  static const nw::testing::SimDevice& Sim(Dev d) { return sim_->Device(d); }
  // "127.a.b.1-N": every device of the fleet and one address without one.
  static std::string Block() {
    std::string first = Sim(kBoth).address;
    // With the first device at .1 and kCount 9, the range ends in "-10": nine devices and one
    // spare address. This needs the fleet's addresses to be consecutive in their last number.
    return first + "-" + std::to_string(std::stoi(first.substr(first.rfind('.') + 1)) + kCount);
  }
  // One scanner serves the whole suite, so it must also work again after a list that failed to
  // parse or a scan that was cancelled.
  static nd::httpscan::Scanner& Scanner() {
    static nd::httpscan::Scanner s;
    return s;
  }

  static DeviceSim* sim_;
};
DeviceSim* HTTPScan::sim_ = nullptr;

// The report the scan should give for a device. A port that was not found is 0, and the model is
// empty because the scan does not learn it.
nd::DiscoveredDevice Found(const nw::testing::SimDevice& d, int http, int https) {
  return {d.serial, d.address, http, https, "HTTPScan", "VEXO", ""};
}

TEST_F(HTTPScan, FindsDevicesByTheirChallenge) {
  for (Dev d : {kBoth, kHttpOnly, kHang, kBasic}) sim_->ClearRequests(Sim(d).serial);
  Collect c;
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Scanner().Discover(nw::Context::Background(), {Block()}, c.Callback()));
  // The hanging device holds its slot for the 3 s of its HTTPS request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Not expected are the devices that send no challenge, hang, drop or are offline, the one whose
  // ports are not 80 and 443, the one with the oversized head, and the spare address. The first
  // device shows HTTP port 0 although it serves HTTP, because the scan stops once HTTPS has named
  // it.
  std::vector<nd::DiscoveredDevice> want = {Found(Sim(kBoth), 0, 443), Found(Sim(kHttpOnly), 80, 0),
                                            Found(Sim(kBasic), 0, 443)};
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.IP < b.IP; });
  EXPECT_EQ(c.Sorted(), want);

  // One unauthenticated GET, HTTPS first; plain HTTP only when HTTPS found nothing.
  auto calls = [&](Dev d) {
    std::vector<std::string> out;
    for (const auto& r : sim_->Requests(Sim(d).serial)) {
      bool tagged = false, auth = false;
      for (const auto& h : r["headers"]) {
        // Header names are compared without regard to case. Any Authorization header would add "
        // auth" to the line and so fail the comparisons below.
        tagged = tagged || (nw::EqualFold(h[0].get<std::string>(), "Vexo-Orig-sw") && h[1] == "true");
        auth = auth || nw::EqualFold(h[0].get<std::string>(), "Authorization");
      }
      out.push_back(r["scheme"].get<std::string>() + " " + r["method"].get<std::string>() + " " +
                    r["target"].get<std::string>() + (tagged ? " tagged" : "") + (auth ? " auth" : ""));
    }
    return out;
  };
  std::string probe(kProbe);
  EXPECT_EQ(calls(kBoth), std::vector<std::string>{"https GET " + probe + " tagged"});
  EXPECT_EQ(calls(kBasic), std::vector<std::string>{"https GET " + probe + " tagged"});
  EXPECT_EQ(calls(kHttpOnly), std::vector<std::string>{"http GET " + probe + " tagged"});
  // The request is recorded although it was never answered.
  EXPECT_EQ(calls(kHang), std::vector<std::string>{"https GET " + probe + " tagged"});
}

TEST_F(HTTPScan, CurlSeesTheSameChallenge) {
  if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  for (Dev d : {kBoth, kBasic}) {
    // -k accepts the device's certificate without checking it, and -D - sends the response head to
    // standard output while the body is thrown away.
    std::string head = nwtest::Run("curl -skv -o /dev/null -D - 'https://" + Sim(d).address + std::string(kProbe) + "' 2>/dev/null");
    EXPECT_NE(head.find("HTTP/1.1 401"), std::string::npos) << head;
    EXPECT_NE(head.find("realm=\"VEXO_" + Sim(d).serial + "\""), std::string::npos) << head;
    Collect c;
    ASSERT_TRUE(Scanner().Discover(nw::Context::Background(), {Sim(d).address}, c.Callback()));
    ASSERT_EQ(c.Sorted().size(), 1u);
    EXPECT_EQ(c.Sorted()[0].Serial, Sim(d).serial);
  }
  // A 200 without a challenge names no device, for curl as for the scan.
  std::string head = nwtest::Run("curl -sk -o /dev/null -w '%{http_code}' 'https://" + Sim(kNoChallenge).address +
                                 std::string(kProbe) + "'");
  EXPECT_EQ(head, "200");
}

TEST_F(HTTPScan, ARangePortServesBothSchemes) {
  Collect c;
  const std::string a = Sim(kPorts).address;
  // Both schemes are tried on the port the range names. On 8443 the HTTPS request succeeds; on
  // 8080 it fails and plain HTTP finds the device, which is then reported with 8080 instead of 80.
  ASSERT_TRUE(Scanner().Discover(nw::Context::Background(), {a + ":8443", a + ":8080"}, c.Callback()));
  EXPECT_EQ(c.Sorted(), (std::vector<nd::DiscoveredDevice>{Found(Sim(kPorts), 8080, 0), Found(Sim(kPorts), 0, 8443)}));
}

TEST_F(HTTPScan, RangeListsThatDoNotParseProbeNothing) {
  struct Case {
    std::vector<std::string> ranges;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.300"}, "could not get an iterator for scan ranges [10.0.0.300]: unable to parse subrange 10.0.0.300: "},
      {{"10.0.0.1", "10.0.0.0/24:0"},
       "could not get an iterator for scan ranges [10.0.0.1 10.0.0.0/24:0]: unable to parse subrange 10.0.0.0/24:0: "
       "port 0 is not from 1 to 65535"},
      {{"10.0.0.1:65536"},
       "could not get an iterator for scan ranges [10.0.0.1:65536]: unable to parse subrange 10.0.0.1:65536: port "
       "65536 is not from 1 to 65535"},
      {{"10.0.0.1-5:-1"}, "could not get an iterator for scan ranges [10.0.0.1-5:-1]: "},
      {{"10.0.0.1:x"}, "could not get an iterator for scan ranges [10.0.0.1:x]: "},
  };
  for (const auto& c : cases) {
    Collect got;
    auto r = Scanner().Discover(nw::Context::Background(), c.ranges, got.Callback());
    ASSERT_FALSE(r) << c.ranges[0];
    // Only the start is compared, so the expected texts that end in a colon and a blank leave the
    // rest of the wording open.
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
}

TEST_F(HTTPScan, LogsTheScanAndAnEmptyListEndsAtOnce) {
  nwtest::LogCapture logs;
  Collect c;
  ASSERT_TRUE(Scanner().Discover(nw::Context::Background(), {}, c.Callback()));
  ASSERT_TRUE(Scanner().Discover(nw::Context::Background(), {Sim(kOffline).address, Sim(kDrop).address + "/32"},
                                 c.Callback()));
  EXPECT_TRUE(c.Sorted().empty());
  auto lines = logs.Find(nw::log::LogLevel::Debug, "");
  // Two lines for the empty scan, then a first and a last line for the second scan with one line
  // per range between them.
  ASSERT_EQ(lines.size(), 6u) << nw::Join(lines, "\n");
  EXPECT_EQ(lines[0], "HTTP(S) scanning 0 ranges in [] ...");
  EXPECT_EQ(lines[1].rfind("HTTP(S) scanned 0 ranges in [] (", 0), 0u) << lines[1];
  std::string list = "[\"" + Sim(kOffline).address + "\" \"" + Sim(kDrop).address + "/32\"]";
  EXPECT_EQ(lines[2], "HTTP(S) scanning 2 ranges in " + list + " ...");
  // The port is logged as 0 when the range names none.
  EXPECT_EQ(lines[3], "Starting scan at " + Sim(kOffline).address + ":0");
  EXPECT_EQ(lines[4], "Starting scan at " + Sim(kDrop).address + ":0");
  EXPECT_EQ(lines[5].rfind("HTTP(S) scanned 2 ranges in " + list + " (", 0), 0u) << lines[5];
}

TEST_F(HTTPScan, OversizedHeadIsNoChallenge) {
  if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  // The challenge is there, behind 20000 bytes of head.
  std::string head = nwtest::Run("curl -s -o /dev/null -D - 'http://" + Sim(kHugeHead).address + std::string(kProbe) + "'");
  EXPECT_NE(head.find("realm=\"VEXO_0A1B2C3D4E5F\""), std::string::npos);
  EXPECT_GT(head.size(), 20000u);
  Collect c;
  // The scan itself succeeds: a head beyond the limit counts as an answer without a challenge, not
  // as an error.
  ASSERT_TRUE(Scanner().Discover(nw::Context::Background(), {Sim(kHugeHead).address}, c.Callback()));
  EXPECT_TRUE(c.Sorted().empty());
}

TEST_F(HTTPScan, TheCallersContextEndsTheScan) {
  sim_->ClearRequests(Sim(kHang).serial);
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  // Every slot holds a hanging request: 200 at once, no more (so long as
  // none has reached its 3 s yet and made room for another).
  std::chrono::steady_clock::time_point cancelled;
  size_t atCancel = 0;
  std::thread canceller([&, c = cancel] {
    DeviceSim::WaitFor([&] { return sim_->Requests(Sim(kHang).serial).size() >= nd::httpscan::kMaxProbes; });
    cancelled = std::chrono::steady_clock::now();
    atCancel = sim_->Requests(Sim(kHang).serial).size();
    c();
  });
  Collect got;
  auto start = std::chrono::steady_clock::now();
  // More hanging probes than slots: the walker waits for a slot too.
  auto r = Scanner().Discover(ctx, std::vector<std::string>(250, Sim(kHang).address), got.Callback());
  auto returned = std::chrono::steady_clock::now();
  // Must come before cancelled and atCancel are read, since the other thread writes them without a
  // lock.
  canceller.join();
  // A scan ended by its context returns success, not an error.
  EXPECT_TRUE(r);
  // The end of the context cut the hanging requests short.
  EXPECT_LT(returned - cancelled, 1s);
  // Later than this, some requests may have reached their 3 s and given their slots to new ones,
  // which would push the count past kMaxProbes.
  if (cancelled - start < 2500ms) {
    EXPECT_EQ(atCancel, nd::httpscan::kMaxProbes);
    // Still the same number after the return: no waiting probe went out once the scan was
    // cancelled.
    EXPECT_EQ(sim_->Requests(Sim(kHang).serial).size(), nd::httpscan::kMaxProbes);
  }
}

TEST_F(HTTPScan, TheHandlerScansOnceWithTheFirstAnswer) {
  auto h = nd::Handler::New();
  // The first device is covered twice, by the block and by its own address, but must appear once
  // in the result.
  auto got = h->DiscoverIPRangeOnce(nw::Context::Background(), {Block(), Sim(kBoth).address});
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.IP < b.IP; });
  std::vector<nd::DiscoveredDevice> want = {Found(Sim(kBoth), 0, 443), Found(Sim(kHttpOnly), 80, 0),
                                            Found(Sim(kBasic), 0, 443)};
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.IP < b.IP; });
  EXPECT_EQ(got, want);
}

}  // namespace
