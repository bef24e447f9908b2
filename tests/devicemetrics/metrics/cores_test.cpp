// The core-dump side: the device's properties and feature flags, the
// coordinator's choice of devices (opt-in, site upload limit, the gateway's
// filter) and its listeners, a listener's polls, pauses and metadata on the
// fake clock, and the upload's attempts and failures.

#include <gtest/gtest.h>

#include <deque>

#include "devicemetrics/metrics/cores.hpp"
#include "devicemetrics/metrics/helpers.hpp"
#include "support/fake_time.hpp"

namespace nw::metrics {
namespace {

using namespace std::chrono_literals;
using nw::testing::LogLines;
using nw::testing::WaitUntilTrue;

const char* kSixLines =
    "root.Properties.System.SerialNumber=ACCC01\n\n"
    "root.Brand.ProdNbr=Q1656\n"
    "  root.Properties.Firmware.Version=11.1.9  \n"
    "root.Properties.System.Architecture=aarch64\r\n"
    "root.Properties.EmbeddedDevelopment.Version=3.4\n"
    "root.Properties.System.HardwareID=9A1\n";

TEST(DeviceProperties, ParameterLines) {
  PropertyList full;
  ASSERT_TRUE(readerToPropertyList(kSixLines, full));
  EXPECT_EQ(full.SerialNumber, "ACCC01");
  EXPECT_EQ(full.Product, "Q1656");
  EXPECT_EQ(full.ReleaseString, "11.1.9");
  EXPECT_EQ(full.Arch, "aarch64");
  EXPECT_EQ(full.EmbSDKVersion, "3.4");
  EXPECT_EQ(full.HardwareID, "9A1");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"root.Brand.ProdNbr=Q\n", "unexpected number of lines in response"},
      {"", "unexpected number of lines in response"},
      {"root.Brand.ProdNbr=a=b\n", "Unexpected line received: 'root.Brand.ProdNbr=a=b'"},
      {"  root.Brand.ProdNbr  \n", "Unexpected line received: 'root.Brand.ProdNbr'"},
      {"root.Image.Resolution=4K\n", "unexpected data received: 'root.Image.Resolution=4K'"},
      // A parameter twice counts twice: six lines with one missing.
      {std::string(kSixLines).substr(43) + "root.Brand.ProdNbr=Q2\n", ""},
      // A line past 64 KiB ends the reading there.
      {"root.Brand.ProdNbr=" + std::string(70000, 'x') + "\n" + kSixLines, "unexpected number of lines in response"},
  };
  for (const auto& c : cases) {
    PropertyList l;
    auto r = readerToPropertyList(c.text, l);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text;
      EXPECT_EQ(l.Product, "Q2");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(DeviceProperties, FeatureDiffAndVersions) {
  struct Case {
    std::string json;
    Result<std::string> want;
  } cases[] = {
      {R"({"apiVersion":"1.0","data":{"flags":[{"name":"a","value":true,"defaultValue":false},)"
       R"({"name":"b","value":true,"defaultValue":true},{"name":"c","value":false,"defaultValue":true}]}})",
       std::string("a c")},
      {R"({"data":{"Flags":[{"name":"a","value":true,"defaultValue":true}]}})", std::string("")},
      {R"({"apiVersion":"1.0","error":{"code":2104,"message":"bad method"}})",
       Err("Device Error: bad method with code: 2104")},
      {R"({"data":{"Flags":[{"name":"a","value":"yes"}]}})",
       Err("Could not decode the featureflags content: cannot unmarshal string into the field value of type bool")},
      {"not json", Err("Could not decode the featureflags content: invalid JSON")},
      {"[]", Err("Could not decode the featureflags content: cannot unmarshal array into an object")},
  };
  for (const auto& c : cases) {
    auto got = getFeatureDiff(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.error().Message(), c.want.error().Message());
  }
  for (auto [v, flags, coreID] : {std::tuple{"10.10", true, false}, std::tuple{"10.10.0", true, false},
                                  std::tuple{"10.9.99", false, false}, std::tuple{"10.10-beta", false, false},
                                  std::tuple{"11.1.8", true, false}, std::tuple{"11.1.9", true, true},
                                  std::tuple{"v12.0", true, true}}) {
    EXPECT_EQ(*CheckFirmwareHasFeatureFlag(v), flags) << v;
    EXPECT_EQ(*FirmwareHasCorefileID(v), coreID) << v;
  }
  EXPECT_EQ(CheckFirmwareHasFeatureFlag("").error().Message(), "Could not convert the firmwareVersion: empty version");
  EXPECT_FALSE(FirmwareHasCorefileID("x.y"));
  for (auto [header, want] : {std::pair{"attachment; filename=core.1234.tgz", "core.1234.tgz"},
                              std::pair{"attachment; filename=\"core.1234.tgz\"; size=9", "core.1234.tgz"},
                              std::pair{"attachment;filename=a b", "a"}}) {
    EXPECT_EQ(*ParseOutCorefileID(header), want);
  }
  for (auto header : {"attachment", "attachment; filename=\"\"", ""})
    EXPECT_EQ(ParseOutCorefileID(header).error().Message(),
              std::string("no filename found in content-disposition: ") + header);
}

WorkUnit Unit(std::string serial, std::string firmware = "11.1.9", bool https = false) {
  WorkUnit::Fields f;
  f.address = "http://192.0.2.7";
  f.serialNumber = std::move(serial);
  f.siteID = "site1";
  f.firmwareVersion = std::move(firmware);
  f.isHTTPS = https;
  f.endpoint = "acme";
  f.platform = kPlatformDovrane;
  return WorkUnit(f);
}

// Answers each device path from a table; records the paths asked.
struct ScriptedDevice : RequestPerformer {
  struct Answer {
    int status;
    std::string body;
  };
  std::map<std::string, Answer> byPath;  // by the path's beginning
  std::vector<std::string> asked;
  std::mutex mu;
  Result<httpclient::Response> Perform(const Context&, const std::string& method, const WorkUnit& unit,
                                       const std::string& contentType, const std::string& url,
                                       std::string body) override {
    std::string path = url.substr(unit.GetAddress().size() + 1);
    std::lock_guard l(mu);
    asked.push_back(method + " " + path.substr(0, path.find('?')));
    if (method == "POST") {
      EXPECT_EQ(contentType, "application/json");
      EXPECT_TRUE(body.starts_with(R"({"apiVersion":"1.0","method":")")) << body;
    }
    for (const auto& [prefix, a] : byPath)
      if (path.starts_with(prefix)) return httpclient::MakeResponse(a.status, a.body);
    return Err("dial tcp 192.0.2.7:80: connect: connection refused");
  }
};

TEST(DeviceProperties, SourcesAndTargetMetadata) {
  const std::string param = "vexo-cgi/param.cgi", basic = "vexo-cgi/basicdeviceinfo.cgi",
                    apps = "vexo-cgi/applications/list.cgi";
  const std::string bdi =
      R"({"apiVersion":"1.0","data":{"propertyList":{"Architecture":"armv7hf","ProdNbr":"M30","Version":"10.12.1",)"
      R"("SerialNumber":"ACCC02","HardwareID":"7B2"}}})";
  struct Case {
    std::string name;
    std::map<std::string, ScriptedDevice::Answer> answers;
    std::vector<std::string> asked;
    std::string error;    // of GetTargetMetaData; "" for a map
    std::string product;  // in the map
    bool internal = false;
  } cases[] = {
      {"complete parameters: asked once", {{param, {200, kSixLines}}}, {"GET " + param}, "", "Q1656", false},
      {"five lines: the second source decides",
       {{param, {200, "root.Brand.ProdNbr=Q\n"}}, {basic, {200, bdi}}, {apps, {200, ""}}},
       {"GET " + param, "POST " + basic, "GET " + apps},
       "",
       "M30",
       false},
      {"missing agent: not found at once",
       {{param, {404, "While doing QUIRA - Could not locate agent for device in DB"}}},
       {"GET " + param},
       "target not found",
       "",
       false},
      {"plain 404 from both",
       {{param, {404, "no"}}, {basic, {404, "no"}}},
       {"GET " + param, "POST " + basic},
       "Failed to extract device properties",
       "",
       false},
      {"device error in the second source",
       {{param, {500, ""}}, {basic, {200, R"({"apiVersion":"1.0","error":{"code":3,"message":"busy"}})"}}},
       {"GET " + param, "POST " + basic},
       "Device Error: busy with code: 3",
       "",
       true},
      {"unreachable second source", {{param, {500, ""}}}, {"GET " + param, "POST " + basic},
       "dial tcp 192.0.2.7:80: connect: connection refused", "", true},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<ScriptedDevice>();
    device->byPath = c.answers;
    TargetAdapter target(device);
    auto md = target.GetTargetMetaData(Unit("ACCC01"));
    EXPECT_EQ(device->asked, c.asked) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(md) << c.name << ": " << md.error().Message();
      EXPECT_EQ((*md)["root.Brand.ProdNbr"], c.product) << c.name;
      EXPECT_EQ((*md)["SiteID"], "site1");
      EXPECT_EQ(md->size(), 6u);
    } else {
      ASSERT_FALSE(md) << c.name;
      EXPECT_EQ(md.error().Message(), c.error) << c.name;
      EXPECT_EQ(md.error().Is(ErrServiceInternal), c.internal) << c.name;
    }
  }
  // The device lists its apps: the app platform counts as 2.0.
  auto device = std::make_shared<ScriptedDevice>();
  device->byPath = {{basic, {200, bdi}}, {apps, {200, ""}}};
  auto list = BasicDeviceInfoItems(Context::Background(), *device, Unit("ACCC02"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->EmbSDKVersion, "2.0");
  EXPECT_EQ(list->Arch, "armv7hf");

  for (auto [status, body, want] :
       {std::tuple{404, "", "Something went wrong with featureflag.cgi: Featureflag.cgi was not found on device"},
        std::tuple{500, "", ""},
        std::tuple{200, "{", "Something went wrong with featureflag.cgi: Failed to extract feature diffs: Could not "
                             "decode the featureflags content: invalid JSON"}}) {
    auto d = std::make_shared<ScriptedDevice>();
    d->byPath = {{"vexo-cgi/featureflag.cgi", {status, body}}};
    auto diff = TargetAdapter(d).GetTargetFeatureDiff(Unit("ACCC01"));
    if (std::string(want).empty()) EXPECT_EQ(*diff, "");
    else EXPECT_EQ(diff.error().Message(), want);
  }
}

// Records what the listen function was started with and which contexts ended.
struct Spawned {
  std::mutex mu;
  std::map<std::string, std::pair<WorkUnit, Context>> running;
  int starts = 0;
  coredumpListenFunc Func() {
    return [this](const Context& c, const WorkUnit& u, std::shared_ptr<Logger>) {
      std::lock_guard l(mu);
      ++starts;
      running.insert_or_assign(u.GetSerialNumber(), std::pair{u, c});
    };
  }
  std::vector<std::string> Live() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [s, p] : running)
      if (!p.second.Done()) out.push_back(s);
    return out;
  }
};

struct FakeOptIn : OptInSource {
  std::atomic<bool> in{true};
  Result<bool> GetValue(const Context&) override { return in.load(); }
};

struct FakeFilterCall : firmwareGetter {
  std::mutex mu;
  std::vector<std::string> answer;  // serials, in the gateway's order
  std::vector<FwVersionDevice> asked;
  bool fail = false;
  Result<std::vector<FwVersionDevice>> GetDevicesToListenCoredumpsOn(const Context&,
                                                                     const std::vector<FwVersionDevice>& d) override {
    std::lock_guard l(mu);
    asked = d;
    if (fail) return Err("503 Service Unavailable");
    std::vector<FwVersionDevice> out;
    for (const auto& s : answer) out.push_back({s, "ignored"});
    return out;
  }
};

struct Emitted : Emitter {
  std::mutex mu;
  std::vector<Metric> all;
  void Emit(Metric m) override {
    std::lock_guard l(mu);
    all.push_back(std::move(m));
  }
  std::vector<double> Values(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<double> out;
    for (const auto& m : all)
      if (m.GetName() == name) out.push_back(m.GetValue());
    return out;
  }
};

TEST(CoreCoordinator, ChoosesAndStopsListeners) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto lines = std::make_shared<LogLines>();
  auto log = std::make_shared<Logger>(clock, lines);
  auto spawned = std::make_shared<Spawned>();
  auto optin = std::make_shared<FakeOptIn>();
  auto gateway = std::make_shared<FakeFilterCall>();
  gateway->answer = {"C", "X", "A", "C"};  // another order, a serial the site lacks, one twice
  auto limit = std::make_shared<siteUploadRateLimitFilterer>(clock, log, 25, 3000s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  limit->uploadedCorefilesUpdater(ctx);
  auto [root, stopRoot] = WithCancel(Context::Background());
  auto manager = std::make_shared<listenManager>(root, spawned->Func(), log);
  std::vector<WorkUnit> site = {Unit("A"), Unit("B"), Unit("C")};
  std::mutex siteMu;
  auto emitted = std::make_shared<Emitted>();
  coreCoordinator coordinator(
      [&] {
        std::lock_guard l(siteMu);
        return site;
      },
      optin, manager,
      std::make_shared<DeviceFilters>(
          std::vector<std::shared_ptr<Filterer>>{limit, std::make_shared<QyxConfigDeviceFilterer>(gateway)}),
      emitted, clock, log);

  auto chosen = coordinator.devicesToListenTo(ctx);
  ASSERT_TRUE(chosen);
  std::vector<std::string> serials;
  for (const auto& u : *chosen) serials.push_back(u.GetSerialNumber());
  EXPECT_EQ(serials, (std::vector<std::string>{"C", "A", "C"}));
  EXPECT_EQ(gateway->asked, (std::vector<FwVersionDevice>{{"A", "11.1.9"}, {"B", "11.1.9"}, {"C", "11.1.9"}}));
  EXPECT_EQ(lines->Count("number of devices after filtering: 3/3"), 1u);

  std::thread loop([&, c = ctx] { coordinator.Start(c); });
  // A listener is counted once its start has returned.
  ASSERT_TRUE(WaitUntilTrue([&] { return spawned->Live().size() == 2 && manager->ActiveListeners() == 2; }));
  EXPECT_EQ(spawned->starts, 2);  // one listener for C, listed twice
  ASSERT_TRUE(WaitUntilTrue([&] { return emitted->Values("CoreDumpActiveListeners").size() == 1; }));
  EXPECT_EQ(emitted->Values("CoreDumpActiveListeners")[0], 2);

  // A changed firmware keeps the listener started with the old unit.
  {
    std::lock_guard l(siteMu);
    site[0] = Unit("A", "12.0.0");
  }
  ASSERT_TRUE(clock->AdvanceWhenWaiting(1200s, 3));
  ASSERT_TRUE(WaitUntilTrue([&] {
    std::lock_guard l(gateway->mu);
    return gateway->asked.size() == 3 && gateway->asked[0].FirmwareVersion == "12.0.0";
  }));
  EXPECT_EQ(spawned->starts, 2);
  EXPECT_EQ(spawned->running.at("A").first.GetFirmwareVersion(), "11.1.9");

  // 25 uploads: the next round stops every listener, until the reset.
  for (int i = 0; i < 25; ++i) limit->SuccessfulCoreUploadMessage();
  ASSERT_TRUE(clock->AdvanceWhenWaiting(1200s, 3));
  ASSERT_TRUE(WaitUntilTrue([&] { return spawned->Live().empty(); }));
  EXPECT_EQ(manager->ActiveListeners(), 0);
  clock->Advance(600s);  // the reset, its period counted from the start
  EXPECT_EQ(limit->Uploaded(), 0);
  EXPECT_EQ(lines->Count("Reset number of uploaded corefiles: 25"), 1u);
  EXPECT_TRUE(spawned->Live().empty());
  ASSERT_TRUE(clock->AdvanceWhenWaiting(600s, 3));
  ASSERT_TRUE(WaitUntilTrue([&] { return spawned->Live().size() == 2; }));
  EXPECT_EQ(spawned->starts, 4);

  // A failing gateway filter and opt-in false both empty the list; only the
  // first logs.
  {
    std::lock_guard l(gateway->mu);
    gateway->fail = true;
  }
  ASSERT_TRUE(clock->AdvanceWhenWaiting(1200s, 3));
  ASSERT_TRUE(WaitUntilTrue([&] { return spawned->Live().empty(); }));
  EXPECT_EQ(lines->Count("Fetching which devices to listen to failed: could not filter device list: failed to filter "
                         "devices: failed to call qyx config: 503 Service Unavailable"),
            1u);
  {
    std::lock_guard l(gateway->mu);
    gateway->fail = false;
  }
  optin->in = false;
  size_t filtering = lines->Count("number of devices after filtering");
  ASSERT_TRUE(clock->AdvanceWhenWaiting(1200s, 3));
  ASSERT_TRUE(WaitUntilTrue([&] { return lines->Count("Despawning") >= 4; }));
  EXPECT_TRUE(spawned->Live().empty());
  EXPECT_EQ(lines->Count("number of devices after filtering"), filtering);
  cancel();
  loop.join();
}

TEST(CoreCoordinator, ThreeNewDevicesGiveThreeListeners) {
  auto spawned = std::make_shared<Spawned>();
  listenManager m(Context::Background(), spawned->Func(), nullptr);
  m.ListenOnDevices({Unit("A"), Unit("B"), Unit("C")});
  EXPECT_EQ(m.ActiveListeners(), 3);
  m.ListenOnDevices({Unit("B")});
  EXPECT_EQ(spawned->Live(), std::vector<std::string>{"B"});
  m.StopAll();
  EXPECT_TRUE(spawned->Live().empty());
}

// The device side of a listener: each poll takes the next scripted answer;
// without one the device holds its answer until the poll's context ends,
// and no thread waits for it meanwhile (as on the transport).
struct FakeTarget : TargetListener {
  std::mutex mu;
  std::deque<httpclient::Response> answers;
  int polls = 0;
  int held = 0;  // polls open now
  std::vector<DoneRegistration> watches;
  Metadata props{{"root.Properties.Firmware.Version", "11.1.9"}, {"SiteID", "site1"}};
  int metadataFailures = 0;  // the next ones fail
  int metadataCalls = 0;
  void Listen(const Context& ctx, const WorkUnit&, httpclient::ResponseFunc done) override {
    std::unique_lock l(mu);
    ++polls;
    if (!answers.empty()) {
      auto r = std::move(answers.front());
      answers.pop_front();
      l.unlock();
      return done(std::move(r));
    }
    ++held;
    l.unlock();
    auto reg = ctx.OnDone([this, ctx, done] {
      {
        std::lock_guard g(mu);
        --held;
      }
      done(Unexpected(ctx.Err().value_or(ErrCanceled)));
    });
    std::lock_guard g(mu);
    watches.push_back(std::move(reg));
  }
  int Held() {
    std::lock_guard l(mu);
    return held;
  }
  Result<Metadata> GetTargetMetaData(const WorkUnit&) override {
    std::lock_guard l(mu);
    ++metadataCalls;
    if (metadataFailures > 0) {
      --metadataFailures;
      return Err("Failed to extract device properties");
    }
    return props;
  }
  Result<std::string> GetTargetFeatureDiff(const WorkUnit&) override { return std::string("a c"); }
  int Polls() {
    std::lock_guard l(mu);
    return polls;
  }
};

struct ListenerFixture {
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<LogLines> lines = std::make_shared<LogLines>();
  std::shared_ptr<FakeTarget> device = std::make_shared<FakeTarget>();
  std::shared_ptr<Emitted> emitted = std::make_shared<Emitted>();
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(WorkerPoolOptions{.Name = "t", .Workers = 2});
  std::mutex mu;
  std::vector<std::pair<Metadata, std::string>> uploads;
  Result<bool> uploadResult = true;
  std::atomic<int> started{0}, ended{0};
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());

