// The metrics engine's pieces: versions, work units and the device
// adapter, the caches, the chunker and relayer, the bodies, the service
// metrics, the logger and the period settings. Timing runs on the fake
// clock.

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "devicemetrics/metrics/body.hpp"
#include "devicemetrics/metrics/cache.hpp"
#include "devicemetrics/metrics/chunker.hpp"
#include "devicemetrics/metrics/helpers.hpp"
#include "devicemetrics/metrics/logger.hpp"
#include "devicemetrics/metrics/relayer.hpp"
#include "devicemetrics/metrics/semver.hpp"
#include "devicemetrics/metrics/service.hpp"
#include "devicemetrics/metrics/servicemetrics.hpp"
#include "devicemetrics/metrics/workunit.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::metrics {
namespace {

using namespace std::chrono_literals;

using Lines = nw::testing::LogLines;

TEST(Semver, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"6.50.1", "6.50.1", 0},   {"6.50", "6.50.0", 0},         {"6.50.0.9", "6.50.1", -1},
      {"6.50.1-beta", "6.50.1", -1}, {"v9.80.1", "6.50.1", 1},  {"10.12.5", "9.99.99", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0+b1", "1.0.0+b2", 0}, {"6.50.1rc1", "6.50.1", -1},
  };
  for (const auto& c : cases) {
    auto a = ParseSemver(c.a), b = ParseSemver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(CompareSemver(*a, *b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareSemver(*b, *a), -c.want) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "abc", "v", "1.", ".1", "1..2", "1.2-", "1.2+", "1.2-a..b", "1.2 3", "99999999999999999999"})
    EXPECT_FALSE(ParseSemver(bad)) << bad;
  EXPECT_FALSE(ParseSemver(std::string(300, '1')));
}

Device Dev(std::string serial, std::string fw, std::string type = "VEXO") {
  return {.SerialNumber = std::move(serial), .URI = "http://10.0.0.1/", .HTTPSStatus = "SUPPORTED",
          .FirmwareVersion = std::move(fw), .Username = "u", .Password = "p", .DeviceType = std::move(type),
          .DeviceProfileID = ""};
}

TEST(DeviceAdapter, EligibleDevicesAndTheirLogLines) {
  nwtest::FakeTime clock;
  auto lines = std::make_shared<Lines>();
  auto log = std::make_shared<Logger>(std::shared_ptr<TimeSource>(&clock, [](TimeSource*) {}), lines);
  std::vector<Device> list = {Dev("A1", "6.50.1"),     Dev("A2", "6.50"),     Dev("A3", "6.50.0.9"),
                              Dev("A4", "6.50.1-beta"), Dev("A5", "v9.80.1"), Dev("A6", "10.12.5"),
                              Dev("A7", "abc"),         Dev("A8", "11.0", "ONVIF"), Dev("A9", "11.0", "vexo")};
  Device bad = Dev("B1", "11.1");
  bad.DeviceProfileID = "not-an-arn";
  list.push_back(bad);
  Device good = Dev("B2", "11.1");
  good.DeviceProfileID = "arn:device-profile:org1/group/prof7";
  list.push_back(good);
  DeviceAdapter adapter([&] { return list; }, log);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> got;
    for (const auto& d : adapter.GetDevices()) got.push_back(d.Serial + ":" + d.DeviceProfileID);
    EXPECT_EQ(got, (std::vector<std::string>{"A1:", "A5:", "A6:", "B1:", "B2:prof7"}));
  }
  EXPECT_EQ(lines->Count("deviceFirmwareVersion 'abc' could not be parsed for device A7"), 1u);
  EXPECT_EQ(lines->Count("parseARN: device 'B1' 'not-an-arn'"), 2u);
  EXPECT_TRUE(adapter.GetDevice("A1"));
  auto miss = adapter.GetDevice("a1");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "device with serial number 'a1' not found");
}

TEST(DeviceAdapter, ARoundReadsTheListOnceForAllItsRequests) {
  auto log = std::make_shared<Logger>(SystemTime(), std::make_shared<Lines>());
  std::vector<Device> list;
  for (int i = 0; i < 50; ++i) list.push_back(Dev("S" + std::to_string(i), "11.1"));
  int reads = 0;
  DeviceAdapter adapter(
      [&] {
        ++reads;
        return list;
      },
      log);
  ASSERT_EQ(adapter.GetDevices().size(), 50u);
  for (int i = 0; i < 50; ++i) {
    auto d = adapter.GetDevice("S" + std::to_string(i));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Username, "u");
  }
  EXPECT_EQ(reads, 1);
  // A device added since the round's list: read anew, once per miss.
  list.push_back(Dev("N1", "11.1"));
  EXPECT_TRUE(adapter.GetDevice("N1"));
  EXPECT_EQ(reads, 2);
  // The next round's list replaces the last one.
  list.erase(list.begin());
  adapter.GetDevices();
  EXPECT_EQ(reads, 3);
  EXPECT_FALSE(adapter.GetDevice("S0"));
  EXPECT_TRUE(adapter.GetDevice("N1"));
  EXPECT_EQ(reads, 4);
}

