// The service's stop against a gateway that takes connections and never
// answers: the last sends share one budget on the fake clock and give up
// after it; what they could not send is kept on disk and goes out first at
// the next start. Also the spool's own rules and the day's core-dump count
// across a restart.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/key.hpp"
#include "devicemetrics/metrics/body.hpp"
#include "devicemetrics/metrics/cores.hpp"
#include "devicemetrics/metrics/helpers.hpp"
#include "devicemetrics/metrics/relayer.hpp"
#include "devicemetrics/metrics/rounds.hpp"
#include "devicemetrics/metrics/service.hpp"
#include "devicemetrics/metrics/spool.hpp"
#include "devicemetrics/vexometricservice/service.hpp"
#include "httpclient/curl_transport.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::metrics {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nw::testing::WaitUntilTrue;

// A listening socket that nobody accepts from: the kernel completes each
// handshake, and no byte is ever read or answered.
struct BlackHole {
  BlackHole() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 128), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~BlackHole() { ::close(fd); }
  int fd = -1;
  std::string url;
};

struct FixedSigner : OnboardingRequestSigner {
  Result<void> SignRequest(const Context&, httpclient::Header& h) override {
    h.Set("X-Vexo-Pal-Site-Jwt", "site-token");
    return {};
  }
};

struct NoDevices : DeviceGetter {
  std::vector<TranslatedDevice> GetDevices() override { return {}; }
  Result<TranslatedDevice> GetDevice(const std::string&) override { return Err("none"); }
};

const crypto::PrivateKey& PluginKey() {
  static const crypto::PrivateKey k = *crypto::GenerateRSA(2048);
  return k;
}

// The onboarding is answered; every other gateway request goes to the
// black hole over the real HTTP client, or, once `answer` is set, to a
// gateway that takes everything.
struct Gateway : Doer {
  BlackHole hole;
  std::shared_ptr<httpclient::Client> http =
      std::make_shared<httpclient::Client>(*httpclient::NewCurlTransport({}), 230s);
  std::atomic<bool> answer{false};
  std::atomic<int> inHole{0};
  std::shared_ptr<nw::testing::FakeDoer> good = std::make_shared<nw::testing::FakeDoer>(
      [](const nw::testing::SeenRequest& r) -> Result<httpclient::Response> {
        if (r.URL.ends_with("/v2/devicemetrics")) return httpclient::MakeResponse(202);
        if (r.URL.ends_with("/optin")) return httpclient::MakeResponse(200, R"({"HasOptin":false})");
        return httpclient::MakeResponse(200, "{}");
      });
  Result<httpclient::Response> Do(httpclient::Request req) override {
    if (req.URL.ends_with("/onboard")) return httpclient::MakeResponse(200);
    if (answer) return good->Do(std::move(req));
    ++inHole;
    auto r = http->Do(std::move(req));
    --inHole;
    return r;
  }
};

std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct RunFixture : ::testing::Test {
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  nwtest::TempDir dir;
  std::shared_ptr<Gateway> gateway = std::make_shared<Gateway>();
  std::shared_ptr<nw::testing::LogLines> lines = std::make_shared<nw::testing::LogLines>();

  RunOptions Options() {
    RunOptions o;
    o.Time = clock;
    o.Getenv = [](const char*) { return std::optional<std::string>(); };
    o.Dir = dir.path;
    o.Signer.GenerateKey = []() -> Result<crypto::PrivateKey> { return PluginKey(); };
    o.CollectMetrics = [](const Context& c, const CollectorParams& p) { CollectMetrics(c, p); };
    o.CollectCores = [](const Context& c, const CollectorParams& p) { CollectCores(c, p); };
    return o;
  }
  // Runs the service until `cancel`; the future holds Run's result.
  std::future<Result<void>> Start(const Context& ctx) {
    RunConfig rc{.CloudEnv = "prod", .OrgID = "org1", .SiteID = "site1", .Track = "stable", .Embedded = false,
                 .AppName = "", .Version = "3.272.0", .LogWriter = lines};
    return std::async(std::launch::async, [=, this] {
      return metrics::Run(ctx, std::make_shared<FixedSigner>(), std::make_shared<NoDevices>(), gateway, rc,
                 {gateway->hole.url, gateway->hole.url + "/ip"}, Options());
    });
  }
};

