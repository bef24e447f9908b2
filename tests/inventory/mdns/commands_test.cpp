// The mdns and ssdp one-shot listings over a scripted listener: the
// mapping and filtering of candidates, the window on a fake clock, the
// description fetch and its refusals.

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "inventory/mdns/mdns.hpp"
#include "inventory/ssdp/ssdp.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace dd = nw::deviceops::discovery;
namespace http = nw::httpclient;
using namespace std::chrono_literals;

namespace {

// A listener that hands out the given candidates, then waits for Close.
class Scripted final : public dd::Discoverer {
 public:
  explicit Scripted(std::vector<dd::Candidate> c) : queue_(c.begin(), c.end()) {}
  // Wakes a Read that is blocked on an empty queue; without the notify the reading side would
  // never see the end.
  nw::Result<void> Close() override {
    std::lock_guard l(mu_);
    closes_++;
    done_ = true;
    cv_.notify_all();
    return {};
  }
  uint64_t Dropped() const override { return 0; }
  std::optional<dd::Candidate> Read() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ || !queue_.empty(); });
    // The end is looked at before the queue, so candidates still queued when Close is called are
    // not handed out any more.
    if (done_) return std::nullopt;
    auto c = queue_.front();
    queue_.pop_front();
    read_++;
    // WaitDrained waits on the same condition variable, so a Read that takes the last candidate
    // has to wake it.
    cv_.notify_all();
    return c;
  }
  // Only counts the query. The candidates come from the queue and do not depend on it.
  std::pair<int, nw::Result<void>> Trigger() override {
    triggers++;
    return {1, nw::Result<void>{}};
  }
  std::vector<std::string> ActiveAddresses() const override { return {}; }
  // Waits until every candidate was read.
  void WaitDrained() {
    // An empty queue means that the last candidate was taken, not that the caller has finished
    // with it. A test that needs more passes a waitReady to RunWindow.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return queue_.empty(); });
  }
  // Over every scripted listener of the test binary.
  static inline std::atomic<int> triggers{0};
  int closes_ = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<dd::Candidate> queue_;
  bool done_ = false;
  int read_ = 0;
};

// The IP is the same for all candidates, even when the URL names another host; the expected
// services take their location from the URL alone.
dd::Candidate MDNS(const std::string& mac, dd::ServiceType t, std::optional<std::string> url) {
  dd::Candidate c;
  c.HardwareAddr = nw::deviceops::util::ParseMAC(mac);
  c.IP = "10.0.0.1";
  c.ServiceType = t;
  c.ServiceURL = std::move(url);
  return c;
}

// Runs `discover` with the scripted listener until it drained and
// `waitReady` (a bounded wait for what the test needs first) returned, then
// ends the window on the fake clock.
template <class R, class F>
R RunWindow(Scripted*& script, std::vector<dd::Candidate> cands, F discover, nw::Nanos window,
            const std::function<bool()>& waitReady = [] { return true; }) {
  auto time = std::make_shared<nwtest::FakeTime>();
  auto owned = std::make_unique<Scripted>(std::move(cands));
  // Ownership moves to discover when it calls listen, so the raw pointer is kept first. It may be
  // used only while discover is still running, which is why the drain is awaited before the window
  // ends.
  script = owned.get();
  // Moves the one listener out, so it can serve a single call.
  auto listen = [&owned](size_t) -> nw::Result<std::unique_ptr<dd::Discoverer>> {
    return std::unique_ptr<dd::Discoverer>(std::move(owned));
  };
  // discover blocks until its window is over, so it needs a thread of its own while this one
  // drives the clock. The references captured here stay valid because fut.get() is reached before
  // the function returns.
  auto fut = std::async(std::launch::async, [&] { return discover(time, listen); });
  // The clock may move only once discover has armed its timer. An earlier Advance would be lost to
  // it, and the window would not end.
  EXPECT_TRUE(time->WaitForTimers(1));
  script->WaitDrained();
  EXPECT_TRUE(waitReady());
  // The step must be at least as long as the window given to discover, otherwise fut.get() would
  // wait forever.
  time->Advance(window);
  return fut.get();
}

