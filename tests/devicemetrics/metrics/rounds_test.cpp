// The diagnostics collection: slots, waits and round IDs, the device app's
// address, the document byte for byte, the processor's failures and the
// mends (data page cap, collected only once relayed), and a round's units
// at their slots on the fake clock.

#include <gtest/gtest.h>

#include "devicemetrics/metrics/diagnostics.hpp"
#include "devicemetrics/metrics/helpers.hpp"
#include "support/sanitizers.hpp"
#include "devicemetrics/metrics/rounds.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace nw::metrics {
namespace {

using namespace std::chrono_literals;

// A serial maps to a second within the hour, "abc" to 3131 (52:11) and the empty serial to 1861
// (31:01). The wait runs from the given time to the next such second on the local clock.
TEST(Rounds, SlotsWaitsAndRoundIDs) {
  EXPECT_EQ(secondFromSerialNumber("abc"), 3131u);
  EXPECT_EQ(secondFromSerialNumber(""), 1861u);
  auto kolkata = [](TimePoint) -> Nanos { return 5h + 30min; };
  // 10:00:00 local in Kolkata is 04:30:00 UTC.
  TimePoint ten = FromUnixNano(0) + std::chrono::hours(24 * 20000) + 4h + 30min;
  // At 10:00:00 local the whole 3131 s lie ahead. At 10:53:20 the hour is 3200 s old and the slot
  // 69 s past, so the wait is 3600 - 69 = 3531 s.
  EXPECT_EQ(shouldWaitFor(3131, ten, kolkata), 3131s);
  EXPECT_EQ(shouldWaitFor(3131, ten + 53min + 20s, kolkata), 3531s);
  // The slot lasts its whole second: 400 ms into 52:11 still means run now, not wait almost an
  // hour.
  EXPECT_EQ(shouldWaitFor(3131, ten + 52min + 11s + 400ms, kolkata), 0s);
  // The same instant counted from the UTC hour would wait half an hour less.
  EXPECT_EQ(shouldWaitFor(3131, ten, [](TimePoint) { return Nanos::zero(); }), 3131s - 30min);
  // A ten-second period: the slot's second within each ten of the clock.
  auto utc = [](TimePoint) { return Nanos::zero(); };
  // With a period of 10 the slot is 3131 mod 10 = 1. From second 0 that is 1 s away, and from
  // second 7 the next one is at 11, so 4 s.
  EXPECT_EQ(shouldWaitFor(3131, ten, utc, 10), 1s);
  EXPECT_EQ(shouldWaitFor(3131, ten + 1s + 500ms, utc, 10), 0s);
  EXPECT_EQ(shouldWaitFor(3131, ten + 7s, utc, 10), 4s);
  // An explicit period of 3600 gives the same wait as leaving the argument out.
  EXPECT_EQ(shouldWaitFor(3131, ten, utc, 3600), 3131s - 30min);
  // The round ID is the time in whole seconds as hex followed by the serial's bytes as hex: 255 is
  // ff, "ab" is 6162.
  EXPECT_EQ(RoundID(FromUnixNano(255LL * 1000000000LL), "ab"), "ff6162");
  // The collection ID has the same shape but counts microseconds: 1000000 ns is 1000 us, hex 3e8,
  // then 4131 for "A1".
  EXPECT_EQ(CollectionID(FromUnixNano(1000LL * 1000), "A1"), "3e84131");
}

// The same waits from the process's own local clock, set by libfaketime in
// a +5:30 zone: a child run of this test prints the wait it reads.
TEST(Rounds, WaitsUnderTheLocalClock) {
  // The child is told apart by the variable being set, not by its content: getenv returns a
  // non-null pointer for an empty value, so the empty serial takes this branch too.
  if (const char* serial = std::getenv("NW_SLOT_WAIT_OF")) {
    // No offset function is passed, so this covers the default one, which the other slot test
    // replaces with its own.
    auto wait = shouldWaitFor(secondFromSerialNumber(serial), SystemTime()->Now());
    std::printf("wait=%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    return;
  }
#if defined(__clang__) && defined(NWTEST_ASAN)
  // Clang links AddressSanitizer's runtime into the program, and libfaketime
  // preloaded before it frees what the runtime did not allocate. The
  // default and race-detector builds run this test.
  GTEST_SKIP() << "libfaketime cannot be preloaded into a program with clang's AddressSanitizer runtime";
#endif
  if (!nwtest::HaveTool("faketime")) NW_PEER_MISSING("faketime is not installed");
  char self[4096];
  // readlink adds no terminating zero, so one byte of the buffer is held back for it. A failure
  // returns -1 and ends the test before self[n] is written.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  struct Case {
    const char* local;
    const char* serial;
    int wait;
  } cases[] = {{"2026-01-05 10:00:00", "abc", 3131},
               {"2026-01-05 10:53:20", "abc", 3531},
               {"2026-01-05 10:52:11", "abc", 0},
               {"2026-01-05 10:00:00", "", 1861}};
  for (const auto& c : cases) {
    // The filter keeps the child to this one test, and the variable keeps it from starting
    // children of its own. A faketime date given without a leading @ freezes the clock, so the
    // child's start-up time does not shift the wait.
    std::string out = nwtest::Run(std::string("TZ=Asia/Kolkata NW_SLOT_WAIT_OF='") + c.serial +
                                  "' ASAN_OPTIONS=verify_asan_link_order=0 faketime -f '" + c.local + "' " +
                                  nwtest::ShellQuote(self) + " --gtest_filter=Rounds.WaitsUnderTheLocalClock 2>&1");
    // The newline is part of the search so that the whole number must match, not just its first
    // digits.
    EXPECT_NE(out.find("wait=" + std::to_string(c.wait) + "\n"), std::string::npos) << c.local << " " << out;
  }
}

// The default track has a capital on purpose: the address test expects it in lower case, as
// dv-beta.
WorkUnit RoundUnit(std::string platform = kPlatformDovrane, std::string track = "Beta") {
  WorkUnit::Fields f;
  f.address = "http://127.0.0.9";
  f.serialNumber = "ACCC01";
  f.agentID = "site1";
  f.siteID = "site1";
  f.track = std::move(track);
  f.platform = std::move(platform);
  return WorkUnit(f);
}

TEST(Diagnostics, DeviceAppAddress) {
  UnitCollector withApp(nullptr, "deviceDiagnostics", "a b", "3.272.0");
  EXPECT_EQ(withApp.formatUvroURL(RoundUnit()),
            "http://127.0.0.9/local/deviceDiagnostics/getdata.cgi?track=dv-beta&env_NW_APPNAME=a+b&env_NW_VERSION=3.272.0");
  // An empty app name drops its parameter altogether instead of sending it empty.
  UnitCollector plain(nullptr, "deviceDiagnostics", "", "3.272.0");
  EXPECT_EQ(plain.formatUvroURL(RoundUnit(kPlatformDovrane, "stable")),
            "http://127.0.0.9/local/deviceDiagnostics/getdata.cgi?track=dv-stable&env_NW_VERSION=3.272.0");
  // A unit of another platform gets the bare address, with neither track nor version, although the
  // collector has a version.
  EXPECT_EQ(plain.formatUvroURL(RoundUnit("other")), "http://127.0.0.9/local/deviceDiagnostics/getdata.cgi");
}

TEST(Diagnostics, DocumentBytes) {
  TimePoint t = FromUnixNano(1738314300LL * 1000000000LL + 123456789);  // 2025-01-31T09:05:00.123Z
  // The fraction of the second is cut off, a page without a final newline gains one, and a section
  // with an empty body is left out, heading included.
  EXPECT_EQ(NewDocument(t, "page", {{"A", "x=\"1\""}, {"Empty", ""}}),
            "2025-01-31T09:05:00Z\npage\n----- A -----\nx=\"1\"\n");
  // A page that already ends in a newline gets no second one, and an empty page adds no blank
  // line.
  EXPECT_EQ(NewDocument(t, "page\n", {}), "2025-01-31T09:05:00Z\npage\n");
  EXPECT_EQ(NewDocument(t, "", {}), "2025-01-31T09:05:00Z\n");
}

// Answers the data page from a table; counts what it was asked.
struct FakeDevice : RequestPerformer {
  int status = 200;
  std::string body = "diag=1\n";
  // An empty string, unlike none, leaves the Content-Length header unset; other values are sent as
  // they are, even when they contradict the body.
  std::optional<std::string> length;  // none: the body's size
  std::vector<std::string> urls;
  Result<httpclient::Response> Perform(const Context&, const std::string& method, const WorkUnit&, const std::string&,
                                       const std::string& url, std::string) override {
    EXPECT_EQ(method, "GET");
    urls.push_back(url);
    httpclient::Header h;
    if (!length || !length->empty()) h.Set("Content-Length", length ? *length : std::to_string(body.size()));
    return httpclient::MakeResponse(status, body, h);
  }
};

struct Relayed : QYXDataSender {
  Result<void> SendQYXData(const Context&, const std::string&, const std::string&,
                           const std::vector<QyxDataDevice>& devices) override {
    std::lock_guard l(mu);
    for (const auto& d : devices) docs.push_back(d.Data);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> docs;
};

struct Count : MetricsStatsPerformer {
  std::atomic<int> n{0};
  void Increase() override { ++n; }
};

TEST(Diagnostics, ProcessorOutcomes) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto device = std::make_shared<FakeDevice>();
  auto sent = std::make_shared<Relayed>();
  auto relayer = std::make_shared<APIGWMessageRelayer>(Context::Background(), "org1", "site1", sent, 20, 300s, nullptr,
                                                       ChunkerOptions{.Time = clock});
  auto count = std::make_shared<Count>();
  Processor p(relayer, "dovrane-beta", "VexoMetricsService(NW)/3.272.0",
              std::make_shared<UnitCollector>(device, "deviceDiagnostics", "", "3.272.0"), count, clock);
  auto bg = Context::Background();
  WorkUnit::Fields f;
  f.address = "http://127.0.0.9";
  f.serialNumber = "ACCC01";
  f.agentID = "site1";
  f.siteID = "site1";
  f.track = "beta";
  f.platform = kPlatformDovrane;
  f.clientIDs = {"x", "y"};
  f.location = {"US", "CA"};
  WorkUnit unit(f);

