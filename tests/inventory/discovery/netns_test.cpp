// Discovery on a LAN segment of the test's own: the nodeward side and a
// thousand simulated devices in two network namespaces joined by a veth
// link. Bonjour and SSDP against the simulator's responders, an independent
// mDNS responder (python3-zeroconf) and SSDP server (node-ssdp), crafted
// answers (dnspython), a hostile host flooding both; the range scan of the
// whole block; our datagrams as tcpdump sees them. The windows run on a
// fake clock that the tests advance, so that no test waits the seven
// seconds for real.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "inventory/discovery/bonjour.hpp"
#include "inventory/discovery/handler.hpp"
#include "inventory/discovery/listener.hpp"
#include "inventory/discovery/print.hpp"
#include "inventory/discovery/ssdp.hpp"
#include "support/fake_time.hpp"
#include "support/netns.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nd = nw::discovery;
using nlohmann::json;
using nw::testing::DeviceSim;
using nw::testing::SimDevice;
using namespace std::chrono_literals;

namespace {

const std::string kPeers = NW_SOURCE_DIR "/tests/inventory/discovery/peers/";

bool HavePython(const char* module) {
  return std::system(("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) == 0;
}

// What the methods reported, merged by serial as the handler does.
class Seen {
 public:
  nd::DiscoverCallback Callback() {
    return [this](nd::DiscoveredDevice d) {
      std::lock_guard l(mu_);
      reports_++;
      auto [it, added] = by_serial_.emplace(d.Serial, d);
      if (added) return;
      if (!d.ModelName.empty()) it->second.ModelName = d.ModelName;
      if (d.HTTPPort) it->second.HTTPPort = d.HTTPPort;
      if (d.HTTPSPort) it->second.HTTPSPort = d.HTTPSPort;
    };
  }
  std::map<std::string, nd::DiscoveredDevice> Devices() {
    std::lock_guard l(mu_);
    return by_serial_;
  }
  std::optional<nd::DiscoveredDevice> Get(const std::string& serial) {
    std::lock_guard l(mu_);
    auto it = by_serial_.find(serial);
    if (it == by_serial_.end()) return std::nullopt;
    return it->second;
  }
  // Devices of the fleet only: the reports without a serial (a device whose
  // answer names none) are merged under "", and counting that entry would
  // call the fleet complete while one device still misses an answer.
  size_t Count(const std::function<bool(const nd::DiscoveredDevice&)>& pred) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (auto& [s, d] : by_serial_) n += !s.empty() && pred(d) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  size_t reports_ = 0;
  std::map<std::string, nd::DiscoveredDevice> by_serial_;
};

// The highest thread count of this process while it runs.
class ThreadPeak {
 public:
  ThreadPeak() : base_(Now()), peak_(base_) {
    t_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), Now());
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ThreadPeak() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  int Base() const { return base_; }
  int Peak() const { return peak_; }
  static int Now() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
  }

 private:
  int base_;
  std::atomic<int> peak_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

using Peer = nwtest::NetnsPeer;

class LAN : public ::testing::Test {
 protected:
  static constexpr int kCount = 1000;

  static void SetUpTestSuite() {
    net_ = std::make_unique<nwtest::NetnsPair>();
    if (!net_->Ready()) return;
    // Multicast answers without the one-a-second rule: every step of a
    // test's probe schedule is answered, whatever the test before asked.
    sim_ = std::make_unique<DeviceSim>(nw::testing::DeviceSimOptions{
        .fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"variants", {{"mdns", {{"multicastIntervalMs", 0}}}}}},
        .netns = net_->Devices()});
  }
  static void TearDownTestSuite() {
    if (sim_) {
      std::string log = sim_->Log();
      EXPECT_TRUE(sim_->Stop()) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    sim_.reset();
    net_.reset();
  }
  void SetUp() override {
    if (!net_->Ready()) NW_PEER_MISSING(net_->Why());
    ASSERT_TRUE(sim_);
  }

  // Back to the fleet's variants.
  static void ResetVariants(int i) {
    sim_->Control("PUT", "/devices/" + Sim(i).serial + "/variants", {{"mdns", {{"multicastIntervalMs", 0}}}});
  }

  static std::string Nodeward() { return net_->Nodeward(); }
  static std::string Devices() { return net_->Devices(); }
  static const SimDevice& Sim(int i) { return sim_->Device(static_cast<size_t>(i)); }
  static std::string Model(int i) {
    static const char* models[] = {"VEXO P7101", "VEXO M5102", "VEXO Q9104"};
    return models[i % 3];
  }

  // Runs f on a thread in the nodeward's namespace (threads it starts stay there).
  template <class F>
  static auto InNodeward(F f) {
    return std::async(std::launch::async, [f, ns = Nodeward()]() mutable { return nwtest::InNetns(ns, f); });
  }

  // The methods' probe schedule: twelve steps of 500 ms, each once `timers`
  // timers wait (the windows and the senders), until `complete` holds after
  // a step (the answers arrive in real time); then the windows' end and,
  // with `handlers`, the end of the SSDP handlers' time as well.
  static void Drive(nwtest::FakeTime& time, size_t timers, const std::function<bool()>& complete,
                    bool allSteps = false, bool handlers = false) {
    nw::Nanos passed{};
    bool done = false;
    for (int step = 0; step < 12; ++step) {
      // A failure still ends the windows below, so that the run returns;
      // the later steps are not waited for (each wait would take its whole
      // bound, past the test's own). A loaded machine can take long to
      // start the run in its namespace.
      if (!time.WaitForTimers(timers, 30s)) {
        ADD_FAILURE() << "step " << step << ": " << time.PendingTimers() << " timers, not " << timers;
        break;
      }
      time.Advance(500ms);
      passed += 500ms;
      if (!allSteps && !done && DeviceSim::WaitFor(complete, 2s)) {
        done = true;
        break;
      }
    }
    if (allSteps || !done) DeviceSim::WaitFor(complete, 3s);
    time.Advance(7s - passed + 1ms);
    if (handlers) time.Advance(10s);
  }

  // The run's result once it returns. A run whose timers were armed late
  // (the test failed a step already) would wait on them for ever: the clock
  // moves on until it returns, so that the failure is reported, not hung.
  template <typename T>
  static T Finish(nwtest::FakeTime& time, std::future<T>& run) {
    if (run.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the run had not returned at the end of its schedule";
      for (int i = 0; i < 120 && run.wait_for(250ms) != std::future_status::ready; ++i) time.Advance(1s);
    }
    return run.get();
  }

  static std::unique_ptr<nwtest::NetnsPair> net_;
  static std::unique_ptr<DeviceSim> sim_;
};
std::unique_ptr<nwtest::NetnsPair> LAN::net_;
std::unique_ptr<DeviceSim> LAN::sim_;

// Timers of one Bonjour run on one address (two windows, two senders) and of
// one SSDP run (window, sender, the handlers' end).
constexpr size_t kBonjourTimers = 4;
constexpr size_t kSSDPTimers = 3;

TEST_F(LAN, BonjourFindsTheFleetInEveryAnswerShape) {
  // Answer shapes of the responders, one device each.
  const std::vector<json> shapes = {
      {{"addresses", "linkLocalFirst"}}, {{"addresses", "linkLocalOnly"}}, {{"longTxt", 300}},
      {{"compression", false}},          {{"nsec", true}},                 {{"aaaa", true}},
      {{"txt", "macaddress"}},           {{"txt", "none"}},                {{"instanceName", "Lobby camera"}}};
  for (size_t i = 0; i < shapes.size(); ++i) {
    json v = shapes[i];
    v["multicastIntervalMs"] = 0;
    sim_->PatchVariants(Sim(static_cast<int>(i)).serial, {{"mdns", v}});
  }
  sim_->PatchVariants(Sim(9).serial, {{"mdns", false}});
  auto time = std::make_shared<nwtest::FakeTime>();
  Seen seen;
  auto run = InNodeward([&] {
    nd::bonjour::Discoverer d({.Time = time});
    return d.Discover(nw::Context::Background(), seen.Callback());
  });
  Drive(*time, kBonjourTimers, [&] { return seen.Count([](auto& d) { return d.HTTPPort && d.HTTPSPort; }) >= kCount - 2; });
  ASSERT_TRUE(Finish(*time, run));
  for (int i = 0; i <= 9; ++i) ResetVariants(i);

  auto got = seen.Devices();
  for (int i = 0; i < kCount; ++i) {
    const SimDevice& s = Sim(i);
    auto it = got.find(s.serial);
    if (i == 7 || i == 9) {  // no serial in TXT; responder off
      EXPECT_EQ(it, got.end()) << i;
      continue;
    }
    ASSERT_NE(it, got.end()) << "device " << i << " " << s.serial;
    EXPECT_EQ(it->second, (nd::DiscoveredDevice{s.serial, s.address, 80, 443, "Bonjour", "VEXO", i == 8 ? "" : Model(i)}))
        << i;
  }
  // The device without a serial was still heard: its report has an empty one.
  EXPECT_TRUE(seen.Get(""));
}

TEST_F(LAN, SSDPFindsTheFleetAndFetchesOnlyFromTheSender) {
  enum { kMixedCase = 10, kNoUSN, kElsewhere, kLower, kWithPort, kNoManufacturer, kEmbedded, kHuge, kTrickle, kOff };
  const std::map<int, json> variants = {
      {kMixedCase, {{"locationKey", "Location"}}},
      {kNoUSN, {{"usn", false}}},
      {kElsewhere, {{"locationHost", Sim(500).address}}},
      {kLower, {{"lowerCaseSerial", true}}},
      {kWithPort, {{"presentationPort", true}}},
      {kNoManufacturer, {{"descriptionMissing", {"manufacturer"}}}},
      {kEmbedded, {{"deviceList", true}}},
      {kHuge, {{"padBytes", 300000}}},
      {kTrickle, {{"trickleMs", 2000}}},
  };
  for (const auto& [i, v] : variants) sim_->PatchVariants(Sim(i).serial, {{"ssdp", v}});
  sim_->PatchVariants(Sim(kOff).serial, {{"ssdp", false}});
  sim_->ClearRequests(Sim(500).serial);
  nwtest::LogCapture logs;
  auto time = std::make_shared<nwtest::FakeTime>();
  Seen seen;
  auto run = InNodeward([&] {
    nd::ssdp::Discoverer d({.Time = time});
    return d.Discover(nw::Context::Background(), seen.Callback());
  });
  const size_t expected = kCount - 7;
  auto start = std::chrono::steady_clock::now();
  Drive(*time, kSSDPTimers, [&] { return seen.Count([](auto&) { return true; }) >= expected; }, false, true);
  ASSERT_TRUE(Finish(*time, run));
  // The trickling description was cut by the handlers' end, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  for (const auto& [i, v] : variants) ResetVariants(i);
  ResetVariants(kOff);

  auto got = seen.Devices();
  std::set<int> missing = {kMixedCase, kNoUSN, kElsewhere, kNoManufacturer, kHuge, kTrickle, kOff};
  for (int i = 0; i < kCount; ++i) {
    const SimDevice& s = Sim(i);
    auto it = got.find(s.serial);
    if (missing.contains(i)) {
      EXPECT_EQ(it, got.end()) << i;
      continue;
    }
    ASSERT_NE(it, got.end()) << "device " << i << " " << s.serial;
    EXPECT_EQ(it->second, (nd::DiscoveredDevice{s.serial, s.address, 80, 0, "SSDP", "VEXO", Model(i)})) << i;
  }
  // Device 500 was not asked for the description that another one named.
  for (const auto& r : sim_->Requests(Sim(500).serial))
    EXPECT_NE(r["path"].get<std::string>(), "/description.xml") << r;
  auto lines = logs.Messages();
  auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("Search. No location in response from " + Sim(kMixedCase).address + ":1900"));
  EXPECT_TRUE(has("Search. No USN in response from " + Sim(kNoUSN).address + ":1900"));
  EXPECT_TRUE(has("Search. Ignored answer from " + Sim(kElsewhere).address + ":1900: location http://" +
                  Sim(500).address));
  EXPECT_TRUE(has("missing value for field Manufacturer in XML"));
  EXPECT_TRUE(has("Search. Could not parse XML from device http://" + Sim(kHuge).address));
}