TEST(MDNSCommand, MapsValidatesAndKeepsEveryServiceInOrder) {
  const std::string a = "ACCC8E0A0B0C", b = "0A1B2C3D4E5F";
  // Of these ten candidates five survive: three for the first address and two for the second. Each
  // of the others lacks exactly one thing, so one missing check would show up as an extra service.
  std::vector<dd::Candidate> cands = {
      MDNS(a, dd::ServiceType::QuiraHTTP, "http://10.0.0.1:80"),
      MDNS(a, dd::ServiceType::QuiraHTTPS, "https://10.0.0.1:443"),
      MDNS(a, dd::ServiceType::QuiraHTTPS, "https://10.0.0.1:443"),  // once more: kept
      MDNS(b, dd::ServiceType::VexoVideo, "http://10.0.0.2:80"),
      MDNS(b, dd::ServiceType::VexoNVR, "http://10.0.0.2:8080"),
      MDNS("", dd::ServiceType::QuiraHTTP, "http://10.0.0.3:80"),           // no address
      MDNS("02:00:5e:00:00:01:02:03", dd::ServiceType::QuiraHTTP, "http://x"),  // 64 bits: no serial
      MDNS(b, dd::ServiceType::Unknown, "http://10.0.0.2:81"),              // no type
      MDNS(b, static_cast<dd::ServiceType>(7), "http://10.0.0.2:82"),
      MDNS(b, dd::ServiceType::QuiraHTTP, std::nullopt),                    // no URL
  };
  Scripted* script = nullptr;
  int triggers = Scripted::triggers;
  auto got = RunWindow<nw::Result<std::map<std::string, std::vector<nw::mdns::Service>>>>(
      script, cands,
      [](auto time, auto listen) { return nw::mdns::Discover(nw::Context::Background(), 2000, "udp4", {time, listen}); },
      5s);
  ASSERT_TRUE(got) << got.error().Message();
  // One query at the start of the window.
  EXPECT_EQ(Scripted::triggers - triggers, 1);
  using nw::mdns::ServiceType;
  // Services are grouped by serial and keep the order in which they were read. The repeated HTTPS
  // entry stays, so the lists do not remove duplicates.
  std::map<std::string, std::vector<nw::mdns::Service>> want = {
      {a,
       {{a, ServiceType::QUIRAHTTP, "http://10.0.0.1:80"},
        {a, ServiceType::QUIRAHTTPS, "https://10.0.0.1:443"},
        {a, ServiceType::QUIRAHTTPS, "https://10.0.0.1:443"}}},
      {b, {{b, ServiceType::VexoVideoHTTP, "http://10.0.0.2:80"}, {b, ServiceType::VexoNVRHTTP, "http://10.0.0.2:8080"}}},
  };
  EXPECT_EQ(*got, want);
}

