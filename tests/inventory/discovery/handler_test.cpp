// The discovery handler: the merge by serial of what the three methods
// report concurrently, the serial filter, and what it logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "inventory/discovery/handler.hpp"
#include "inventory/discovery/httpscan.hpp"
#include "inventory/discovery/print.hpp"
#include "support/support.hpp"
#include "util/cores.hpp"

namespace nw::discovery {
namespace {

// Checks how the handler combines what SSDP, Bonjour and the range scan report, mostly with
// scripted callbacks in place of the network. A Script turns a list of steps into the callbacks of
// Methods, and one turn counter under a mutex makes them report in list order, so that each merge
// has a single expected result. The tests then read the returned devices, the ranges that reached
// the scan and the captured log lines. Two tests look at the scanner itself, at its loop count and
// its threads, and two cases clear Scan so that the real scanner meets a range it cannot parse.
enum class M { SSDP, Bonjour, Scan };

// The three methods play one script: each report waits for its turn, so
// the order of reports across the methods' threads is the script's.
class Script {
 public:
  // One report and the method that must deliver it; the step's index in the list is its turn.
  struct Step {
    M method;
    DiscoveredDevice report;
  };
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // Walks the whole list but delivers only this method's steps, sleeping until next_ reaches each
  // one's index. With Bonjour at 0 and Scan at 1, the scan passes over step 0 and waits until
  // Bonjour has set next_ to 1. A step whose method is not run would block all later ones, so a
  // test that runs one method needs a script of that method's steps only.
  Result<void> Play(M method, const DiscoverCallback& cb) {
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].method != method) continue;
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return next_ == i; });
      // The callback runs without mu_, so the handler's own locking is not nested inside the
      // script's. The order still holds, because next_ moves on only after the callback has
      // returned.
      l.unlock();
      cb(steps_[i].report);
      l.lock();
      next_ = i + 1;
      // Wakes all waiters: a single wake could go to a method whose turn has not come, and the
      // right one would sleep on.
      cv_.notify_all();
    }
    return {};
  }

  // The callbacks keep this and the scanned pointer, so both must outlive every call made through
  // the returned Methods.
  Methods AsMethods(std::vector<std::string>* scanned = nullptr) {
    return Methods{
        .SSDP = [this](const Context&, const DiscoverCallback& cb) { return Play(M::SSDP, cb); },
        .Bonjour = [this](const Context&, const DiscoverCallback& cb) { return Play(M::Bonjour, cb); },
        .Scan =
            [this, scanned](const Context&, const std::vector<std::string>& ranges, const DiscoverCallback& cb) {
              // Recorded before Play, so the ranges are known even when the script has no Scan
              // step.
              if (scanned) *scanned = ranges;
              return Play(M::Scan, cb);
            },
    };
  }

 private:
  std::vector<Step> steps_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;
};

DiscoveredDevice Bonjour(std::string serial, std::string ip, int http, int https, std::string model = "") {
  return {std::move(serial), std::move(ip), http, https, "Bonjour", "VEXO", std::move(model)};
}
// The HTTPS port is fixed at 0, which the merge reads as not known and never copies over a known
// port.
DiscoveredDevice SSDP(std::string serial, std::string ip, int http, std::string model) {
  return {std::move(serial), std::move(ip), http, 0, "SSDP", "VEXO", std::move(model)};
}
DiscoveredDevice Scan(std::string serial, std::string ip, int http, int https) {
  return {std::move(serial), std::move(ip), http, https, "HTTPScan", "VEXO", ""};
}

// The handler takes the ranger as a weak pointer, so the test's own shared_ptr is what keeps it
// alive.
class Ranges : public ScanRanger {
 public:
  std::vector<std::string> ranges;
  std::vector<std::string> ScanRanges() override { return ranges; }
};

TEST(RangeScan, RunsItsHandshakesOnOneLoopPerCoreUnlessSetOtherwise) {
  EXPECT_EQ(httpscan::ScanLoops(0), UsableCores());
  EXPECT_EQ(httpscan::ScanLoops(3), 3);
}