TEST_F(LAN, CraftedAnswersOnTheWire) {
  if (!HavePython("dns")) NW_PEER_MISSING("python3-dnspython is not installed");
  int status = 0;
  std::string out = nwtest::Run("/usr/bin/python3 " + kPeers + "craft_answers.py " + net_->DeviceSideAddress(), &status);
  ASSERT_EQ(status, 0) << out;
  json answers = json::parse(out)["answers"];
  std::set<std::string> want;
  for (const auto& a : answers)
    if (a["accepted"] && !a["serial"].get<std::string>().empty()) want.insert(a["serial"]);
  // The last one marks the end: it is read after all the others.
  const std::string last = "0A77C000000E";
  ASSERT_TRUE(want.contains(last));

  auto time = std::make_shared<nwtest::FakeTime>();
  Seen seen;
  auto run = InNodeward([&] {
    nd::bonjour::Discoverer d({.Time = time});
    return d.Discover(nw::Context::Background(), seen.Callback());
  });
  ASSERT_TRUE(time->WaitForTimers(kBonjourTimers));
  // From the device side to the group listener's port, which hears unicast.
  int fd = nwtest::SocketIn(Devices(), AF_INET, SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, net_->NodewardAddress().c_str(), &to.sin_addr);
  for (const auto& a : answers) {
    std::string bytes;
    std::string hex = a["hex"];
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  close(fd);
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return seen.Get(last).has_value(); }));
  time->Advance(8s);
  ASSERT_TRUE(run.get());
  std::set<std::string> got;
  for (const auto& [serial, d] : seen.Devices())
    if (serial.rfind("0A77C", 0) == 0) got.insert(serial);
  EXPECT_EQ(got, want);
  auto nsec = seen.Get("0A77C0000007");  // NSEC before the A record: the address is the sender's
  ASSERT_TRUE(nsec);
  EXPECT_EQ(nsec->IP, net_->DeviceSideAddress());
  EXPECT_EQ(nsec->HTTPSPort, 443);
}