TEST(MDNSCommand, ValidationTextsAndNames) {
  using nw::mdns::Service;
  using nw::mdns::ServiceType;
  struct Case {
    std::optional<Service> s;
    std::string err;
  };
  // Each case is valid except for the one field its text names. A serial in small letters and one
  // of 11 characters both count as missing.
  const std::vector<Case> cases = {
      {std::nullopt, "Service required"},
      {Service{"accc8e0a0b0c", ServiceType::QUIRAHTTP, "http://x"}, "Service serial number required"},
      {Service{"ACCC8E0A0B0", ServiceType::QUIRAHTTP, "http://x"}, "Service serial number required"},
      {Service{"ACCC8E0A0B0C", ServiceType::Unknown, "http://x"}, "Service type required"},
      {Service{"ACCC8E0A0B0C", ServiceType::QUIRAHTTPS, std::nullopt}, "Service location required"},
      {Service{"ACCC8E0A0B0C", ServiceType::QUIRAHTTPS, "https://x"}, ""},
  };
  for (const auto& c : cases) {
    // An empty optional becomes a null pointer, which Validate must report as an error and not
    // dereference.
    auto r = nw::mdns::Validate(c.s ? &*c.s : nullptr);
    EXPECT_EQ(r ? "" : r.error().Message(), c.err);
  }
  EXPECT_EQ(nw::mdns::EnumName(ServiceType::VexoNVRHTTP), "VexoNVRHTTP");
  EXPECT_EQ(nw::mdns::EnumName(ServiceType::VexoVideoHTTP), "VexoVideoHTTP");
  EXPECT_EQ(nw::mdns::EnumName(ServiceType::QUIRAHTTP), "QUIRAHTTP");
  EXPECT_EQ(nw::mdns::EnumName(ServiceType::QUIRAHTTPS), "QUIRAHTTPS");
  // A number without a name of its own gives a fixed text.
  EXPECT_EQ(nw::mdns::EnumName(static_cast<ServiceType>(0)), "UNKNOWN");
}

