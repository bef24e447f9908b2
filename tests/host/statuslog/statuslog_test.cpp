#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "host/statuslog/statuslog.hpp"
#include "log/log.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using namespace nw::statuslog;

namespace {
using WithCapture = nwtest::LogCapture;

// Fixed readings of the system; an absent CPU figure is an unreadable one.
struct FakeSystem : SystemReaders {
  std::optional<double> cpu = 12.5;
  nw::Result<nw::platform::MemoryFigures> Memory() override {
    nw::platform::MemoryFigures m;
    m.HeapAllocBytes = 7 * 1048576;
    return m;
  }
  nw::Result<nw::platform::DiskStats> Disk(const std::string&) override { return nw::Err("statvfs: no disk"); }
  nw::Result<uint64_t> FileSize(const std::string& path) override {
    if (path.ends_with("nodeward.sqlite3")) return 3 * 1048576;
    return nw::Err("stat: no such file");
  }
  std::optional<double> AvgCPU() override { return cpu; }
  nw::Result<int64_t> BootTime() override { return 1767600000; }
};

Sources Fake(std::vector<PolicySummary> policies) {
  Sources s;
  s.system = std::make_shared<FakeSystem>();
  s.devices = [] { return std::optional<DeviceCounts>(DeviceCounts{3, 5, 4, 2}); };
  s.policies = [policies] { return policies; };
  s.dbAllocatedBytes = [] { return std::optional<int64_t>(4 * 1048576); };
  s.journalSizeLimit = [] { return std::optional<int64_t>(67108864); };
  s.walAutocheckpoint = [] { return std::optional<int64_t>(1000); };
  s.eventCounts = [] { return std::string("1:2:3"); };
  s.get = [](const std::string&) { return nw::Result<int>(200); };
  s.dataDir = "/nonexistent";
  return s;
}

SiteFacts Site() {
  SiteFacts f;
  f.OS = "linux";
  f.OSVersion = "6.1";
  f.Architecture = "amd64";
  return f;
}
}  // namespace

TEST(StatusReport, DevicesPoliciesAndMetric) {
  WithCapture cap;
  LogPeriodicInfo(Fake({{"Audio", 2}, {"Empty", 0}, {"", 3}}), "beta", Site(), 90s, 0);
  auto entries = cap.Entries();
  auto find = [&](const std::string& prefix) -> std::string {
    for (auto& e : entries)
      if (e.Message.rfind(prefix, 0) == 0) return e.Message;
    return "";
  };
  EXPECT_EQ(find("8 total devices"), "8 total devices, 5 of them added to the NW, 4 of added devices currently reachable, have access to 2 devices");
  EXPECT_EQ(find("Policies and device connections: "), "Policies and device connections: Audio, 2 devices connected. ");
  EXPECT_NE(find("MemoryUsed: Sys:").find("HeapAlloc:7MB"), std::string::npos);
  EXPECT_NE(find("MemoryUsed: Sys:").find("DB_allocated:4MB DB:3MB DB-WAL:0MB Events:1:2:3 CEP:2 HostBoot:'"), std::string::npos);
  EXPECT_NE(find("MemoryUsed: Sys:").find("NWTime:1m30s"), std::string::npos);
  EXPECT_EQ(find("TotalDisk:"), "TotalDisk:N/A FreeDisk:N/A UsedDisk:N/A");
  EXPECT_EQ(find("Avg CPU:"), "Avg CPU:12.50%");
  EXPECT_EQ(find("Sqlite"), "");  // not on "beta"
  auto metric = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.Level == nw::log::LogLevel::Metric; });
  ASSERT_NE(metric, entries.end());
  auto j = nlohmann::json::parse(metric->Message);
  EXPECT_EQ(j["DevicesPartOfSite"], "5");
  EXPECT_EQ(j["DiscoveredDevices"], "3");
  EXPECT_EQ(j["ReachableDevices"], "4");
  EXPECT_EQ(j["DevicesWithValidCredentials"], "2");
  EXPECT_EQ(j["OS_Name"], "linux");
  EXPECT_EQ(j["DatabaseSize_MB"], "3");
  EXPECT_EQ(j["RAM_MB"], "7");
  EXPECT_EQ(j["CPU"], "12.50");
}