// The types of an answer's additional records, in order.
std::vector<int> AdditionalTypes(std::string_view d) {
  auto u16 = [&](size_t at) { return static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]); };
  auto skipName = [&](size_t at) {
    while (at < d.size()) {
      uint8_t b = static_cast<uint8_t>(d[at]);
      if (b == 0) return at + 1;
      if (b >= 0xC0) return at + 2;
      at += 1 + b;
    }
    return at;
  };
  size_t at = 12;
  for (int i = 0; i < u16(4); ++i) at = skipName(at) + 4;
  for (int i = 0; i < u16(6); ++i) at = skipName(at) + 10 + u16(skipName(at) + 8);
  std::vector<int> types;
  for (int i = 0; i < u16(10) && at < d.size(); ++i) {
    size_t t = skipName(at);
    types.push_back(u16(t));
    at = t + 10 + u16(t + 8);
  }
  return types;
}

// python3-zeroconf answers with flags 0x8400, ID 0, its question when the
// query came from another port than 5353, one PTR answer and the SRV, TXT,
// A and NSEC records in an order that changes from run to run. The reader
// takes every such answer and reads up to the NSEC record, so the serial
// and ports are only in those where NSEC comes last.
TEST_F(LAN, ZeroconfAsAnIndependentResponder) {
  if (!HavePython("zeroconf")) NW_PEER_MISSING("python3-zeroconf is not installed");
  const std::string serial = "0A77D0000001";
  const std::string zcAddress = net_->DeviceSideAddress();
  // With this hash seed zeroconf 0.47 writes NSEC last for both services.
  Peer zc(Devices(), "PYTHONHASHSEED=2 /usr/bin/python3 " + kPeers + "zeroconf_publish.py " + zcAddress + " " + serial);
  ASSERT_EQ(zc.Line(), "ready\n");
  // The fleet is quiet meanwhile: a thousand answers at once would bury the few.
  sim_->PatchAllVariants({{"mdns", false}});
  struct Restore {
    ~Restore() { sim_->PatchAllVariants({{"mdns", {{"multicastIntervalMs", 0}}}}); }
  } restore;

  int status = 0;
  std::string out = nwtest::Run(
      nwtest::NetnsPair::Exec(Nodeward(), "/usr/bin/python3 " + kPeers + "mdns_query.py " + net_->NodewardAddress()),
      &status);
  ASSERT_EQ(status, 0) << out;
  int shapes = 0;
  json answers = json::parse(out)["answers"];
  for (const auto& a : answers) {
    std::string from = a["from"];
    ASSERT_EQ(nd::SenderAddress(from), zcAddress);
    std::string hex = a["hex"], d;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) d += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    shapes++;
    auto p = nd::bonjour::parsePacket(d, from);
    ASSERT_TRUE(p) << hex << ": " << p.error().Message();
    EXPECT_EQ(p->name, "VEXO P7101 - " + serial);
    EXPECT_EQ(static_cast<uint8_t>(d[4]) << 8 | static_cast<uint8_t>(d[5]), a["to_port"] == 5353 ? 0 : 1) << hex;
    std::vector<int> types = AdditionalTypes(d);
    auto before = [&](int type) {
      auto t = std::find(types.begin(), types.end(), type), nsec = std::find(types.begin(), types.end(), 47);
      return t != types.end() && t < nsec;
    };
    EXPECT_EQ(p->mac, before(16) ? serial : "") << hex;
    EXPECT_EQ(p->httpPort + p->httpsPort != 0, before(33)) << hex;
    EXPECT_EQ(!p->addresses.empty(), before(1)) << hex;
  }
  EXPECT_GE(shapes, 4) << out;

  auto time = std::make_shared<nwtest::FakeTime>();
  Seen seen;
  auto run = InNodeward([&] {
    nd::bonjour::Discoverer d({.Time = time});
    return d.Discover(nw::Context::Background(), seen.Callback());
  });
  Drive(*time, kBonjourTimers, [&] {
    auto d = seen.Get(serial);
    return d && d->HTTPPort && d->HTTPSPort;
  });
  ASSERT_TRUE(run.get());
  zc.Finish();
  auto d = seen.Get(serial);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (nd::DiscoveredDevice{serial, zcAddress, 80, 443, "Bonjour", "VEXO", "VEXO P7101"}));
}