TEST_F(RunFixture, TheStopEndsWithinItsBudgetAndTheNextStartSendsWhatItKept) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = Start(ctx);
  // The rounds' opt-in and the core collection's branding wait in the hole.
  ASSERT_TRUE(WaitUntilTrue([&] { return gateway->inHole >= 2; })) << gateway->inHole.load();
  const auto stopAt = clock->Steady();
  cancel();
  // The last service metrics and the cloud log go to the hole; after the
  // budget the stop gives up on them.
  EXPECT_TRUE(clock->WaitForTimerDueIn(3s)) << clock->DescribeTimers();
  ASSERT_TRUE(WaitUntilTrue([&] { return gateway->inHole >= 1; }));
  clock->Advance(3s);
  bool ended = run.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the stop outlived its budget: " << clock->DescribeTimers();
  for (int i = 0; !ended && i < 100; ++i) {
    clock->Advance(10s);
    ended = run.wait_for(100ms) == std::future_status::ready;
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(run.get());
  EXPECT_LE(clock->Steady() - stopAt, 5s);

  // The log lines the cloud never got are on disk, private to the service.
  const std::string spool = dir.File("qmx-spool");
  auto kept = Files(spool, "logs-");
  ASSERT_EQ(kept.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat((spool + "/" + kept[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The next start sends them before anything of its own, and they are gone.
  gateway->answer = true;
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto run2 = Start(ctx2);
  ASSERT_TRUE(WaitUntilTrue([&] { return gateway->good->Count("/logs") >= 1; }));
  auto first = gateway->good->Seen();
  auto logs = std::find_if(first.begin(), first.end(), [](const auto& r) { return r.URL.ends_with("/logs"); });
  EXPECT_NE(logs->Body.find("Running VexoMetricsService, NW version: 3.272.0 (prod/stable)"), std::string::npos);
  // The file goes once the answer is back, which is after the gateway saw it.
  EXPECT_TRUE(WaitUntilTrue([&] { return Files(spool, "logs-").empty(); }));
  cancel2();
  ASSERT_EQ(run2.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run2.get());
  // Its own stop reached the gateway: nothing new is kept.
  EXPECT_TRUE(Files(spool, "logs-").empty());
  EXPECT_EQ(gateway->good->Count("/logs"), 2u);
}

// A gateway client that holds every upload until its context ends.
struct HoldingSender : QYXDataSender {
  std::atomic<bool> hold{true};
  std::mutex mu;
  std::vector<std::vector<QyxDataDevice>> batches;
  Result<void> SendQYXData(const Context& ctx, const std::string&, const std::string&,
                           const std::vector<QyxDataDevice>& devices) override {
    if (hold) {
      ctx.Wait();
      return Unexpected(ctx.Err().value_or(Error("context canceled")));
    }
    std::lock_guard l(mu);
    batches.push_back(devices);
    return {};
  }
  std::vector<std::vector<QyxDataDevice>> Batches() {
    std::lock_guard l(mu);
    return batches;
  }
};

void Queue(APIGWMessageRelayer& relayer, const std::string& serial, const std::string& data) {
  WorkUnit::Fields f;
  f.serialNumber = serial;
  MemoryReadWriteSeeker doc(data);
  ASSERT_TRUE(relayer.SendForProcessing(Context::Background(), doc, WorkUnit(f)));
}

TEST(StopSpool, DocumentsTheBudgetCouldNotSendGoFirstAtTheNextStart) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  nwtest::TempDir dir;
  auto lines = std::make_shared<nw::testing::LogLines>();
  auto log = std::make_shared<Logger>(clock, lines);
  auto spool = std::make_shared<Spool>(dir.File("qmx-spool"), 1 << 20, log);
  auto sender = std::make_shared<HoldingSender>();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    APIGWMessageRelayer relayer(ctx, "org1", "site1", sender, 20, 300s, log, {.Time = clock}, spool);
    ASSERT_TRUE(relayer.Start(ctx));
    Queue(relayer, "S1", "first document");
    Queue(relayer, "S2", std::string("\x00\xff binary", 9));
    cancel();
    StopBudget budget(clock, 3s);
    auto closed = std::async(std::launch::async, [&] { return relayer.Close(budget.Final()); });
    ASSERT_TRUE(clock->WaitForTimerDueIn(3s));
    EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
    clock->Advance(3s);
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
    relayer.Stop();
  }
  ASSERT_EQ(Files(spool->Dir(), "documents-").size(), 1u);

  // The next run: the kept documents leave first, as they were, then the
  // file is gone.
  sender->hold = false;
  auto [ctx, cancel] = WithCancel(Context::Background());
  APIGWMessageRelayer relayer(ctx, "org1", "site1", sender, 20, 300s, log, {.Time = clock}, spool);
  ASSERT_TRUE(relayer.Start(ctx));
  relayer.SendSpooled(ctx);
  auto batches = sender->Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0].SerialNumber, "S1");
  EXPECT_EQ(batches[0][0].Data, "first document");
  EXPECT_EQ(batches[0][1].Data, std::string("\x00\xff binary", 9));
  EXPECT_TRUE(Files(spool->Dir(), "documents-").empty());

  // A kept file that does not parse, or that holds another site's
  // documents, is set aside with one warning each, and never sent.
  ASSERT_TRUE(WriteFile(spool->Dir() + "/documents-0000000000000100.json", "{\"devices\": [", 0600));
  ASSERT_TRUE(spool->Put("documents", {{"organization_id", "org1"}, {"site_id", "other"}, {"devices", nlohmann::json::array()}}));
  relayer.SendSpooled(ctx);
  relayer.SendSpooled(ctx);
  log->Stop();
  EXPECT_EQ(sender->Batches().size(), 1u);
  EXPECT_TRUE(Files(spool->Dir(), "documents-").size() == 2u);
  for (const auto& f : Files(spool->Dir(), "documents-")) EXPECT_TRUE(f.ends_with(".json.bad")) << f;
  EXPECT_EQ(lines->Count("A kept file could not be read"), 2u);
  cancel();
  relayer.Stop();
}