  ListenerFixture() { (void)pool->Start(Context::Background()); }
  ~ListenerFixture() {
    ctx.second();
    EXPECT_TRUE(WaitUntilTrue([&] { return AllEnded(); }));
    (void)pool->Stop();
  }
  void Start(WorkUnit unit) {
    auto upload = [this](const Context&, std::shared_ptr<httpclient::ResponseBody> body,
                         const Metadata& md) -> Result<bool> {
      auto bytes = body->ReadAll();
      std::lock_guard l(mu);
      uploads.emplace_back(md, bytes ? *bytes : "");
      return uploadResult;
    };
    auto l = std::make_shared<CoredumpListener>(device, std::move(unit), "dovrane-beta", upload,
                                                ListenerEnv{.Pool = pool, .Time = clock, .Metrics = emitted},
                                                std::make_shared<Logger>(clock, lines));
    ++started;
    l->CollectCoredumps(ctx.first, [this] { ++ended; });
  }
  bool AllEnded() { return ended.load() == started.load(); }
  void Answer(int status, std::string body = "", httpclient::Header h = {}) {
    std::lock_guard l(device->mu);
    device->answers.push_back(httpclient::MakeResponse(status, std::move(body), std::move(h)));
  }
  size_t Uploads() {
    std::lock_guard l(mu);
    return uploads.size();
  }
};