TEST_F(LAN, NodeSSDPServerWithItsOwnAndAnotherHostsLocation) {
  if (!nwtest::HaveTool("node")) NW_PEER_MISSING("node is not installed");
  const std::string own = "0A77E0000001", other = "0A77E0000002";
  const std::string script = "cd " NW_SOURCE_DIR "/tests && node inventory/discovery/peers/ssdp_server.js nwb1 " +
                             net_->DeviceSideAddress() + " ";
  Peer a(Devices(), script + own + " " + net_->DeviceSideAddress());
  Peer b(Devices(), script + other + " 10.77.9.250");
  ASSERT_NE(a.Line().find("ready"), std::string::npos);
  ASSERT_NE(b.Line().find("ready"), std::string::npos);
  nwtest::LogCapture logs;
  auto time = std::make_shared<nwtest::FakeTime>();
  Seen seen;
  auto run = InNodeward([&] {
    nd::ssdp::Discoverer d({.Time = time});
    return d.Discover(nw::Context::Background(), seen.Callback());
  });
  auto ignored = [&] { return !logs.Find(nw::log::LogLevel::Debug, "location http://10.77.9.250:").empty(); };
  Drive(*time, kSSDPTimers, [&] { return seen.Get(own).has_value() && ignored(); });
  ASSERT_TRUE(Finish(*time, run));
  auto found = seen.Get(own);
  ASSERT_TRUE(found) << nw::Join(logs.Find(nw::log::LogLevel::Debug, "Search"), "\n");
  EXPECT_EQ(*found, (nd::DiscoveredDevice{own, net_->DeviceSideAddress(), 8088, 0, "SSDP", "VEXO", "VEXO Q9104"}));
  EXPECT_FALSE(seen.Get(other));
  EXPECT_TRUE(ignored());
  EXPECT_NE(a.Finish().find("\"fetches\":"), std::string::npos);
  EXPECT_NE(b.Finish().find("{\"fetches\":0}"), std::string::npos);
}