TEST(StatusReport, UnreadableProcessorLoadLeavesTheCPUKeyOut) {
  WithCapture cap;
  auto s = Fake({});
  auto sys = std::make_shared<FakeSystem>();
  sys->cpu.reset();
  s.system = sys;
  LogPeriodicInfo(s, "beta", Site(), 0s, 0);
  EXPECT_TRUE(cap.Has("Avg CPU:N/A"));
  auto metric = cap.Find(nw::log::LogLevel::Metric, "{");
  ASSERT_EQ(metric.size(), 1u);
  EXPECT_FALSE(nlohmann::json::parse(metric[0]).contains("CPU"));
}

TEST(SystemReaders, TheFirstLoadFigureCoversTheTimeSinceTheReadersWereMade) {
  // Busy and total times: at the readers' making (half busy since boot),
  // then ten of a hundred ticks busy, then all of the next fifty.
  std::vector<nw::platform::CPUTimes> readings = {{1000, 2000}, {1010, 2100}, {1060, 2150}};
  size_t next = 0;
  auto sys = NewSystemReaders([&]() -> nw::Result<nw::platform::CPUTimes> { return readings.at(next++); });
  EXPECT_EQ(next, 1u);  // the first reading is taken at once
  EXPECT_DOUBLE_EQ(*sys->AvgCPU(), 10.0);
  EXPECT_DOUBLE_EQ(*sys->AvgCPU(), 100.0);
  // Unreadable at the start: no figure until a base exists.
  auto failing = NewSystemReaders([]() -> nw::Result<nw::platform::CPUTimes> { return nw::Err("open /proc/stat"); });
  EXPECT_FALSE(failing->AvgCPU());
}

TEST(StatusReport, RoundsAtStartAndEveryTenMinutesOnTheClock) {
  WithCapture cap;
  auto time = std::make_shared<nwtest::FakeTime>();
  StatusReport report(Fake({}), "beta", Site(), {.Time = time});
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  ASSERT_TRUE(report.Start(ctx));
  ASSERT_TRUE(time->AdvanceWhenWaiting(10min));
  ASSERT_TRUE(time->WaitForTimers(1));
  cancel();
  ASSERT_TRUE(report.Stop(std::chrono::seconds(5)));
  auto rounds = cap.Find(nw::log::LogLevel::Debug, "MemoryUsed: ");
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_NE(rounds[0].find("NWTime:0s"), std::string::npos) << rounds[0];
  EXPECT_NE(rounds[1].find("NWTime:10m0s"), std::string::npos) << rounds[1];
}

TEST(StatusReport, NoPoliciesNoEntryAndNightlyPragmas) {
  WithCapture cap;
  LogPeriodicInfo(Fake({}), "nightly", Site(), 0s, 0);
  EXPECT_FALSE(cap.Has("Policies and device connections"));
  EXPECT_TRUE(cap.Has("Sqlite journal_size_limit = 67108864"));
  EXPECT_TRUE(cap.Has("Sqlite wal_autocheckpoint = 1000"));
}

TEST(StatusReport, ConsolidatedEndpoint) {
  EXPECT_EQ(consolidatedEndpointReachable([](const std::string&) { return nw::Result<int>(200); }), 2);
  EXPECT_EQ(consolidatedEndpointReachable([](const std::string&) { return nw::Result<int>(503); }), 1);
  EXPECT_EQ(consolidatedEndpointReachable([](const std::string&) -> nw::Result<int> { return nw::Err("dial tcp: refused"); }), 0);
  EXPECT_EQ(consolidatedEndpointReachable(nullptr), 0);
}

TEST(Banner, LinesAndMaskedProxy) {
  WithCapture cap;
  nw::config::FileConfig fc;
  fc.ProxyURL = "http://u:secret@proxy:3128";
  auto cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", fc, "/tmp");
  SiteFacts site = Site();
  site.ID = "site-1";
  site.StartCount = 4;
  LogNwInfo(*cfg, "beta", site, {"eth0 10.0.0.2", "eth1 10.0.1.2"}, "/");
  EXPECT_TRUE(cap.Has("Update track: \"beta\""));
  EXPECT_TRUE(cap.Has("ID: site-1"));
  EXPECT_TRUE(cap.Has("OS: linux_amd64 v6.1 (ARMLEVEL=\"\")"));
  EXPECT_TRUE(cap.Has("Adapter: eth0 10.0.0.2Adapter: eth1 10.0.1.2"));
  EXPECT_TRUE(cap.Has("StartCount: 4"));
  EXPECT_TRUE(cap.Has("FileConfig: {Ports:{API:37443 HTTPDiscovery:37080} MaxNbrOfSiteDevices:1000 ProxyURL:http://u:xxxxx@proxy:3128"));
  for (auto& e : cap.Entries()) EXPECT_EQ(e.Message.find("secret"), std::string::npos) << e.Message;
}