TEST(CoreListener, PollsPausesAndPacing) {
  ListenerFixture f;
  f.Answer(504);
  f.Start(Unit("ACCC01", "11.1.9", true));
  // 504: polled again after 120 s, not before.
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(120s));
  EXPECT_EQ(f.device->Polls(), 1);
  f.clock->Advance(119s);
  EXPECT_EQ(f.device->Polls(), 1);
  f.clock->Advance(1s);
  ASSERT_TRUE(WaitUntilTrue([&] { return f.device->Polls() == 2; }));
  // The HTTPS limit of 172 s renews the poll at once and silently.
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(172s));
  f.Answer(200, "dump-bytes", {{"Content-Disposition", "attachment; filename=\"core.42.tgz\""}});
  f.clock->Advance(172s);
  ASSERT_TRUE(WaitUntilTrue([&] { return f.Uploads() == 1; }));
  EXPECT_EQ(f.device->Polls(), 3);
  EXPECT_EQ(f.lines->Count("Got error"), 0u);
  {
    std::lock_guard l(f.mu);
    auto& [md, bytes] = f.uploads[0];
    EXPECT_EQ(bytes, "dump-bytes");
    EXPECT_EQ(md.at("core_file_id"), "core.42.tgz");
    EXPECT_EQ(md.at("feature_diff"), "a c");
    EXPECT_EQ(md.at("Env"), "dovrane-beta");
    EXPECT_EQ(md.at("endpoint"), "acme");
    EXPECT_FALSE(md.contains("device_profile_id"));
    EXPECT_EQ(md.at("timestamp"), FormatRFC3339(std::chrono::floor<std::chrono::seconds>(f.clock->Now())));
  }
  EXPECT_EQ(f.emitted->Values("CoreDumpRegistered").size(), 1u);
  EXPECT_EQ(f.emitted->Values("CoreLoadDuration").size(), 1u);
  // The dump came 292 s after the start: the next poll at the 4 h tick.
  ASSERT_TRUE(f.clock->WaitForTimerDueIn(4h - 292s));
  f.clock->Advance(4h - 292s - 1s);
  EXPECT_EQ(f.device->Polls(), 3);
  f.clock->Advance(1s);
  ASSERT_TRUE(WaitUntilTrue([&] { return f.device->Polls() == 4; }));
}