// A consumer whose gateway holds every send until its context ends.
struct HoldingPutter : MetricsPutter {
  std::atomic<int> calls{0};
  Result<void> PutMetricsData(const Context& ctx, const MetricData&) override {
    ++calls;
    ctx.Wait();
    return Unexpected(ctx.Err().value_or(Error("context canceled")));
  }
};

TEST(StopSpool, AConsumersLastBatchEndsWithTheBudget) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto putter = std::make_shared<HoldingPutter>();
  std::atomic<int> failures{0};
  auto ch = StartMetricsConsumer(std::make_shared<GatewayConsumer>("qyx/mc", std::vector<Dimension>{}, putter, 600s, 60s),
                                 [&](const Error&) { ++failures; }, clock);
  ch->Emit(NewMetric(*clock, "OptinHasNot", "Count", 1));
  StopBudget budget(clock, 3s);
  auto final = budget.Final();
  auto closed = std::async(std::launch::async, [&] { ch->Close(final); });
  ASSERT_TRUE(WaitUntilTrue([&] { return putter->calls == 1; }));
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  clock->Advance(3s);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(failures.load(), 1);
}

TEST(StopSpool, TheSpoolsBoundOrderAndFiles) {
  nwtest::TempDir dir;
  const std::string folder = dir.File("qmx-spool");
  ASSERT_TRUE(WriteFile(dir.File("placeholder"), "", 0600));
  fs::create_directories(folder);
  // A write a crash cut short is removed at the next start.
  ASSERT_TRUE(WriteFile(folder + "/logs-0000000000000007.json.tmp", "{\"li", 0600));
  Spool spool(folder, 200, nullptr);
  EXPECT_TRUE(Files(folder, "").empty());
  const nlohmann::json a{{"lines", std::string(60, 'a')}}, b{{"lines", std::string(60, 'b')}};
  ASSERT_TRUE(spool.Put("logs", a));
  ASSERT_TRUE(spool.Put("logs", b));
  auto full = spool.Put("logs", a);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().Message().find("the spool is full:"), std::string::npos) << full.error().Message();
  EXPECT_LE(spool.Bytes(), 200);

  // A new instance numbers on after the files it finds; a drain goes oldest
  // first and stops at the first failure, keeping the rest.
  Spool again(folder, 400, nullptr);
  ASSERT_TRUE(again.Put("logs", {{"lines", "c"}}));
  std::vector<std::string> seen;
  int budget = 2;
  auto send = [&](const nlohmann::json& p) {
    if (budget-- == 0) return Spool::Outcome::Failed;
    seen.push_back(p["lines"].get<std::string>().substr(0, 1));
    return Spool::Outcome::Sent;
  };
  again.Drain("logs", send);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(Files(folder, "logs-").size(), 1u);
  budget = 5;
  again.Drain("logs", send);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Files(folder, "logs-").empty());
}