TEST(WorkUnit, Translation) {
  auto lines = std::make_shared<Lines>();
  Logger log(SystemTime(), lines);
  struct Case {
    std::string address, https, wantAddress;
    bool wantHTTPS;
    bool errorLine;
  } cases[] = {
      {"http://h/", "SUPPORTED", "http://h", true, false},
      {"http://h//", "NOT_SUPPORTED", "http://h/", false, false},
      {"http://h", "", "http://h", false, false},
      {"http://h", "UNKNOWN", "http://h", false, false},
      {"http://h", "MAYBE", "http://h", false, true},
  };
  for (const auto& c : cases) {
    size_t before = lines->All().size();
    TranslatedDevice d;
    d.Serial = "S1";
    d.Address = c.address;
    d.HTTPSStatus = c.https;
    auto units = NwDeviceToWorkUnit("site", "org", "ep", {"x", "y"}, {d}, "Stable", "SE", "", &log);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].GetAddress(), c.wantAddress);
    EXPECT_EQ(units[0].IsHTTPS(), c.wantHTTPS);
    EXPECT_EQ(units[0].GetRequestScheme(), c.wantHTTPS ? "https" : "http");
    EXPECT_EQ(lines->All().size() - before, c.errorLine ? 1u : 0u) << c.https;
    EXPECT_EQ(units[0].GetCorrelationID(), "site-S1");
    EXPECT_EQ(units[0].FormatTrackForUvro(), "dv-stable");
    EXPECT_EQ(units[0].GetCountry(), (std::pair<std::string, bool>{"SE", true}));
    EXPECT_EQ(units[0].GetUsState(), (std::pair<std::string, bool>{"", false}));
  }
  EXPECT_TRUE(NwDeviceToWorkUnit("s", "o", "", {}, {}, "beta", "", "").empty());
  WorkUnit::Fields f;
  f.platform = "other";
  f.track = "Beta";
  EXPECT_EQ(WorkUnit(f).FormatTrackForUvro(), "");
  f.platform = kPlatformVexoConnect;
  EXPECT_EQ(WorkUnit(f).FormatTrackForUvro(), "vc-beta");
}

TEST(Caches, ExpiringValueAndCachedValue) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  int made = 0;
  ExpiringValue token(clock, [&] { return "t" + std::to_string(++made); }, 2h);
  EXPECT_EQ(token.Value(), "t1");
  clock->Advance(119min);
  EXPECT_EQ(token.Value(), "t1");
  clock->Advance(2min);
  EXPECT_EQ(token.Value(), "t2");

  int fetches = 0;
  bool fail = true;
  CachedValue<bool> optIn(clock, 59min + 50s, [&](const Context&) -> Result<bool> {
    ++fetches;
    if (fail) return Err("gateway down");
    return true;
  });
  auto r = optIn.GetValue(Context::Background());
  EXPECT_FALSE(r);
  EXPECT_FALSE(optIn.Zero());
  fail = false;
  EXPECT_TRUE(*optIn.GetValue(Context::Background()));
  EXPECT_TRUE(*optIn.GetValue(Context::Background()));
  EXPECT_EQ(fetches, 2);
  clock->Advance(60min);
  EXPECT_TRUE(*optIn.GetValue(Context::Background()));
  EXPECT_EQ(fetches, 3);
}

struct Sent {
  std::mutex mu;
  std::vector<size_t> sizes;
  void Add(size_t n) {
    std::lock_guard l(mu);
    sizes.push_back(n);
  }
  std::vector<size_t> Get() {
    std::lock_guard l(mu);
    return sizes;
  }
};