TEST(CoreListener, MetadataAndFailures) {
  {  // Older firmware, a profile: no file ID; refused to presign: counted.
    ListenerFixture f;
    f.device->props["root.Properties.Firmware.Version"] = "11.1.8";
    f.device->metadataFailures = 2;
    f.uploadResult = false;
    f.Answer(200, "d", {{"Content-Disposition", "attachment; filename=core.1.tgz"}});
    WorkUnit::Fields u;
    u.address = "http://192.0.2.7";
    u.serialNumber = "ACCC01";
    u.deviceProfileID = "p-7";
    f.Start(WorkUnit(u));
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(5s));
    f.clock->Advance(5s);
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(10s));
    f.clock->Advance(10s);
    ASSERT_TRUE(WaitUntilTrue([&] { return f.Uploads() == 1; }));
    std::lock_guard l(f.mu);
    EXPECT_FALSE(f.uploads[0].first.contains("core_file_id"));
    EXPECT_EQ(f.uploads[0].first.at("feature_diff"), "a c");
    EXPECT_EQ(f.uploads[0].first.at("device_profile_id"), "p-7");
    EXPECT_EQ(f.emitted->Values("CoreDumpRateLimited").size(), 1u);
  }
  {  // An empty firmware version: neither extra, two warnings.
    ListenerFixture f;
    f.device->props.erase("root.Properties.Firmware.Version");
    f.Answer(200, "d");
    f.Start(Unit("ACCC01"));
    ASSERT_TRUE(WaitUntilTrue([&] { return f.Uploads() == 1; }));
    std::lock_guard l(f.mu);
    EXPECT_FALSE(f.uploads[0].first.contains("core_file_id"));
    EXPECT_FALSE(f.uploads[0].first.contains("feature_diff"));
    EXPECT_EQ(f.lines->Count("An error occurred trying to check if fw has featureflag"), 1u);
    EXPECT_EQ(f.lines->Count("Failed to check if firmware has corefile ID"), 1u);
  }
  {  // Five failed property reads: no upload; an unexpected status ends the collection.
    ListenerFixture f;
    f.device->metadataFailures = 5;
    f.Answer(200, "d");
    f.Answer(500);
    f.Start(Unit("ACCC01"));
    for (auto pause : {5s, 10s, 20s, 40s}) {
      ASSERT_TRUE(f.clock->WaitForTimerDueIn(pause));
      f.clock->Advance(pause);
    }
    ASSERT_TRUE(WaitUntilTrue([&] {
      return f.lines->Count("Got error while listening: metadata get failed: failed to get device metadata: Failed "
                            "to extract device properties") == 1;
    }));
    EXPECT_EQ(f.Uploads(), 0u);
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(4h - 75s));
    f.clock->Advance(4h - 75s);
    ASSERT_TRUE(WaitUntilTrue([&] {
      return f.lines->Count("Got error while listening: listening failed: unknown response code: 500") == 1;
    }));
  }
}