// Threads of this process now.
int Threads() {
  // The value follows the eight characters of "Threads:", and stoi skips the blank before it. The
  // result is -1 when the line is not found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

TEST(RangeScan, AnIdleScannerHoldsNoLoopThreads) {
  // The process's own threads (the log's writer) start with the first scan.
  ASSERT_TRUE(httpscan::Scanner({.Loops = 1}).Discover(Context::Background(), {}, [](DiscoveredDevice) {}));
  const int before = Threads();
  // Asking for four loops must not start them: they belong to a Discover call, not to the scanner
  // object.
  httpscan::Scanner scanner({.Loops = 4});
  EXPECT_EQ(Threads(), before);
  // A scan (of nothing) ends, and takes its loops with it.
  ASSERT_TRUE(scanner.Discover(Context::Background(), {}, [](DiscoveredDevice) {}));
  EXPECT_EQ(Threads(), before);
}

TEST(DiscoveryHandler, MergesReportsBySerial) {
  struct Case {
    std::string name;
    std::vector<Script::Step> script;
    std::vector<DiscoveredDevice> want;  // by serial
  };
  const std::string s1 = "0A1B2C3D4E5F", s2 = "0A1B2C3D4E60";
  const std::vector<Case> cases = {
      {"nothing answers", {}, {}},
      {"Bonjour then the HTTPS scan: ports fill in, the first report's protocol and address stay",
       {{M::Bonjour, Bonjour(s1, "192.168.1.20", 80, 0)}, {M::Scan, Scan(s1, "192.168.1.21", 0, 443)}},
       {{s1, "192.168.1.20", 80, 443, "Bonjour", "VEXO", ""}}},
      {"a later model name replaces an earlier one; an empty one keeps it",
       {{M::SSDP, SSDP(s1, "192.168.1.20", 80, "VEXO M5102")},
        {M::Bonjour, Bonjour(s1, "192.168.1.20", 0, 443, "VEXO P7101")},
        {M::Scan, Scan(s1, "192.168.1.20", 0, 443)}},
       {{s1, "192.168.1.20", 80, 443, "SSDP", "VEXO", "VEXO P7101"}}},
      {"a later port replaces an earlier one, 0 does not",
       {{M::Bonjour, Bonjour(s1, "192.168.1.20", 80, 443)},
        {M::SSDP, SSDP(s1, "192.168.1.20", 8080, "")},
        {M::Scan, Scan(s1, "192.168.1.20", 0, 8443)},
        {M::Bonjour, Bonjour(s1, "192.168.1.20", 0, 0)}},
       {{s1, "192.168.1.20", 8080, 8443, "Bonjour", "VEXO", ""}}},
      {"serials that are not twelve upper-case hexadecimal digits are dropped",
       {{M::Bonjour, Bonjour("0a1b2c3d4e5f", "192.168.1.20", 80, 0)},
        {M::Bonjour, Bonjour("0A:1B:2C:3D:4E:5F", "192.168.1.20", 80, 0)},
        {M::SSDP, SSDP("0A1B2C3D4E5FX", "192.168.1.20", 80, "m")},
        {M::Scan, Scan("", "192.168.1.22", 0, 443)},
        {M::Scan, Scan("0A1B2C3D4E5G", "192.168.1.23", 0, 443)},
        {M::Scan, Scan(s2, "192.168.1.24", 0, 443)}},
       {Scan(s2, "192.168.1.24", 0, 443)}},
      {"devices stay apart",
       {{M::Scan, Scan(s1, "10.0.0.1", 0, 443)},
        {M::Bonjour, Bonjour(s2, "10.0.0.2", 80, 0, "VEXO Q9104")},
        {M::Scan, Scan(s2, "10.0.0.2", 0, 443)}},
       {Scan(s1, "10.0.0.1", 0, 443), {s2, "10.0.0.2", 80, 443, "Bonjour", "VEXO", "VEXO Q9104"}}},
  };
  for (const auto& c : cases) {
    // Declared before the handler and so destroyed after it, as the handler's callbacks point into
    // the script.
    Script script(c.script);
    auto h = Handler::New({.methods = script.AsMethods()});
    auto got = h->Discover(Context::Background());
    // The want lists are in serial order, s1 ending in 5F before s2 ending in 60, so the result is
    // sorted the same way before the comparison.
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Serial < b.Serial; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DiscoveryHandler, RangeScanAloneKeepsTheFirstAnswer) {
  const std::string s1 = "0A1B2C3D4E5F";
  Script script({{M::Scan, Scan(s1, "10.0.0.5", 0, 443)},
                 {M::Scan, Scan(s1, "10.0.0.6", 80, 0)},
                 {M::Scan, Scan("0a1b2c3d4e60", "10.0.0.7", 0, 443)}});
  std::vector<std::string> scanned;
  auto h = Handler::New({.methods = script.AsMethods(&scanned)});
  auto got = h->DiscoverIPRangeOnce(Context::Background(), {"10.0.0.0/29"});
  EXPECT_EQ(got, std::vector<DiscoveredDevice>{Scan(s1, "10.0.0.5", 0, 443)});
  EXPECT_EQ(scanned, std::vector<std::string>{"10.0.0.0/29"});

  // A report that names a model replaces the stored one whole.
  Script named({{M::Scan, Scan(s1, "10.0.0.5", 0, 443)},
                {M::Scan, {s1, "10.0.0.6", 80, 0, "HTTPScan", "VEXO", "VEXO P7101"}},
                {M::Scan, Scan(s1, "10.0.0.7", 0, 443)}});
  // The second report has a model, so its address and port 80 take over and 443 is lost; the third
  // has none and changes nothing.
  auto h2 = Handler::New({.methods = named.AsMethods()});
  EXPECT_EQ(h2->DiscoverIPRangeOnce(Context::Background(), {}),
            (std::vector<DiscoveredDevice>{{s1, "10.0.0.6", 80, 0, "HTTPScan", "VEXO", "VEXO P7101"}}));
}

TEST(DiscoveryHandler, ScansTheRangerRangesAndLogs) {
  nwtest::LogCapture logs;
  auto ranger = std::make_shared<Ranges>();
  ranger->ranges = {"10.0.0.0/30", "192.168.1.5:8080"};
  Script script({{M::Bonjour, Bonjour("0A1B2C3D4E5F", "192.168.1.20", 80, 0, "VEXO P7101")},
                 {M::Bonjour, Bonjour("0a1b2c3d4e5f", "192.168.1.20", 80, 0)}});
  std::vector<std::string> scanned;
  auto h = Handler::New({.scanRanger = ranger, .methods = script.AsMethods(&scanned)});
  // Two reports, one device: the lower-case serial does not pass the filter.
  EXPECT_EQ(h->Discover(Context::Background()).size(), 1u);
  EXPECT_EQ(scanned, ranger->ranges);
  // Dropped reports are logged too, before the filter.
  EXPECT_EQ(logs.Find(log::LogLevel::Debug, "Discovery found device"),
            (std::vector<std::string>{"Discovery found device {0A1B2C3D4E5F 192.168.1.20 80 0 Bonjour VEXO VEXO P7101}",
                                      "Discovery found device {0a1b2c3d4e5f 192.168.1.20 80 0 Bonjour VEXO }"}));

  // The ranger has gone: nothing to scan.
  ranger.reset();
  Script none({});
  // Filled beforehand, so that finding it empty afterwards proves that Scan was called with no
  // ranges rather than not called.
  scanned = {"x"};
  auto h2 = Handler::New({.scanRanger = std::weak_ptr<ScanRanger>(), .methods = none.AsMethods(&scanned)});
  EXPECT_TRUE(h2->Discover(Context::Background()).empty());
  EXPECT_TRUE(scanned.empty());
}

TEST(DiscoveryHandler, AFailedMethodIsLoggedOnceAndTheOthersStillCount) {
  nwtest::LogCapture logs;
  auto ranger = std::make_shared<Ranges>();
  ranger->ranges = {"10.0.0.300"};
  Script script({{M::Bonjour, Bonjour("0A1B2C3D4E5F", "192.168.1.20", 80, 0)},
                 {M::SSDP, SSDP("0A1B2C3D4E60", "192.168.1.21", 80, "VEXO M5102")}});
  // The script holds no Scan step, so its other two methods can play to the end without the
  // scripted scan.
  Methods m = script.AsMethods();
  m.Scan = nullptr;  // the real scanner: the range does not parse
  auto h = Handler::New({.scanRanger = ranger, .methods = m});
  auto got = h->Discover(Context::Background());
  EXPECT_EQ(got.size(), 2u);
  // An empty search text matches every warning, so the count also rules out warnings with other
  // wording.
  auto warns = logs.Find(log::LogLevel::Warn, "");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("Error in discovery: could not get an iterator for scan ranges [10.0.0.300]: "
                           "unable to parse subrange 10.0.0.300",
                           0),
            0u)
      << warns[0];

  // Two failures: only the first is logged.
  nwtest::LogCapture logs2;
  // Used for both methods with the same text, so the expected line does not depend on which of
  // them fails first.
  auto failing = [](const Context&, const DiscoverCallback&) -> Result<void> { return Err("listen udp4: boom"); };
  auto h2 = Handler::New({.methods = {.SSDP = failing,
                                      .Bonjour = failing,
                                      .Scan = [](const Context&, const std::vector<std::string>&,
                                                 const DiscoverCallback&) -> Result<void> { return {}; }}});
  EXPECT_TRUE(h2->Discover(Context::Background()).empty());
  EXPECT_EQ(logs2.Find(log::LogLevel::Warn, ""), std::vector<std::string>{"Error in discovery: listen udp4: boom"});

  nwtest::LogCapture logs3;
  Methods scanOnly = Script({}).AsMethods();
  scanOnly.Scan = nullptr;
  auto h3 = Handler::New({.methods = scanOnly});
  EXPECT_TRUE(h3->DiscoverIPRangeOnce(Context::Background(), {"10.0.0.1:70000"}).empty());
  // The range-only path has its own prefix, with "localhost" and no colon after it.
  EXPECT_EQ(logs3.Find(log::LogLevel::Warn, ""),
            std::vector<std::string>{"Error in discovery localhost could not get an iterator for scan ranges "
                                     "[10.0.0.1:70000]: unable to parse subrange 10.0.0.1:70000: port 70000 is not "
                                     "from 1 to 65535"});
}

TEST(DiscoveryHandler, ForgedSerialsCannotGrowAResultWithoutBound) {
  nwtest::LogCapture logs(log::LogLevel::Warn);
  auto flood = [](const Context&, const DiscoverCallback& cb) -> Result<void> {
    // Twelve digits and the terminating zero. The format pads with zeros and writes upper case, so
    // 26 becomes 00000000001A and passes the serial filter.
    char serial[13];
    for (size_t i = 0; i < kMaxDevicesPerCall + 100; ++i) {
      std::snprintf(serial, sizeof serial, "%012zX", i);
      cb(Bonjour(serial, "10.0.0.1", 80, 0));
    }
    cb(Bonjour("000000000000", "10.0.0.1", 0, 443));  // a known one still merges
    return {};
  };
  auto quiet = [](const Context&, const DiscoverCallback&) -> Result<void> { return {}; };
  auto h = Handler::New({.methods = {.SSDP = quiet,
                                     .Bonjour = flood,
                                     .Scan = [](const Context&, const std::vector<std::string>&,
                                                const DiscoverCallback&) -> Result<void> { return {}; }}});
  auto got = h->Discover(Context::Background());
  // The 100 serials beyond the bound are left out, while the last report still gets in because its
  // serial is already stored.
  ASSERT_EQ(got.size(), kMaxDevicesPerCall);
  // Read without sorting: the all-zero serial is both the first one reported and the lowest, and
  // it must stand first.
  EXPECT_EQ(got[0].HTTPSPort, 443);
  // The limit is logged once per call, not once for each of the 100 dropped devices.
  EXPECT_EQ(logs.Find(log::LogLevel::Warn, "").size(), 1u);
}

}  // namespace
}  // namespace nw::discovery