TEST(Chunker, BoundsAndHandOvers) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  Sent sent;
  ContextChunker<char> c(102400, [&](const Context&, std::vector<char> chunk) { sent.Add(chunk.size()); }, 900s,
                         {.Time = clock});
  ASSERT_TRUE(c.Start(Context::Background()));
  std::string max(102400, 'x');
  ASSERT_TRUE(c.Write(Context::Background(), max.data(), max.size()));
  EXPECT_EQ(c.Buffered(), 102400u);
  EXPECT_TRUE(sent.Get().empty());
  c.Close(Context::Background());
  EXPECT_EQ(sent.Get(), (std::vector<size_t>{102400}));

  std::string over(102401, 'x');
  auto r = c.Write(Context::Background(), over.data(), over.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Cannot write 102401 amount of data");
  EXPECT_EQ(c.Buffered(), 0u);

  std::string a(102000, 'a'), b(500, 'b');
  ASSERT_TRUE(c.Write(Context::Background(), a.data(), a.size()));
  ASSERT_TRUE(c.Write(Context::Background(), b.data(), b.size()));
  EXPECT_EQ(c.Buffered(), 500u);
  c.Close(Context::Background());
  // Sends may overlap and end in any order.
  auto all = sent.Get();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<size_t>{500, 102000, 102400}));
  c.Stop();
}

TEST(Chunker, PeriodicFlushRestartsThePeriod) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  Sent sent;
  ContextChunker<char> c(100, [&](const Context&, std::vector<char> chunk) { sent.Add(chunk.size()); }, 900s,
                         {.Time = clock});
  ASSERT_TRUE(c.Start(Context::Background()));
  ASSERT_TRUE(clock->WaitForTimerDueIn(900s));
  // An empty buffer sends nothing at its tick; the period starts anew.
  clock->Advance(900s);
  ASSERT_TRUE(clock->WaitForTimerDueIn(900s));
  EXPECT_TRUE(sent.Get().empty());
  ASSERT_TRUE(c.Write(Context::Background(), "abc", 3));
  clock->Advance(899s);
  EXPECT_TRUE(sent.Get().empty());
  clock->Advance(1s);
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return sent.Get().size() == 1; }));
  EXPECT_EQ(sent.Get(), (std::vector<size_t>{3}));
  // What is left at Stop leaves with it.
  ASSERT_TRUE(c.Write(Context::Background(), "de", 2));
  c.Stop();
  EXPECT_EQ(sent.Get(), (std::vector<size_t>{3, 2}));
}

struct FakeQYX : QYXDataSender {
  Result<void> SendQYXData(const Context&, const std::string& org, const std::string& site,
                           const std::vector<QyxDataDevice>& devices) override {
    std::lock_guard l(mu);
    batches.push_back(devices);
    EXPECT_EQ(org, "org");
    EXPECT_EQ(site, "site");
    return {};
  }
  std::mutex mu;
  std::vector<std::vector<QyxDataDevice>> batches;
  size_t Count() {
    std::lock_guard l(mu);
    return batches.size();
  }
};

TEST(Relayer, TwentyDocumentsPerUpload) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto client = std::make_shared<FakeQYX>();
  APIGWMessageRelayer relayer(Context::Background(), "org", "site", client, 20, 300s, nullptr, {.Time = clock});
  ASSERT_TRUE(relayer.Start(Context::Background()));
  for (int i = 0; i < 21; ++i) {
    WorkUnit::Fields f;
    f.serialNumber = "S" + std::to_string(i);
    MemoryReadWriteSeeker doc("doc" + std::to_string(i));
    ASSERT_TRUE(relayer.SendForProcessing(Context::Background(), doc, WorkUnit(f)));
  }
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return client->Count() == 1; }));
  clock->Advance(300s);
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return client->Count() == 2; }));
  std::lock_guard l(client->mu);
  ASSERT_EQ(client->batches[0].size(), 20u);
  EXPECT_EQ(client->batches[0][0].SerialNumber, "S0");
  EXPECT_EQ(client->batches[0][19].Data, "doc19");
  ASSERT_EQ(client->batches[1].size(), 1u);
  EXPECT_EQ(client->batches[1][0].SerialNumber, "S20");
}