TEST(CoreListener, StopsWhenCancelled) {
  ListenerFixture f;
  f.Start(Unit("ACCC01"));
  ASSERT_TRUE(WaitUntilTrue([&] { return f.device->Polls() == 1; }));
  f.ctx.second();  // the open poll ends at once
  ASSERT_TRUE(WaitUntilTrue([&] { return f.AllEnded(); }));
  EXPECT_EQ(f.lines->Count("Context done, stopping listening"), 1u);
  EXPECT_EQ(f.lines->Count("Got error"), 0u);
}

// Polls that the device holds open wait on the transport, not on the pool:
// twenty of them on a pool of two workers leave the workers free for other
// work, and each still ends by its limit (renewed) and by the stop.
TEST(CoreListener, HeldPollsOccupyNoWorker) {
  constexpr int kListeners = 20;
  ListenerFixture f;
  for (int i = 0; i < kListeners; ++i) f.Start(Unit(Sprintf("ACCC%02d", i), "11.1.9", true));
  ASSERT_TRUE(WaitUntilTrue([&] { return f.device->Held() == kListeners; }));
  auto others = [&] {
    auto ran = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.pool->TrySubmit([ran](const Context&) { ++*ran; }));
    return WaitUntilTrue([&] { return ran->load() == 4; });
  };
  EXPECT_TRUE(others()) << "the pool's workers wait for the device";
  ASSERT_TRUE(f.clock->WaitForTimers(kListeners));
  f.clock->Advance(172s);
  ASSERT_TRUE(WaitUntilTrue([&] { return f.device->Polls() == 2 * kListeners && f.device->Held() == kListeners; }));
  EXPECT_TRUE(others());
  EXPECT_EQ(f.lines->Count("Got error"), 0u);
  f.ctx.second();
  ASSERT_TRUE(WaitUntilTrue([&] { return f.AllEnded(); }));
  EXPECT_EQ(f.device->Held(), 0);
  EXPECT_EQ(f.lines->Count("Context done, stopping listening"), static_cast<size_t>(kListeners));
  EXPECT_EQ(f.lines->Count("Got error"), 0u);
}