TEST_F(LAN, AHostileHostNeitherStallsDiscoveryNorGrowsIt) {
  const std::string flooder = net_->DeviceSideAddress();
  Peer flood(Devices(), "/usr/bin/python3 " + kPeers + "flood.py 4 " + net_->NodewardAddress() + " " + flooder + " 8089");
  ASSERT_EQ(flood.Line(), "ready\n");
  ThreadPeak threads;
  auto time = std::make_shared<nwtest::FakeTime>();
  auto h = InNodeward([&] { return nd::Handler::New({.Time = time}); }).get();
  auto run = InNodeward([&] { return h->Discover(nw::Context::Background()); });
  // Every search goes out while the flood runs; the hanging descriptions
  // keep the handlers busy until their time ends.
  Drive(*time, kBonjourTimers + kSSDPTimers, [] { return false; }, true, false);
  json counts = json::parse(flood.Finish());
  EXPECT_GT(counts["mdns"].get<int>(), 1000) << counts;
  EXPECT_GT(counts["searches"].get<int>(), 0) << counts;
  // Every answer from port 1900 is handled again: the handlers' bound is
  // what holds the description fetches to 200.
  EXPECT_GT(counts["connections"].get<int>(), 0) << counts;
  EXPECT_LE(counts["connections"].get<int>(), 200) << counts;
  auto ended = std::chrono::steady_clock::now();
  time->Advance(10s);
  auto got = Finish(*time, run);
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 5s);
  threads.Stop();
  EXPECT_LE(got.size(), nd::kMaxDevicesPerCall);
  // Two curl threads, the listeners and senders, the method threads and at
  // most 200 packet handlers.
  EXPECT_LE(threads.Peak() - threads.Base(), 200 + 24) << threads.Base() << " -> " << threads.Peak();
  // Forged serials were reported under the flooder's address.
  size_t forged = 0;
  for (const auto& d : got) forged += d.Serial.rfind("F0000", 1) == 1 ? 1 : 0;
  EXPECT_GT(forged, 0u);
}