TEST(MDNSCommand, AListenerFailureIsReturnedUnchanged) {
  // The listener fails before a window begins, so the real clock can be used without the test
  // having to wait for it.
  auto r = nw::mdns::Discover(nw::Context::Background(), 1, "udp4",
                              {nw::SystemTime(), [](size_t) -> nw::Result<std::unique_ptr<dd::Discoverer>> {
                                 return nw::Unexpected(dd::ErrDiscoveryFatal.Detail("boom"));
                               }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fatal, boom");
  // The added detail changes the message but not the identity of the error, so callers can still
  // test for the fatal kind.
  EXPECT_TRUE(r.error().Is(dd::ErrDiscoveryFatal));
}

std::string Description(const std::string& serial, const std::string& presentation, const std::string& model = "VEXO P7101") {
  std::string d = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                  "<friendlyName>cam</friendlyName><manufacturer>Vexo</manufacturer>"
                  "<modelDescription>d</modelDescription><modelName>" + model + "</modelName>"
                  "<modelNumber>P7101</modelNumber><serialNumber>" + serial + "</serialNumber>";
  // With an empty presentation the element is left out entirely, which is how a device without
  // this address is imitated.
  if (!presentation.empty()) d += "<presentationURL>" + presentation + "</presentationURL>";
  return d + "</device></root>";
}

// No hardware address is set: for these candidates the serial has to come from the fetched
// description.
dd::Candidate SSDP(const std::string& ip, const std::string& location) {
  dd::Candidate c;
  c.IP = ip;
  c.Location = location;
  return c;
}

TEST(SSDPCommand, FetchesOncePerLocationOnlyFromTheSender) {
  // Descriptions by URL; every request is recorded.
  std::map<std::string, std::pair<int, std::string>> site = {
      {"http://10.0.0.1/d.xml", {200, Description("0a1b2c3d4e5f", "http://10.0.0.1:8080/")}},
      {"http://10.0.0.2/d.xml", {200, Description("ACCC8E000002", "")}},
      {"http://10.0.0.3/d.xml", {404, ""}},
      {"http://10.0.0.4/d.xml", {200, Description("ACCC8E000004", "http://[fe80::4]/", "first")}},
      {"http://10.0.0.5/d.xml", {200, Description("ACCC8E000004", "http://10.0.0.5/", "second")}},
      {"http://[fe80::6]:49152/d.xml", {200, Description("ACCC8E000006", "http://[fe80::6]:80/")}},
  };
  // The transport may be called from the threads that fetch, while the test thread waits on the
  // list, so asked is guarded by this mutex.
  std::mutex mu;
  std::condition_variable askedMore;
  std::vector<std::string> asked;
  http::Client client(http::RoundTripperFunc([&](http::Request& r) -> nw::Result<http::Response> {
    std::lock_guard l(mu);
    asked.push_back(r.URL);
    askedMore.notify_all();
    // Runs inside the transport, so each fetch is checked for the header and not just the first.
    EXPECT_EQ(r.Header.Get("Vexo-Orig-sw"), "true");
    auto it = site.find(r.URL);
    // An address without a description behaves like an unreachable host and gives an error, not an
    // HTTP status.
    if (it == site.end()) return nw::Err("connection refused");
    return http::MakeResponse(it->second.first, it->second.second);
  }));
  // Six candidates lead to four fetches: the second repeats a location in other letters, and the
  // fifth points to a host that did not send it.
  std::vector<dd::Candidate> cands = {
      SSDP("10.0.0.1", "http://10.0.0.1/d.xml"),
      SSDP("10.0.0.1", "HTTP://10.0.0.1/D.XML"),  // the same location in other letters: not fetched again
      SSDP("10.0.0.2", "http://10.0.0.2/d.xml"),  // no presentationURL
      SSDP("10.0.0.3", "http://10.0.0.3/d.xml"),  // 404
      SSDP("10.0.0.9", "http://10.0.0.1/other.xml"),  // another host's location: refused
      SSDP("fe80::6", "http://[fe80::6]:49152/d.xml"),
  };
  nwtest::LogCapture logs;
  Scripted* script = nullptr;
  int triggers = Scripted::triggers;
  auto got = RunWindow<nw::Result<std::map<std::string, nw::ssdp::Device>>>(
      script, cands,
      [&](auto time, auto listen) {
        return nw::ssdp::Discover(nw::Context::Background(), 2000, "udp4", {time, listen, client});
      },
      10s,
      [&] {
        std::unique_lock l(mu);
        // Drained candidates may still be waiting for their fetch, so the window is held open
        // until all four requests have been made. This limit is real time, unlike the window.
        return askedMore.wait_for(l, 10s, [&] { return asked.size() == 4; });
      });
  // The window ends once the fetches are in.
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Scripted::triggers - triggers, 1);
  // The fetches may arrive in any order, so the list is sorted before it is compared.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"http://10.0.0.1/d.xml", "http://10.0.0.2/d.xml", "http://10.0.0.3/d.xml",
                                             "http://[fe80::6]:49152/d.xml"}));
  // The description without a presentationURL and the 404 each cost only their own device; the
  // listing still succeeds with the other two.
  ASSERT_EQ(got->size(), 2u);
  // The description gives the serial in small letters, but the key and both ID fields are in
  // capitals. The 8080 comes from the presentation URL, not from the location, which has no port.
  nw::ssdp::Device one = got->at("0A1B2C3D4E5F");
  EXPECT_EQ(one, (nw::ssdp::Device{"0A1B2C3D4E5F", "10.0.0.1", "cam", "Vexo", "VEXO P7101", "P7101", "0A1B2C3D4E5F",
                                   "http://10.0.0.1:8080/", 8080, "http://10.0.0.1:8080/"}));
  EXPECT_EQ(got->at("ACCC8E000006").IP, "fe80::6");
  auto messages = logs.Messages();
  auto has = [&](const std::string& part) {
    return std::any_of(messages.begin(), messages.end(), [&](auto& m) { return m.find(part) != std::string::npos; });
  };
  // Failures of single devices are visible only in the log, because the result holds no error for
  // them.
  EXPECT_TRUE(has("SSDP device error: missing value for field PresentationURL in XML")) << nw::Join(messages, "\n");
  EXPECT_TRUE(has("SSDP device error: invalid status code from http://10.0.0.3/d.xml: 404"));
}