TEST(Relayer, UploadsAreBoundedInBytesAndALargerDocumentGoesAlone) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto client = std::make_shared<FakeQYX>();
  // Each document's bytes are its serial's ("Sn", 2) and its data's.
  APIGWMessageRelayer relayer(Context::Background(), "org", "site", client, 20, 300s, nullptr,
                              {.Time = clock, .MaxChunkBytes = 100});
  ASSERT_TRUE(relayer.Start(Context::Background()));
  const size_t sizes[] = {38, 38, 38, 148, 8};
  for (int i = 0; i < 5; ++i) {
    WorkUnit::Fields f;
    f.serialNumber = "S" + std::to_string(i);
    MemoryReadWriteSeeker doc(std::string(sizes[i], 'd'));
    ASSERT_TRUE(relayer.SendForProcessing(Context::Background(), doc, WorkUnit(f)));
  }
  // The third would make 120 bytes: the first two go; the fourth is over
  // the bound alone and goes at once, after the third; the fifth waits.
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return client->Count() == 3; }));
  (void)relayer.Close(Context::Background());
  ASSERT_EQ(client->Count(), 4u);
  std::vector<std::vector<std::string>> batches;
  {
    std::lock_guard l(client->mu);
    for (const auto& b : client->batches) {
      batches.emplace_back();
      for (const auto& d : b) batches.back().push_back(d.SerialNumber);
    }
  }
  // Sends may overlap and end in any order.
  std::sort(batches.begin(), batches.end());
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"S0", "S1"}, {"S2"}, {"S3"}, {"S4"}}));
  relayer.Stop();
}

TEST(Bodies, MemoryReadWriteSeekerAndReadCloser) {
  MemoryReadWriteSeeker s("0123456789");
  EXPECT_EQ(s.Seek(0, 3).error().Message(), "MemoryReadWriteSeeker.Seek: invalid whence");
  EXPECT_EQ(s.Seek(-1, 0).error().Message(), "MemoryReadWriteSeeker.Seek: negative position");
  char buf[4];
  ASSERT_EQ(*s.Read(buf, 4), 4u);
  s.Write("ab");
  ASSERT_EQ(*s.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(*s.Seek(100, 0), 100);
  EXPECT_EQ(*s.Read(buf, 4), 0u);
  EXPECT_EQ(*s.Seek(-2, 2), 10);
  ASSERT_EQ(*s.Read(buf, 4), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_TRUE(ReadCloser(nullptr));
  auto gz = GzipThis("");
  ASSERT_TRUE(gz);
  EXPECT_EQ((*gz)->Bytes().substr(0, 2), "\x1f\x8b");
}

struct FakePutter : MetricsPutter {
  Result<void> PutMetricsData(const Context&, const MetricData& d) override {
    std::lock_guard l(mu);
    batches.push_back(d);
    return {};
  }
  size_t Count() {
    std::lock_guard l(mu);
    return batches.size();
  }
  std::mutex mu;
  std::vector<MetricData> batches;
};

TEST(ServiceMetrics, BatchesOnTheClock) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto putter = std::make_shared<FakePutter>();
  auto ch = StartMetricsConsumer(
      std::make_shared<GatewayConsumer>("qyx/mc", std::vector<Dimension>{{"site", "s"}}, putter, 60s, 30s),
      [](const Error&) {}, clock);
  ch->Emit(NewMetric(*clock, "ActuallyCollected", "Count", 3));
  ASSERT_TRUE(clock->WaitForTimerDueIn(60s));
  clock->Advance(59s);
  EXPECT_EQ(putter->Count(), 0u);
  // The quiet time counts from when the consumer took the metric, which may
  // come after the first advance on a slow machine: step on until it sends.
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] {
    if (putter->Count() == 1) return true;
    clock->Advance(1s);
    return false;
  }));
  for (int i = 0; i < 20; ++i) ch->Emit(NewMetric(*clock, "m" + std::to_string(i), "Count", i));
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return putter->Count() == 2; }));
  for (int i = 0; i < 5; ++i) ch->Emit(NewMetric(*clock, "late", "Count", i));
  ch->Close();
  ASSERT_EQ(putter->Count(), 3u);
  std::lock_guard l(putter->mu);
  EXPECT_EQ(putter->batches[0].Metrics.size(), 1u);
  EXPECT_EQ(putter->batches[0].Namespace, "qyx/mc");
  EXPECT_EQ(putter->batches[1].Metrics.size(), 20u);
  EXPECT_EQ(putter->batches[2].Metrics.size(), 5u);
  // Emits after Close are dropped.
  ch->Emit(NewMetric(*clock, "after", "Count", 1));

  auto counterValue = std::make_shared<ProtectedInt>();
  auto lines = std::make_shared<Lines>();
  auto log = std::make_shared<Logger>(clock, lines);
  auto logCh = StartMetricsConsumer(std::make_shared<LoggingMetricsConsumer>("MC", log), nullptr, clock);
  ServiceMetricsCounter counter(counterValue, "ActuallyCollected", logCh, clock);
  counter.Increase();
  counter.Increase();
  ASSERT_TRUE(counter.Send());
  logCh->Close();
  ASSERT_EQ(lines->All().size(), 1u);
  EXPECT_NE(lines->All()[0].find("MC Metric: {name:ActuallyCollected value:2 unit:Count timestamp:"), std::string::npos);
  EXPECT_EQ(counterValue->Get(), 2);
}