TEST_F(LAN, RangeScanOfTheWholeBlock) {
  ThreadPeak threads;
  auto h = InNodeward([] { return nd::Handler::New(); }).get();
  auto got = InNodeward([&] { return h->DiscoverIPRangeOnce(nw::Context::Background(), {nwtest::NetnsPair::kDeviceBlock}); }).get();
  threads.Stop();
  std::map<std::string, nd::DiscoveredDevice> by_serial;
  for (auto& d : got) by_serial[d.Serial] = d;
  ASSERT_EQ(by_serial.size(), static_cast<size_t>(kCount));
  int overHTTPS = 0;
  for (int i = 0; i < kCount; ++i) {
    auto it = by_serial.find(Sim(i).serial);
    ASSERT_NE(it, by_serial.end()) << i;
    // HTTPS is asked first; a handshake that takes longer than the probe's
    // 3 s (a machine busy with sanitizer builds) falls back to HTTP, as it
    // should.
    if (it->second.HTTPSPort == 443) {
      overHTTPS++;
      EXPECT_EQ(it->second, (nd::DiscoveredDevice{Sim(i).serial, Sim(i).address, 0, 443, "HTTPScan", "VEXO", ""}));
    } else {
      EXPECT_EQ(it->second, (nd::DiscoveredDevice{Sim(i).serial, Sim(i).address, 80, 0, "HTTPScan", "VEXO", ""}));
    }
  }
  EXPECT_GT(overHTTPS, 0);
  EXPECT_LE(threads.Peak() - threads.Base(), 200 + 16) << threads.Base() << " -> " << threads.Peak();
}

class Ranger : public nd::ScanRanger {
 public:
  std::vector<std::string> ScanRanges() override { return {nwtest::NetnsPair::kDeviceBlock}; }
};