TEST(SSDPCommand, FetchRefusals) {
  std::atomic<int> calls{0};
  http::Client client(http::RoundTripperFunc([&](http::Request&) -> nw::Result<http::Response> {
    calls++;
    // 300 KiB is 307200 bytes, above the limit of 262144, so even an answer with status 200 has to
    // be refused.
    return http::MakeResponse(200, std::string(300 * 1024, 'x'));
  }));
  struct Case {
    dd::Candidate c;
    std::string err;
    bool asked;
  };
  // The first three must fail on the location alone, before anything is sent. A sender must not be
  // able to direct the request to another host or to another scheme.
  const std::vector<Case> cases = {
      {SSDP("10.0.0.9", ""), "ssdp: empty device location", false},
      {SSDP("10.0.0.9", "http://10.0.0.1/d.xml"), "ssdp: location http://10.0.0.1/d.xml is not on the sender 10.0.0.9", false},
      {SSDP("10.0.0.9", "ftp://10.0.0.9/d.xml"), "ssdp: location ftp://10.0.0.9/d.xml is not an http or https URL", false},
      {SSDP("10.0.0.9", "http://10.0.0.9/d.xml"), "body", true},  // over 256 KiB
  };
  for (const auto& c : cases) {
    int before = calls;
    auto r = nw::ssdp::fetchDeviceInfo(nw::Context::Background(), client, c.c);
    ASSERT_FALSE(r) << c.c.Location;
    EXPECT_NE(r.error().Message().find(c.err), std::string::npos) << r.error().Message();
    // Comparing with the count taken before the call shows whether this case sent a request at
    // all.
    EXPECT_EQ(calls > before, c.asked) << c.c.Location;
  }
}

TEST(SSDPCommand, EndpointsAndValidation) {
  struct Case {
    std::string url, ip;
    int port;
  };
  // Without a port the result is 80, for https as well. An IPv6 address loses its brackets when a
  // port follows and keeps them when none does. Port 99999 is above 65535 and, like text that is
  // no URL, gives an empty address with port 80.
  const std::vector<Case> cases = {
      {"http://10.0.0.1:8080/", "10.0.0.1", 8080}, {"http://10.0.0.1/", "10.0.0.1", 80},
      {"https://10.0.0.1/", "10.0.0.1", 80},        {"http://[fe80::1]:81/", "fe80::1", 81},
      {"http://[fe80::1]/", "[fe80::1]", 80},       {"not a url", "", 80},
      {"http://cam.local:99999/", "", 80},
  };
  for (const auto& c : cases) {
    auto [ip, port] = nw::ssdp::parseEndpoint(c.url);
    EXPECT_EQ(ip, c.ip) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
  nw::ssdp::Device d{"ACCC8E000001", "", "", "", "", "", "ACCC8E000001", "", 80, "http://x/"};
  EXPECT_EQ(nw::ssdp::Validate(nullptr).error().Message(), "ssdp: device required");
  // Empty names and an empty presentation address do not make a device invalid; the ID and the
  // location are what count here.
  EXPECT_TRUE(nw::ssdp::Validate(&d));
  d.Location.reset();
  EXPECT_EQ(nw::ssdp::Validate(&d).error().Message(), "ssdp: device location required");
  d.DiscoveredDeviceID = "accc8e000001";
  // The location is still missing at this point, yet the ID is reported, so the ID is checked
  // first.
  EXPECT_EQ(nw::ssdp::Validate(&d).error().Message(), "ssdp: invalid device ID");
  auto r = nw::ssdp::Discover(nw::Context::Background(), 1, "udp4",
                              {nw::SystemTime(), [](size_t) -> nw::Result<std::unique_ptr<dd::Discoverer>> {
                                 return nw::Unexpected(dd::ErrDiscoveryFatal.Detail("boom"));
                               }, std::nullopt});
  ASSERT_FALSE(r);
  // Unlike the mdns listing, this one puts its own prefix before the listener's message, and the
  // error kind must survive that wrapping.
  EXPECT_EQ(r.error().Message(), "ssdp listen: fatal, boom");
  EXPECT_TRUE(r.error().Is(dd::ErrDiscoveryFatal));
}

}  // namespace