// A dump stream of set bytes; counts its reads.
struct DumpBody : httpclient::ResponseBody {
  std::string data;
  size_t pos = 0;
  bool closed = false;
  explicit DumpBody(std::string d) : data(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  }
  void Close() override { closed = true; }
};

struct FakePresign : UploadUrlGetter {
  Result<Presigner> answer;
  Metadata seen;
  Result<Presigner> CoredumpUploadUrl(const Context&, const Metadata& m) override {
    seen = m;
    return answer;
  }
};

TEST(CoreUpload, AttemptsAndAnswers) {
  Presigner ok;
  ok.cepUrl = "https://sink.example/put/1";
  ok.SignedHeaders = {{"x-amz-meta-site", "site1"}};
  Presigner plain = ok;
  plain.cepUrl = "http://sink.example/put/1";
  Presigner limited;
  limited.rateLimited = true;
  struct Case {
    std::string name;
    Result<Presigner> presign;
    // Each attempt: read this many bytes of the body, then answer.
    std::vector<std::pair<size_t, Result<int>>> attempts;
    Result<bool> want;
    int tries;
  } cases[] = {
      {"uploaded", ok, {{SIZE_MAX, 200}}, true, 1},
      {"refused to presign", limited, {}, false, 0},
      {"plain http", plain, {}, Err("failed to create presigined request: presigned upload URL must use https"), 0},
      {"no address", Err("CoredumpUploadUrl: got '500' response code from apigw"), {},
       Err("failed to get CoredumpUploadUrl: CoredumpUploadUrl: got '500' response code from apigw"), 0},
      {"refused before a byte, then sent",
       ok,
       {{0, Err("connect: connection refused")}, {SIZE_MAX, 201}},
       true,
       2},
      {"reset after bytes",
       ok,
       {{0, Err("connect: connection refused")}, {5, Err("connection reset by peer")}},
       Err("failed uploading core to presigned URL: All attempts fail:\n#1: connect: connection refused\n#2: body has "
           "already been read: connection reset by peer"),
       2},
      {"three refusals",
       ok,
       {{0, Err("refused")}, {0, Err("refused")}, {0, Err("refused")}},
       Err("failed uploading core to presigned URL: All attempts fail:\n#1: refused\n#2: refused\n#3: refused"),
       3},
      {"403 with an empty body",
       ok,
       {{SIZE_MAX, 403}},
       Err("Unexpected HTTP status code, 403, received when uploading core. Body: (empty)"),
       1},
  };
  for (auto& c : cases) {
    auto clock = std::make_shared<nwtest::FakeTime>();
    auto presign = std::make_shared<FakePresign>();
    presign->answer = c.presign;
    int tries = 0;
    std::string sent;
    httpclient::Header headers;
    auto doer = std::make_shared<nw::testing::FakeDoer>([](const nw::testing::SeenRequest&) {
      return Result<httpclient::Response>(httpclient::MakeResponse(200));
    });
    struct Sink : Doer {
      std::function<Result<httpclient::Response>(httpclient::Request)> f;
      Result<httpclient::Response> Do(httpclient::Request r) override { return f(std::move(r)); }
    };
    auto sink = std::make_shared<Sink>();
    sink->f = [&](httpclient::Request r) -> Result<httpclient::Response> {
      EXPECT_EQ(r.Method, "PUT");
      EXPECT_EQ(r.ContentLength, -1);
      headers = r.Header;
      auto [want, status] = c.attempts.at(tries++);
      char buf[3];
      for (size_t got = 0; got < want;) {
        auto n = r.Body->Read(buf, std::min(sizeof buf, want - got));
        if (!n || *n == 0) break;
        sent.append(buf, *n);
        got += *n;
      }
      if (!status) return Unexpected(status.error());
      return httpclient::MakeResponse(*status);
    };
    std::thread advance([&] {
      for (int i = 0; i < static_cast<int>(c.attempts.size()) - 1; ++i)
        if (clock->WaitForTimers(1, 5s)) clock->Advance(400ms);
    });
    coreUploader up(presign, sink, clock, nullptr);
    auto body = std::make_shared<DumpBody>("core-dump-bytes");
    auto got = up.UploadCore(Context::Background(), body, {{"SiteID", "site1"}});
    advance.join();
    EXPECT_EQ(tries, c.tries) << c.name;
    EXPECT_TRUE(body->closed) << c.name;
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name << ": " << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
      if (*got) {
        EXPECT_EQ(sent, "core-dump-bytes") << c.name;
        EXPECT_EQ(headers.Get("X-Amz-Meta-Site"), "site1");
      }
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message()) << c.name;
    }
    EXPECT_EQ(presign->seen.at("SiteID"), c.presign ? "site1" : "site1");
  }
}

}  // namespace
}  // namespace nw::metrics