TEST_F(LAN, DiscoverRunsTheThreeMethodsAndMergesThem) {
  auto ranger = std::make_shared<Ranger>();
  auto time = std::make_shared<nwtest::FakeTime>();
  Seen seen;  // what the methods report, to know when every answer is in
  auto counted = [&](auto method) {
    return [&, method](const nw::Context& ctx, const nd::DiscoverCallback& cb) {
      auto both = [&, cb](nd::DiscoveredDevice d) {
        seen.Callback()(d);
        cb(std::move(d));
      };
      return method(ctx, both);
    };
  };
  auto h = InNodeward([&] {
    auto bonjour = std::make_shared<nd::bonjour::Discoverer>(nd::bonjour::Options{.Time = time});
    auto ssdp = std::make_shared<nd::ssdp::Discoverer>(nd::ssdp::Options{.Time = time});
    nd::Methods m;
    m.Bonjour = counted([bonjour](const nw::Context& c, const nd::DiscoverCallback& cb) { return bonjour->Discover(c, cb); });
    m.SSDP = counted([ssdp](const nw::Context& c, const nd::DiscoverCallback& cb) { return ssdp->Discover(c, cb); });
    return nd::Handler::New({.scanRanger = ranger, .Time = time, .methods = m});
  }).get();
  auto run = InNodeward([&] { return h->Discover(nw::Context::Background()); });
  Drive(*time, kBonjourTimers + kSSDPTimers, [&] {
    return seen.Count([](auto& d) { return d.HTTPPort && d.HTTPSPort && !d.ModelName.empty(); }) >= kCount;
  });
  auto got = Finish(*time, run);
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  std::map<std::string, int> protocols;
  for (const auto& d : got) {
    protocols[d.Protocol]++;
    EXPECT_EQ(d.HTTPPort, 80) << d.Serial;
    EXPECT_EQ(d.HTTPSPort, 443) << d.Serial;
    EXPECT_EQ(d.ModelName.rfind("VEXO ", 0), 0u) << d.Serial;
    EXPECT_EQ(d.IP.rfind("10.77.", 0), 0u) << d.Serial;
  }
  // Each device is reported once, by whichever method answered first: on a
  // quiet machine mostly the scan, which needs no window; on a busy one the
  // multicast answers may win, so only the names are checked.
  for (const auto& [name, n] : protocols)
    EXPECT_TRUE(name == nd::protocol::HTTPScan || name == nd::protocol::Bonjour || name == nd::protocol::SSDP) << name;
}

// Our datagrams as another host captures them: per address the four
// queries from each of the two Bonjour sockets, four times each, and twelve
// searches.
TEST_F(LAN, OurQueriesAndSearchesOnTheWire) {
  if (!nwtest::HaveTool("tcpdump")) NW_PEER_MISSING("tcpdump is not installed");
  nwtest::TempDir dir;
  std::string pcap = dir.File("out.pcap");
  Peer dump(Nodeward(), "exec tcpdump -Z root -U -n -i nwa1 -w " + pcap + " 'udp and src host " +
                            net_->NodewardAddress() + " and (dst port 5353 or dst port 1900)' 2>&1 | cat");
  ASSERT_NE(dump.Line().find("listening on nwa1"), std::string::npos);
  auto time = std::make_shared<nwtest::FakeTime>();
  auto quiet = [](const nw::Context&, const std::vector<std::string>&, const nd::DiscoverCallback&) -> nw::Result<void> {
    return {};
  };
  auto h = InNodeward([&] { return nd::Handler::New({.Time = time, .methods = {.Scan = quiet}}); }).get();
  auto run = InNodeward([&] { return h->Discover(nw::Context::Background()); });
  Drive(*time, kBonjourTimers + kSSDPTimers, [] { return false; }, true);
  Finish(*time, run);
  // Every datagram in the file (32 queries and 12 searches), then the end.
  auto records = [&] {
    std::ifstream in(pcap, std::ios::binary);
    std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = 24; at + 16 <= f.size(); ++n) {
      uint32_t l;
      std::memcpy(&l, f.data() + at + 8, 4);
      at += 16 + l;
    }
    return n;
  };
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return records() >= 44; }, 5s)) << records();
  std::string pid = nwtest::Run("pgrep -f '^tcpdump -Z root -U -n -i nwa1 -w " + pcap + "'");
  ASSERT_FALSE(pid.empty());
  kill(std::stoi(pid), SIGINT);
  dump.Finish();

  std::ifstream in(pcap, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(file.size(), 24u);
  std::map<std::string, int> mdns;  // query bytes to count, per source port kind
  std::map<int, int> mdnsPorts;
  int searches = 0;
  for (size_t at = 24; at + 16 <= file.size();) {
    uint32_t len;
    std::memcpy(&len, file.data() + at + 8, 4);
    std::string_view frame(file.data() + at + 16, len);
    at += 16 + len;
    size_t ip = 14, ihl = (static_cast<uint8_t>(frame[ip]) & 0x0F) * 4;
    std::string_view udp = frame.substr(ip + ihl);
    int sport = static_cast<uint8_t>(udp[0]) << 8 | static_cast<uint8_t>(udp[1]);
    int dport = static_cast<uint8_t>(udp[2]) << 8 | static_cast<uint8_t>(udp[3]);
    std::string payload(udp.substr(8));
    if (dport == 5353) {
      mdns[payload]++;
      mdnsPorts[sport == 5353 ? 5353 : 0]++;
    } else {
      EXPECT_EQ(payload, nd::ssdp::SearchMessage());
      searches++;
    }
  }
  ASSERT_EQ(mdns.size(), 4u);
  for (const auto& q : nd::bonjour::Queries()) {
    EXPECT_EQ(mdns[std::string(q.bytes)], 8) << q.name;
    EXPECT_EQ(q.bytes.substr(q.bytes.size() - 4), std::string_view("\0\x0c\0\x01", 4)) << q.name;
  }
  EXPECT_EQ(mdnsPorts[5353], 16);
  EXPECT_EQ(mdnsPorts[0], 16);
  EXPECT_EQ(searches, 12);
}