  // The third row is refused on the declared length alone, as its real body has 3 bytes. The limit
  // is 64 MiB, 67108864 bytes. The fourth declares more than arrives.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> length;
    std::string want;
  } failures[] = {
      {404, "", std::nullopt, "Unexpected HTTP status from device: 404"},
      {200, "abc", std::string(), "strconv.ParseInt: parsing \"\": invalid syntax"},
      {200, "abc", std::string("70000000"), "data page too large: 70000000 bytes, 67108864 maximum"},
      {200, "abc", std::string("10"), "Incomplete data returned Contentlength: 10, datalength: 3"},
  };
  for (const auto& c : failures) {
    device->status = c.status;
    device->body = c.body;
    device->length = c.length;
    auto r = p.Process(bg, "round1", unit);
    // This has to be an ASSERT: the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
  device->status = 200;
  device->body = "";
  // The last row left a declared length of 10. Clearing it makes the device declare 0 bytes for
  // its empty body, so the zero-size check is the one that answers.
  device->length = std::nullopt;
  EXPECT_EQ(p.Process(bg, "round1", unit).error().Message(), "got zero size data from http://127.0.0.9, body len = 0");
  EXPECT_EQ(count->n, 0);  // nothing was relayed

  device->body = "diag=1";
  ASSERT_TRUE(p.Process(bg, "round1", unit));
  EXPECT_EQ(count->n, 1);
  // Stop comes before the look at docs: the queued document must have reached the sender by then,
  // and docs is read below without its lock.
  relayer->Stop();
  ASSERT_EQ(sent->docs.size(), 1u);
  // The clock has not moved since the collection, so the same ID can be worked out again here; for
  // the same reason CollectDuration is 0 below.
  std::string id = CollectionID(clock->Now(), "ACCC01");
  EXPECT_EQ(sent->docs[0], "2026-01-05T09:00:00Z\ndiag=1\n"
                           "----- Context -----\n"
                           "SiteID=\"site1\"\nEnv=\"dovrane-beta\"\nclient_ids=\"x,y\"\n"
                           "collection_id=\"" + id + "\"\ncollection_round_id=\"round1\"\n"
                           "----- Qyx stats -----\n"
                           "DataFromDeviceSize=\"6\"\nCollectDuration=\"0\"\n"
                           "qyx_collection_triggered_by=\"VexoMetricsService(NW)/3.272.0\"\n\n"
                           "----- Device Configurations -----\n"
                           "[GEOLOCATION]\ncountry=\"US\"\nus_state=\"CA\"\n");
}

// Calls come from the pool's workers, hence the lock. The declared length of 1 matches the body
// "x", so the collection succeeds.
struct Recorder : RequestPerformer {
  std::mutex mu;
  std::vector<std::string> serials;
  Result<httpclient::Response> Perform(const Context&, const std::string&, const WorkUnit& unit, const std::string&,
                                       const std::string&, std::string) override {
    std::lock_guard l(mu);
    serials.push_back(unit.GetSerialNumber());
    return httpclient::MakeResponse(200, "x", {{"Content-Length", "1"}});
  }
  size_t Count() {
    std::lock_guard l(mu);
    return serials.size();
  }
};

TEST(Rounds, UnitsRunAtTheirSlots) {
  auto clock = std::make_shared<nwtest::FakeTime>();  // 09:00:00 UTC
  auto device = std::make_shared<Recorder>();
  auto sent = std::make_shared<Relayed>();
  auto relayer = std::make_shared<APIGWMessageRelayer>(Context::Background(), "o", "s", sent, 20, 300s, nullptr,
                                                       ChunkerOptions{.Time = clock});
  Processor p(relayer, "dovrane-beta", "", std::make_shared<UnitCollector>(device, "deviceDiagnostics", "", ""), nullptr,
              clock);
  WorkerPool pool({.Name = "units", .Workers = 4, .QueueCapacity = 64});
  ASSERT_TRUE(pool.Start(Context::Background()));
  std::vector<WorkUnit> units;
  // The later slot is listed first, so the reversed order expected at the end can only come from
  // the slots.
  for (const char* serial : {"abc", ""}) {  // slots 3131 and 1861
    WorkUnit::Fields f;
    f.serialNumber = serial;
    f.address = "http://d";
    units.emplace_back(f);
  }
  std::vector<std::string> errors;
  RoundOptions opts;
  // A zero offset keeps the machine's own time zone out of the test. The clock starts on the full
  // hour, so each wait equals the slot's second.
  opts.UTCOffset = [](TimePoint) { return Nanos::zero(); };
  std::optional<Result<void>> done;
  // FullFill returns only when the round is over, so it needs a thread of its own while the test
  // moves the clock. Leaving the test before the join would destroy a joinable thread, which ends
  // the program.
  std::thread round([&] {
    done = FullFill(Context::Background(), units, "s", p, pool, *clock, opts, [&](const Error& e) { errors.push_back(e.Message()); });
  });
  // Both units' timers first (they are set from the pool's workers in any
  // order); no early return while the round's thread runs.
  EXPECT_TRUE(clock->WaitForTimerDueIn(3131s));
  EXPECT_TRUE(clock->WaitForTimerDueIn(1861s));
  // One second short of the first slot, 1861, nothing may have been asked yet.
  clock->Advance(1860s);
  EXPECT_EQ(device->Count(), 0u);
  clock->Advance(1s);
  // The worker wakes in real time, not on the fake clock. Waiting for its request before the next
  // advance keeps the two units from running together and being recorded in either order.
  EXPECT_TRUE(nw::testing::WaitUntilTrue([&] { return device->Count() == 1; }));
  // 1861 + 1270 = 3131, the second unit's slot.
  clock->Advance(1270s);
  round.join();
  // The round's thread writes done and the join orders that write before this read, so neither it
  // nor the serials below need a lock.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(device->serials, (std::vector<std::string>{"", "abc"}));
  EXPECT_TRUE(errors.empty());
  relayer->Stop();
  (void)pool.Stop();
}

}  // namespace
}  // namespace nw::metrics