TEST(Logger, RecordsAndTheAddressMask) {
  nwtest::FakeTime clock;
  auto lines = std::make_shared<Lines>();
  Logger log(std::shared_ptr<TimeSource>(&clock, [](TimeSource*) {}), lines);
  log.Info("hello");
  log.SetWriter(lines, "3.272.0");
  log.Warnf("at %s", "x");
  auto all = lines->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "{\"level\":\"info\",\"time\":1767603600,\"message\":\"hello\"}\n");
  EXPECT_EQ(all[1], "{\"level\":\"warn\",\"version\":\"3.272.0\",\"time\":1767603600,\"message\":\"at x\"}\n");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"device 10.0.0.1 down", "device <ip-address> down"},
               {"fw 11.2.33.4", "fw <ip-address>"},
               {"1.2.3.4.5", "<ip-address>.5"},
               {"1.2.3", "1.2.3"},
               {"1234.1.1.1", "1<ip-address>"}};
  for (const auto& c : cases) EXPECT_EQ(filterMsg(c.in), c.out) << c.in;
}

// A writer that is stuck holds up Later's records: what waits is bounded in
// bytes, and the records beyond it are counted, not queued.
TEST(Logger, LaterIsBoundedInBytesAndCountsWhatItDrops) {
  struct Stuck : Writer {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int written = 0;
    Result<size_t> Write(std::string_view r) override {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
      ++written;
      return r.size();
    }
  };
  auto stuck = std::make_shared<Stuck>();
  auto log = std::make_shared<Logger>(SystemTime(), stuck);
  log->SetLaterBound(3000);
  ASSERT_TRUE(log->Start(Context::Background()));
  for (int i = 0; i < 5; ++i) log->Later(Level::Info, std::string(1000, 'a' + i));
  EXPECT_EQ(log->TakeDropped(), 2u);
  EXPECT_EQ(log->TakeDropped(), 0u);
  {
    std::lock_guard l(stuck->mu);
    stuck->open = true;
  }
  stuck->cv.notify_all();
  log->Stop();
  std::lock_guard l(stuck->mu);
  EXPECT_EQ(stuck->written, 3);
}

TEST(Periods, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    int64_t round, collection;
    bool ok;
    size_t errorLines;
  } cases[] = {
      {{}, 60, 60, true, 0},
      {{{"WORKER_ROUND_WAIT_MIN", "30"}}, 30, 30, true, 0},
      {{{"COLLECTION_PERIOD_MIN", "90"}}, 0, 0, false, 0},
      {{{"WORKER_ROUND_WAIT_MIN", "abc"}}, 60, 60, true, 1},
      {{{"WORKER_ROUND_WAIT_MIN", "0"}}, 60, 60, true, 1},
      {{{"WORKER_ROUND_WAIT_MIN", "-5"}, {"COLLECTION_PERIOD_MIN", "-1"}}, 60, 60, true, 2},
      {{{"WORKER_ROUND_WAIT_MIN", "30"}, {"COLLECTION_PERIOD_MIN", "30"}}, 30, 30, true, 0},
      {{{"WORKER_ROUND_WAIT_MIN", "30"}, {"COLLECTION_PERIOD_MIN", "10"}}, 30, 10, true, 0},
  };
  for (const auto& c : cases) {
    auto lines = std::make_shared<Lines>();
    Logger log(SystemTime(), lines);
    auto r = initMCDurations(
        [&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        log);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(lines->Count("Can't parse '"), c.errorLines);
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), "COLLECTION_PERIOD_MIN may not be larger than WORKER_ROUND_WAIT_MIN");
      continue;
    }
    EXPECT_EQ(r->first, std::chrono::minutes(c.round));
    EXPECT_EQ(r->second, std::chrono::minutes(c.collection));
  }
}

TEST(NwDeviceCache, NilBeforeTheFirstRefresh) {
  int reported = -1;
  NwDeviceCache cache([] { return std::vector<WorkUnit>{}; }, [&](int n) { reported = n; });
  auto r = cache.ForEach([](WorkUnit) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the list with NW devices is nil");
  EXPECT_EQ(cache.UpdateSuccessfully(Context::Background()), 0);
  EXPECT_EQ(reported, 0);
  int calls = 0;
  EXPECT_TRUE(cache.ForEach([&](WorkUnit) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace nw::metrics