TEST(StopSpool, TheDaysCoreUploadsSurviveARestart) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  nwtest::TempDir dir;
  auto lines = std::make_shared<nw::testing::LogLines>();
  auto log = std::make_shared<Logger>(clock, lines);
  const std::string file = dir.File(kCoreUploadsFile);
  std::vector<WorkUnit> units(1);
  // One run of the collection: a fresh limit on the same state file.
  auto run = [&](const std::function<void(siteUploadRateLimitFilterer&, const Context&)>& body) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    siteUploadRateLimitFilterer limit(clock, log, 2, 24h, file);
    limit.uploadedCorefilesUpdater(ctx);
    body(limit, ctx);
    cancel();
  };
  run([&](siteUploadRateLimitFilterer& limit, const Context& ctx) {
    limit.SuccessfulCoreUploadMessage();
    limit.SuccessfulCoreUploadMessage();
    EXPECT_TRUE(limit.Filter(ctx, units)->empty());
  });
  clock->Advance(1h);
  // The restart keeps the count and the period's phase: the reset comes
  // 24 h after the first start, not after this one.
  run([&](siteUploadRateLimitFilterer& limit, const Context& ctx) {
    EXPECT_EQ(limit.Uploaded(), 2);
    EXPECT_TRUE(limit.Filter(ctx, units)->empty());
    ASSERT_TRUE(clock->WaitForTimerDueIn(23h)) << clock->DescribeTimers();
    clock->Advance(23h);
    EXPECT_EQ(limit.Uploaded(), 0);
    EXPECT_EQ(limit.Filter(ctx, units)->size(), 1u);
    limit.SuccessfulCoreUploadMessage();
  });
  // Down for longer than the rest of the period: the missed reset happens
  // at the start, and the periods keep their phase.
  clock->Advance(30h);
  run([&](siteUploadRateLimitFilterer& limit, const Context&) {
    EXPECT_EQ(limit.Uploaded(), 0);
    EXPECT_TRUE(clock->WaitForTimerDueIn(18h)) << clock->DescribeTimers();
  });
  // A file that does not parse is set aside with one warning; the count
  // starts at 0.
  ASSERT_TRUE(WriteFile(file, "uploaded=7", 0600));
  run([&](siteUploadRateLimitFilterer& limit, const Context&) { EXPECT_EQ(limit.Uploaded(), 0); });
  log->Stop();
  EXPECT_TRUE(fs::exists(file + ".bad"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(lines->Count("A kept file could not be read"), 1u);
}

}  // namespace
}  // namespace nw::metrics
