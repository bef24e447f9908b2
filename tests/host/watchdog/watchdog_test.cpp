/*
 * Exercises the watchdogs that restart the process, the readers they draw on and the crash report.
 * Limits and Evaluate are tested as plain functions on given readings. The restart routines run in
 * a thread of their own, paced by a fake clock, and the tests step that clock only when the
 * routine is waiting on it. The later tests use the real machine: the system readers are compared
 * with command line tools, and a real write-ahead log is grown past its limits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "support/sanitizers.hpp"
#include "host/platform/sysinfo.hpp"
#include "host/watchdog/watchdog.hpp"
#include "log/log.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

using namespace std::chrono_literals;
using namespace nw::watchdog;

namespace {
// The ULL suffix makes the sizes 64-bit from the first factor, so 8 * GiB does not overflow an
// int.
constexpr uint64_t GiB = 1024ULL * 1024 * 1024;
constexpr uint64_t MiB = 1024ULL * 1024;

using WithCapture = nwtest::LogCapture;
}  // namespace

// The heap limit is half the total, at most 2 GiB: 1 GiB gives 512 MiB, 8 GiB gives 2 GiB. The
// stack limit is also half the total but at most 300 MiB, so 512 MiB gives 256 MiB and 600 MiB
// just reaches the cap.
TEST(Limits, MemoryAndWal) {
  struct Case {
    uint64_t total, heap, stack;
  } cases[] = {{8 * GiB, 2 * GiB, 300 * MiB}, {1 * GiB, 512 * MiB, 300 * MiB}, {512 * MiB, 256 * MiB, 256 * MiB},
               {4 * GiB, 2 * GiB, 300 * MiB}, {600 * MiB, 300 * MiB, 300 * MiB}};
  for (const auto& c : cases) {
    EXPECT_EQ(calculateHeapLimit(c.total), c.heap) << c.total;
    EXPECT_EQ(calculateStackLimit(c.total), c.stack) << c.total;
  }
  // Both limits are in bytes. The messages print them in units of a million, which makes these two
  // 17.43MB and 19.40MB.
  EXPECT_EQ(oldWalFileWatchdogLimit(10), 17'432'576u);
  EXPECT_EQ(walFileWatchdogLimit(10), 19'398'656u);
}

// The limits are exclusive: a heap of exactly 2 GiB passes and one byte more triggers, although
// the message then prints 2048MiB for both figures.
TEST(Evaluate, Triggers) {
  struct Case {
    const char* name;
    // In order: heap, stack, total memory, size of the write-ahead log, device count and the
    // running time of a long transaction, if there is one.
    Readings r;
    // Only the start is compared, because the transaction's reason goes on with a time that
    // changes from run to run.
    std::optional<std::string> reason_prefix;
  } cases[] = {
      {"nothing", {100 * MiB, 1 * MiB, 8 * GiB, 0, 10, std::nullopt}, std::nullopt},
      {"heap exactly at the limit", {2 * GiB, 0, 8 * GiB, 0, 0, std::nullopt}, std::nullopt},
      {"heap over", {2 * GiB + 1, 0, 8 * GiB, 0, 0, std::nullopt},
       "high heap memory usage detected, currently use (2048MiB), threshold is (2048MiB)"},
      {"stack over", {0, 301 * MiB, 8 * GiB, 0, 0, std::nullopt},
       "high stack memory usage detected, currently use (301MiB), threshold is (300MiB)"},
      {"early warning only", {0, 0, 8 * GiB, 18'000'000, 10, std::nullopt}, std::nullopt},
      {"wal over", {0, 0, 8 * GiB, 20'000'000, 10, std::nullopt},
       "large WAL file size detected, currently use (20.00MB), threshold is (19.40MB) with 10 devices"},
      {"heap and transaction: the transaction's reason wins", {3 * GiB, 0, 8 * GiB, 0, 0, std::chrono::minutes(16)},
       "long database transaction detected, currently running time (16m0s), threshold is (15m0s), profile taken at ("},
  };
  for (const auto& c : cases) {
    auto got = Evaluate(c.r, nw::Clock::now());
    ASSERT_EQ(got.has_value(), c.reason_prefix.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->rfind(*c.reason_prefix, 0), 0u) << c.name << ": " << *got;
    }
  }
}

TEST(Evaluate, EarlyWarningIsLogged) {
  WithCapture cap;
  // 18,000,000 lies between the old limit of 17,432,576 and the full one of 19,398,656, so it is
  // logged but gives no reason to restart.
  Evaluate({0, 0, 8 * GiB, 18'000'000, 10, std::nullopt}, nw::Clock::now());
  auto lines = cap.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Detected possibly large WAL file size (18.00MB), old threshold is (17.43MB) with 10 devices");
}

namespace {
// Hands out the rounds in turn and then repeats the last one. The rounds must be filled before the
// first Read, as an empty list has no last entry. The tests use i as the number of checks made.
struct FixedSource : ResourceSource {
  std::vector<Readings> rounds;
  size_t i = 0;
  Readings Read() override { return rounds[std::min(i++, rounds.size() - 1)]; }
};
// Records each reason and then fails, which lets a test show that a failed upload does not hold
// back the restart.
struct RecordingProfiler : Profiler {
  std::vector<std::string> reasons;
  nw::Result<void> GenerateAndPublishProfiles(const std::string& reason) override {
    reasons.push_back(reason);
    return nw::Err("could not publish profiling data, status code : 500 returned");
  }
};
}  // namespace

TEST(ResourceWatchdog, RestartsOnceAfterProfilingEvenWhenTheUploadFails) {
  FixedSource src;
  // The first round is below the limits; the second has 3 GiB of heap against a limit of 2 GiB.
  src.rounds = {{1, 0, 8 * GiB, 0, 0, std::nullopt}, {3 * GiB, 0, 8 * GiB, 0, 0, std::nullopt}};
  RecordingProfiler prof;
  std::atomic<int> restarts{0};
  auto time = std::make_shared<nwtest::FakeTime>();
  std::thread loop([&] {
    // The context is never cancelled, so the join below returns only because the routine ends by
    // itself after the restart call.
    RestartOnExcessiveResourceUsageRoutine(nw::Context::Background(), src, &prof, [&] { ++restarts; },
                                           {.Time = time});
  });
  // The first check comes one period after the start, the next one period
  // after that.
  ASSERT_TRUE(time->AdvanceWhenWaiting(599s));
  EXPECT_EQ(src.i, 0u);
  // One more second completes the 600 s period. Stopping at 599 s first proves that no check is
  // made early.
  time->Advance(1s);
  // Waits until the loop is on its timer again, so the first check is over before the second
  // period passes.
  ASSERT_TRUE(time->AdvanceWhenWaiting(600s));
  loop.join();
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(prof.reasons.size(), 1u);
  EXPECT_EQ(src.i, 2u);
}

TEST(ResourceWatchdog, UnreadableTotalMemorySkipsTheMemoryChecksAndNeverRestarts) {
  WithCapture cap;
  FixedSource src;
  // Heap and stack far above any limit a total of 0 would give.
  src.rounds = {{3 * GiB, 400 * MiB, std::nullopt, 0, 0, std::nullopt}};
  // A plain int is enough, as it is read only after the join.
  int restarts = 0;
  auto time = std::make_shared<nwtest::FakeTime>();
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::thread loop([&, c = ctx] {
    RestartOnExcessiveResourceUsageRoutine(c, src, nullptr, [&] { ++restarts; }, {.Time = time});
  });
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(time->AdvanceWhenWaiting(600s));
  // The third check is done only when the loop waits again. Cancelling before that could leave the
  // count of reads at 2.
  ASSERT_TRUE(time->WaitForTimers(1));
  cancel();
  loop.join();
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(src.i, 3u);
  // Three rounds give one warning, so the message is not repeated at each check.
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Warn, "could not read the total memory").size(), 1u);
  EXPECT_TRUE(cap.Find(nw::log::LogLevel::Warn, "Detected high").empty());
  // Evaluated alone, the same readings find nothing either.
  EXPECT_FALSE(Evaluate(src.rounds[0], nw::Clock::now()));
}

// The limit is exclusive: a gap of 60 s is accepted and 61 s restarts.
TEST(WakeWatchdog, GapAboveSixtySecondsRestarts) {
  for (auto gap : {60s, 61s}) {
    // The polls are paced by the injected clock; the gap is measured on a
    // clock that counts through sleep, which the test moves by hand.
    auto time = std::make_shared<nwtest::FakeTime>();
    std::atomic<int64_t> boot{0};
    std::atomic<int> restarts{0};
    auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
    std::thread loop([&, c = ctx] {
      RestartOnWakeupFromSleepRoutine(c, [&] { return nw::Nanos(boot.load()); }, [&] { ++restarts; },
                                      {.Time = time});
    });
    // One poll of the loop. The sleep-counting clock must move before the fake time does, because
    // the advance releases the loop, which then reads that clock.
    auto poll = [&](nw::Nanos moved) {
      ASSERT_TRUE(time->WaitForTimers(1));
      boot += moved.count();
      time->Advance(1s);
    };
    poll(1s);
    poll(gap);
    // At 60 s the routine keeps running, so it needs a cancel before the join. At 61 s it returns
    // by itself after the restart.
    if (gap == 60s) {
      poll(1s);
      // Once the loop waits again the last poll has been handled, so the zero below is not just a
      // poll still under way.
      ASSERT_TRUE(time->WaitForTimers(1));
      EXPECT_EQ(restarts, 0);
      cancel();
    }
    loop.join();
    EXPECT_EQ(restarts, gap == 60s ? 0 : 1) << gap;
  }
}

TEST(Helpers, PortsDSDAndAppName) {
  // The probe is passed in, so no port is opened. The first port passes, and the error must name
  // the second.
  auto busy = PortsFree({37443, 37080}, [](int p) { return p != 37080; });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "port 37080 is not free");
  EXPECT_TRUE(PortsFree({1, 2}, [](int) { return true; }));
  EXPECT_FALSE(GetDSDCloudBaseURL("qa"));
  EXPECT_EQ(GetDSDCloudBaseURL("qa").error().Message(), "invalid cloudEnvironment qa");
  EXPECT_TRUE(GetDSDCloudBaseURL("stage"));
  EXPECT_EQ(AppName(false), "");
  // The process ID keeps test processes running at the same time from sharing the file.
  std::string conf = "/tmp/nw-package-conf-" + std::to_string(::getpid());
  // Three APPNAME lines compete: an empty one, a bare one and an indented one whose value stands
  // between backslash-quote pairs. The last gives the answer, without the indent and the quoting.
  ASSERT_TRUE(nw::WriteFile(conf, "PACKAGENAME=\"x\"\r\nAPPNAME=\nAPPNAME=plain\n  APPNAME=\\\"nodeward_app\\\"\n", 0600));
  EXPECT_EQ(AppName(true, conf), "nodeward_app");
  ::unlink(conf.c_str());
  EXPECT_EQ(AppName(true, conf), "unknown APPNAME");
}

TEST(SysInfo, ReadersAnswer) {
  // A sanitizer's allocator keeps its own books; libc's counters stay 0.
  if (!nwtest::kSanitized) {
    EXPECT_GT(nw::platform::HeapInUse(), 0u);
  }
  auto total = nw::platform::TotalMemory();
  ASSERT_TRUE(total);
  EXPECT_GT(*total, 64 * MiB);
  auto stacks = nw::platform::StackInUse();
  ASSERT_TRUE(stacks);
  EXPECT_GT(*stacks, 0u);
  auto boot = nw::platform::BootTime();
  ASSERT_TRUE(boot);
  // The value is in seconds since the epoch. A bound of a billion would catch an uptime returned
  // in its place.
  EXPECT_GT(*boot, 1'000'000'000);
  auto a = nw::platform::ReadCPUTimes();
  ASSERT_TRUE(a);
  auto d = nw::platform::DiskUsage("/");
  ASSERT_TRUE(d);
  EXPECT_GT(d->Total, 0u);
  EXPECT_EQ(nw::platform::ReadOSFacts().OS, "linux");
  auto m = nw::platform::ReadMemoryFigures();
  ASSERT_TRUE(m);
  EXPECT_GE(m->Threads, 1);
}

#include "host/watchdog/crashreport.hpp"

namespace {
// The two flags make either read fail. PublishPanic keeps what it was given as one line joined
// with bars, so a test can compare it whole.
struct FakeServices : nw::watchdog::CrashReportServices {
  nw::watchdog::ProvisionedState state{"org", "site", "prod"};
  bool state_fails = false, key_fails = false;
  std::vector<std::string> published;
  // The partial state is filled before the failure is returned, so the caller still gets the IDs
  // of a read that fails.
  nw::Result<nw::watchdog::ProvisionedState> GetState(nw::watchdog::ProvisionedState* partial) override {
    *partial = state;
    if (state_fails) return nw::Err("organization ID is empty");
    return state;
  }
  nw::Result<std::string> MQTTPrivateKey() override {
    if (key_fails) return nw::Err("value not found");
    return std::string("PEM");
  }
  std::string Track() override { return "beta"; }
  nw::Result<void> PublishPanic(const nw::watchdog::ProvisionedState&, const std::string& kid, const std::string&,
                                const std::string& track, const std::string& version, const std::string& text) override {
    published.push_back(kid + "|" + track + "|" + version + "|" + text);
    return {};
  }
};
}  // namespace

// The key ID is the organization and site joined by an underscore, here "org_site". An empty site
// ID or a missing key means that nothing is published.
TEST(CrashReport, SendsOnlyForAProvisionedSiteWithItsKey) {
  FakeServices ok;
  nw::watchdog::ReportPanicToCloud("panic: x", ok, "3.272.0");
  EXPECT_EQ(ok.published, std::vector<std::string>{"org_site|beta|3.272.0|panic: x"});

  FakeServices no_site;
  no_site.state.SiteID = "";
  nw::watchdog::ReportPanicToCloud("panic: x", no_site, "3.272.0");
  EXPECT_TRUE(no_site.published.empty());

  FakeServices partial;  // the state read fails but returned both IDs: they are used
  partial.state_fails = true;
  nw::watchdog::ReportPanicToCloud("panic: x", partial, "3.272.0");
  EXPECT_EQ(partial.published.size(), 1u);

  FakeServices no_key;
  no_key.key_fails = true;
  nw::watchdog::ReportPanicToCloud("panic: x", no_key, "3.272.0");
  EXPECT_TRUE(no_key.published.empty());
}

#include "storage/database/open.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

// A write-ahead log grown by a second process (the sqlite3 tool, with
// automatic checkpoints off) crosses the early-warning and then the full
// limit for 10 devices.
TEST(ResourceReadings, RealWalAgainstTheLimits) {
  nwtest::TempDir d;
  // SQLite removes the log when the last connection closes, so this one must stay open while the
  // tool comes and goes.
  auto db = nw::database::MustOpenCreateDB(d.path);
  SystemResourceSource src(db, [] { return int64_t{10}; }, d.path);
  // Rereads the size before each round and stops after 64, so a tool that cannot run ends in the
  // failed size check below and not in an endless loop.
  auto grow_to = [&](uint64_t bytes) {
    // Each round appends ~1 MB of pages to the log.
    for (int i = 0; i < 64 && src.Read().WalFileSize < bytes; ++i)
      nwtest::Run("sqlite3 " + nwtest::ShellQuote(d.File("nodeward.sqlite3")) +
                  " 'PRAGMA wal_autocheckpoint=0; CREATE TABLE IF NOT EXISTS fill(b BLOB); "
                  "INSERT INTO fill SELECT randomblob(1000) FROM generate_series(1,1000);' 2>&1");
  };
  grow_to(oldWalFileWatchdogLimit(10) + 1);
  auto r = src.Read();
  ASSERT_GT(r.WalFileSize, oldWalFileWatchdogLimit(10));
  EXPECT_EQ(r.Devices, 10);
  // Growth goes in steps of about 1 MB, while the two limits lie about 2 MB apart. The early
  // warning is checked only if the size did land between them.
  if (r.WalFileSize <= walFileWatchdogLimit(10)) {
    nwtest::LogCapture cap;
    EXPECT_FALSE(Evaluate(r, nw::Clock::now()));
    EXPECT_TRUE(cap.Has("Detected possibly large WAL file size ("));
  }
  grow_to(walFileWatchdogLimit(10) + 1);
  r = src.Read();
  ASSERT_GT(r.WalFileSize, walFileWatchdogLimit(10));
  auto reason = Evaluate(r, nw::Clock::now());
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("large WAL file size detected, currently use (", 0), 0u);
  EXPECT_FALSE(r.LongTransaction);
}

// The readers against the system's own tools.
TEST(SysInfo, AgreesWithTheSystemTools) {
  // Reads the leading digits and ignores the newline after them. Output without a number gives 0,
  // which then fails the comparison.
  auto num = [](const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); };
  EXPECT_EQ(static_cast<uint64_t>(nw::platform::NumCPU()), num(nwtest::Run("getconf _NPROCESSORS_ONLN")));
  uint64_t free_total = num(nwtest::Run("free -b | awk '/^Mem:/{print $2}'"));
  auto total = nw::platform::TotalMemory();
  ASSERT_TRUE(total);
  // free reads MemTotal, sysconf counts pages: equal up to the kernel's reserve.
  EXPECT_NEAR(static_cast<double>(*total), static_cast<double>(free_total), 0.05 * static_cast<double>(free_total));
  auto disk = nw::platform::DiskUsage("/");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Total, num(nwtest::Run("df -B1 --output=size / | tail -1")));
  // Used, available and the percentage as df gives them (the figures move
  // with the machine's other writers between the two reads).
  auto df = nw::Split(nwtest::Run("df -B1 --output=used,avail,pcent / | awk 'NR==2{sub(\"%\",\"\",$3); print $1, $2, $3}'"), " ");
  ASSERT_EQ(df.size(), 3u);
  // Read again right after df, to keep the time between the two sets of figures short.
  disk = nw::platform::DiskUsage("/");
  ASSERT_TRUE(disk);
  // 0.2 percent of the disk, so 200 MB on a disk of 100 GB.
  const double slack = 0.002 * static_cast<double>(disk->Total);
  EXPECT_NEAR(static_cast<double>(disk->Used), static_cast<double>(num(df[0])), slack);
  EXPECT_NEAR(static_cast<double>(disk->Free), static_cast<double>(num(df[1])), slack);
  // df rounds its percentage up, so the reader's fraction is rounded up too before they are
  // compared.
  EXPECT_NEAR(std::ceil(disk->UsedPercent), static_cast<double>(num(df[2])), 1.0) << disk->UsedPercent;
  auto boot = nw::platform::BootTime();
  ASSERT_TRUE(boot);
  EXPECT_NEAR(static_cast<double>(*boot), static_cast<double>(num(nwtest::Run("date -d \"$(uptime -s)\" +%s"))), 2.0);
}