// The window itself: probes at their times on the fake clock, the answers
// to them read, and the end that the parent context brings.
TEST_F(LAN, WindowSendsOnScheduleAndEndsWithTheContext) {
  int peer = nwtest::SocketIn(Devices(), AF_INET, SOCK_DGRAM);
  ASSERT_GE(peer, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, net_->DeviceSideAddress().c_str(), &me.sin_addr);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  socklen_t len = sizeof me;
  getsockname(peer, reinterpret_cast<sockaddr*>(&me), &len);
  timeval tv{0, 300000};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  auto next = [&]() -> std::string {
    char buf[100];
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  };

  nwtest::LogCapture logs;
  auto time = std::make_shared<nwtest::FakeTime>();
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::mutex mu;
  std::vector<std::string> heard;
  int port = ntohs(me.sin_port);
  auto run = InNodeward([&, ctx = ctx] {
    auto s = nw::network::DiscoverySocket::NewDiscoverySocket(net_->NodewardAddress(), net_->NodewardAddress(), 0);
    if (!s) return nw::Result<void>(nw::Unexpected(s.error()));
    std::shared_ptr<nw::network::DiscoverySocket> socket = std::move(*s);
    nd::Window w{.time = *time,
                 .destination = net_->DeviceSideAddress(),
                 .port = port,
                 .probes = {{500ms, "first", "one"}, {0ms, "second", "two"}, {1s, "third", "three"}, {1s, "fourth", "four"}}};
    return nd::RunWindow(ctx, socket, w, [&](const nw::Context&, std::string_view d, const std::string& sender) {
      std::lock_guard l(mu);
      heard.push_back(std::string(d) + " from " + std::string(nd::SenderAddress(sender)));
    });
  });
  ASSERT_TRUE(time->WaitForTimers(2));  // the window and the first pause
  time->Advance(499ms);
  EXPECT_EQ(next(), "");
  time->Advance(1ms);
  EXPECT_EQ(next(), "one");
  EXPECT_EQ(next(), "two");
  ASSERT_TRUE(time->WaitForTimers(2));
  time->Advance(1s);
  EXPECT_EQ(next(), "three");
  // An answer to the probe's source reaches the reader.
  ASSERT_EQ(sendto(peer, "answer", 6, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 6);
  EXPECT_TRUE(DeviceSim::WaitFor([&] {
    std::lock_guard l(mu);
    return !heard.empty();
  }));
  // The caller's end closes the window before its time and stops the
  // sender in its pause.
  ASSERT_TRUE(time->WaitForTimers(2));
  cancel();
  ASSERT_TRUE(run.get());
  EXPECT_EQ(next(), "");
  close(peer);
  std::lock_guard l(mu);
  EXPECT_EQ(heard, std::vector<std::string>{"answer from " + net_->DeviceSideAddress()});
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "context canceled"),
            std::vector<std::string>{"context canceled from the outside"});
}

}  // namespace
