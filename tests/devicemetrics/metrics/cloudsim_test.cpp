// The metrics service against the simulated cloud's gateway over real
// HTTPS: the start through the wiring (onboarding, key file, gzip bodies
// with the gateway headers, the cloud log, the device report), checked with
// real peers (openssl, gzip, python3, npm jose), and the scripted 401 and
// onboarding faults on the gateway client; one diagnostics round and one
// core-dump collection (a 200 MB dump streamed from the simulated device to
// the simulated cloud's upload sink) end to end.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/sanitizers.hpp"
#include "cloudlink/digitalsignature/signature.hpp"
#include "crypto/key.hpp"
#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/cores.hpp"
#include "devicemetrics/metrics/helpers.hpp"
#include "devicemetrics/metrics/rounds.hpp"
#include "devicemetrics/metrics/service.hpp"
#include "devicemetrics/vexometricservice/service.hpp"
#include "httpclient/curl_transport.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::metrics {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

const crypto::PrivateKey& SiteKey() {
  static const crypto::PrivateKey k = *crypto::GenerateRSA(2048);
  return k;
}

struct GatewayFixture : ::testing::Test {
  nw::testing::CloudSim cloud;
  nwtest::TempDir dir;
  std::shared_ptr<httpclient::Client> http;
  std::shared_ptr<digitalsignature::Handler> signature;
  std::string gateway;

  void SetUp() override {
    cloud.Control("POST", "/control/sites",
                  {{"organization", "org1"}, {"site", "site1"}, {"mqttPublicKeyPem", SiteKey().Public().PEM()}});
    auto t = httpclient::NewCurlTransport({.TLS = {.ExtraRootCAsPEM = cloud.CAPEM()}});
    ASSERT_TRUE(t);
    http = std::make_shared<httpclient::Client>(*t, 230s);
    signature = digitalsignature::Handler::New(digitalsignature::KeyID("org1", "site1"), SiteKey());
    gateway = cloud.Settings()["cloud"]["services"]["metricsGateway"].get<std::string>();
    gateway.replace(gateway.find("{env}"), 5, "prod");
  }

  json Gateway() const { return cloud.State("metricsgw"); }
  void Script(const json& faults) const { cloud.Control("POST", "/control/metricsgw", {{"faults", faults}}); }
};

// The peers a test needs, or the reason it cannot run.
bool Peers(std::string& why) {
  for (const char* tool : {"openssl", "gzip", "base64", "node"})
    if (!nwtest::HaveTool(tool)) {
      why = std::string(tool) + " is not installed";
      return false;
    }
  if (!std::ifstream(Source("tests/node_modules/jose/package.json")).good()) {
    why = "npm jose (tests/node_modules) is not installed";
    return false;
  }
  return true;
}

std::string Header(const json& rec, const std::string& name) {
  for (const auto& h : rec["headers"])
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return "";
}

TEST_F(GatewayFixture, StartOnboardsOnceAndReportsTheSite) {
  std::string why;
  if (!Peers(why)) NW_PEER_MISSING(why);
  nwtest::LogCapture logs;
  std::vector<types::DeviceWithModel> devices;
  for (const char* serial : {"A00000000001", "B00000000002"}) {
    types::DeviceWithModel d;
    d.Device.DeviceID = serial;
    d.Device.IsPartOfSite = true;
    d.Device.NetworkStatus = types::NetworkStatus::Reachable;
    d.Device.CredentialsStatus = true;
    d.Device.PresentationURL = "http://127.0.0.9/";
    d.Device.FirmwareVersion = "11.9.2";
    d.Device.Username = "root";
    d.Device.Password = "pass";
    d.Device.DeviceType = "VEXO";
    devices.push_back(d);
  }
  vexometricservice::StartConfig cfg{.SiteID = "site1", .Track = track::Track("stable"), .Version = "3.272.0",
                                     .HTTPClient = http, .AppName = "", .SiteHandler = [] { return types::Site{}; }};
  vexometricservice::Options opts;
  opts.StartWait = 0s;
  opts.Cloud = {gateway, ""};
  opts.Run.Dir = dir.path;
  opts.Run.Getenv = [](const char*) { return std::optional<std::string>(); };
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<void>> ended;
  std::thread run([&, c = ctx] {
    ended = vexometricservice::New(c, "prod", [&] { return devices; }, false, "org1", signature, cfg, opts);
  });
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return !Gateway()["deviceReports"].empty(); }, 20s));
  cancel();
  run.join();
  ASSERT_TRUE(ended && *ended);

  auto gw = Gateway();
  ASSERT_EQ(gw["onboardings"].size(), 1u) << gw.dump();
  EXPECT_TRUE(gw["onboardings"][0]["failures"].empty()) << gw["onboardings"][0].dump();
  EXPECT_EQ(gw["deviceReports"], json::parse(R"([["A00000000001","B00000000002"]])"));
  // Flushed at the end: the service's own log in the cloud, addresses masked.
  bool running = false;
  for (const auto& l : gw["logLines"]) {
    auto rec = json::parse(l.get<std::string>());
    EXPECT_EQ(rec["version"], "3.272.0");
    running |= rec["message"] == "Running VexoMetricsService, NW version: 3.272.0 (prod/stable)";
  }
  EXPECT_TRUE(running) << gw["logLines"].dump();
  EXPECT_TRUE(logs.Has("{\"level\":\"info\",\"time\":"));

  // The key file: 0600, a valid RSA key, the key the gateway holds.
  std::string keyFile = dir.File(kKeyFileName);
  EXPECT_EQ(nwtest::Run("stat -c %a " + nwtest::ShellQuote(keyFile)), "600\n");
  int status = 0;
  auto check = nwtest::Run("openssl rsa -check -noout -in " + nwtest::ShellQuote(keyFile) + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(check.find("RSA key ok"), std::string::npos) << check;
  std::string pem = gw["pluginKeys"]["site1"].get<std::string>();
  auto pub = nwtest::Run("openssl rsa -in " + nwtest::ShellQuote(keyFile) + " -RSAPublicKey_out 2>/dev/null");
  EXPECT_EQ(pub, pem);

  // The body digest of the onboarding, by openssl.
  std::ofstream(dir.File("onboard.pem"), std::ios::binary) << pem;
  auto digest = nwtest::Run("openssl dgst -sha256 -binary " + nwtest::ShellQuote(dir.File("onboard.pem")) + " | base64");
  EXPECT_EQ(digest, Header(gw["onboardings"][0], "X-Vexo-Qyx-Body-Digest") + "\n");

  // Every other request: the five headers, a token npm jose accepts with
  // exactly {"siteId"}, and a gzip body that gzip and python3 read.
  auto requests = cloud.Requests("metricsgw");
  size_t checked = 0;
  for (const auto& r : requests) {
    if (r["path"] == "/onboard") continue;
    ++checked;
    for (const char* h : {"X-Vexo-Pal-Site-Id", "X-Vexo-Pal-Org-Id", "X-Vexo-Pal-Track", "User-Agent", "X-Vexo-Qyx-Jwt"})
      EXPECT_FALSE(Header(r, h).empty()) << h << " " << r["path"];
    EXPECT_EQ(Header(r, "X-Vexo-Pal-Track"), "stable");
    EXPECT_EQ(Header(r, "User-Agent"), "VexoMetricsService(NW)/3.272.0 (prod/stable)");
    EXPECT_EQ(Header(r, "Content-Encoding"), "");
    EXPECT_EQ(Header(r, "Content-Type"), "");
    EXPECT_EQ(Header(r, "Content-Length"), "");
    ASSERT_TRUE(r["body"].is_object() && r["body"].contains("base64")) << r["path"] << r["body"].dump();
    auto raw = Base64Decode(r["body"]["base64"].get<std::string>());
    ASSERT_TRUE(raw);
    std::string file = dir.File("body.gz");
    std::ofstream(file, std::ios::binary) << *raw;
    EXPECT_EQ(std::system(("gzip -t " + nwtest::ShellQuote(file)).c_str()), 0) << r["path"];
    auto py = nwtest::Run("/usr/bin/python3 -c 'import gzip,sys; sys.stdout.write(str(len(gzip.decompress(open(sys.argv[1],\"rb\").read()))))' " +
                          nwtest::ShellQuote(file));
    EXPECT_FALSE(py.empty()) << r["path"];
    if (r["path"] == "/optin") {
      EXPECT_EQ(py, "0");
    }
    std::ofstream(dir.File("jwt.json")) << json{{"token", Header(r, "X-Vexo-Qyx-Jwt")}, {"pem", pem}}.dump();
    auto out = nwtest::Run("node " + nwtest::ShellQuote(Source("tests/devicemetrics/metrics/jwt_peer.mjs")) + " < " +
                           nwtest::ShellQuote(dir.File("jwt.json")));
    auto v = json::parse(out, nullptr, false);
    ASSERT_TRUE(v.is_object()) << out;
    EXPECT_TRUE(v["ok"].get<bool>()) << out;
    EXPECT_EQ(v["header"], json::parse(R"({"alg":"PS256","typ":"JWT"})"));
    EXPECT_EQ(v["payload"], json::parse(R"({"siteId":"site1"})"));
  }
  EXPECT_GE(checked, 3u);  // the opt-in, the device report, the logs
}

TEST_F(GatewayFixture, ScriptedRefusals) {
  auto clock = std::make_shared<nwtest::FakeTime>();
  auto doer = std::make_shared<vexometricservice::Client>(http);
  auto signer = std::make_shared<vexometricservice::Signer>(signature);
  auto ds = DataSigner::New(Context::Background(), signer, "VexoMetricsService(NW)/3.272.0", "prod", "stable", doer,
                            gateway, "site1", "org1", {.Time = clock, .Dir = dir.path});
  ASSERT_TRUE(ds) << ds.error().Message();
  std::vector<std::string> errors;
  std::mutex mu;
  Client c(*ds, doer, gateway, nullptr,
           [&](const Error& e) {
             std::lock_guard l(mu);
             errors.push_back(e.Message());
           },
           {.Time = clock, .RepeatedOnboardingPause = 0s});
  auto bg = Context::Background();
  ASSERT_TRUE(c.GetOptInStatus(bg));
  EXPECT_EQ(Gateway()["onboardings"].size(), 1u);

  // 401 then 200: one onboarding, success.
  clock->Advance(61s);
  Script({{{"path", "/optin"}, {"status", 401}, {"times", 1}}});
  auto r = c.GetOptInStatus(bg);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Gateway()["onboardings"].size(), 2u);

  // 401 twice: the call fails, the next one carries the new key's token.
  clock->Advance(61s);
  Script({{{"path", "/optin"}, {"status", 401}, {"times", 2}}});
  r = c.GetOptInStatus(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "repeatedly failed to onboard");
  {
    std::lock_guard l(mu);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "failed repeatedly to onboard"), errors.end());
  }
  EXPECT_EQ(Gateway()["onboardings"].size(), 3u);
  ASSERT_TRUE(c.GetOptInStatus(bg));
  auto last = Gateway()["received"].back();
  EXPECT_TRUE(last["jwt"]["ok"].get<bool>()) << last.dump();

  // Onboarding answered 500.
  clock->Advance(61s);
  Script({{{"path", "/optin"}, {"status", 401}, {"times", 1}}, {{"path", "/onboard"}, {"status", 500}, {"times", 1}}});
  r = c.GetOptInStatus(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "onboarding failed: non-200 status code: 500");
  // The gateway still holds the key of the last good onboarding: calls go on.
  Script(json::array());
  EXPECT_TRUE(c.GetOptInStatus(bg));

  // The IP echo, plain and with a line feed.
  std::string echo = cloud.Settings()["cloud"]["services"]["ipEcho"].get<std::string>();
  echo.replace(echo.find("{env}"), 5, "prod");
  CepIpGetter ip(echo, doer);
  auto a = ip.GetIP(bg);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(*a, "127.0.0.1");
  cloud.Control("PUT", "/control/ipecho", {{"lineFeed", true}});
  EXPECT_EQ(ip.GetIP(bg).error().Message(), "invalid IP address format: 127.0.0.1\n");
}

json DeviceRequests(const nw::testing::DeviceSim& sim, const std::string& serial) {
  auto r = sim.Requests(serial);
  return r.is_object() && r.contains("requests") ? r["requests"] : r;
}

struct OneDevice : DeviceGetter {
  TranslatedDevice d;
  std::vector<TranslatedDevice> GetDevices() override { return {d}; }
  Result<TranslatedDevice> GetDevice(const std::string& serial) override {
    if (serial != d.Serial) return Err("device with serial number '%s' not found", serial);
    return d;
  }
};

// A collection loop on a thread of its own, stopped (its context ended and
// the thread joined) at the latest when it goes.
struct LoopThread {
  explicit LoopThread(std::function<void(const Context&)> f) {
    auto [c, cancel] = WithCancel(Context::Background());
    stop = cancel;
    t = std::thread([f = std::move(f), c = c] { f(c); });
  }
  ~LoopThread() { Stop(); }
  void Stop() {
    stop();
    if (t.joinable()) t.join();
  }
  CancelFunc stop;
  std::thread t;
};

// The gateway client and the loops' parameters over one simulated device.
void LoopParams(const GatewayFixture& f, const nw::testing::SimDevice& dev, const std::string& firmware,
                std::shared_ptr<nwtest::FakeTime> clock, CollectorParams& p) {
  auto doer = std::make_shared<vexometricservice::Client>(f.http);
  auto signer = std::make_shared<vexometricservice::Signer>(f.signature);
  auto ds = DataSigner::New(Context::Background(), signer, "VexoMetricsService(NW)/3.272.0", "prod", "stable", doer,
                            f.gateway, "site1", "org1", {.Time = clock, .Dir = f.dir.path});
  ASSERT_TRUE(ds) << ds.error().Message();
  auto gw = std::make_shared<Client>(*ds, doer, f.gateway, nullptr, nullptr, ClientOptions{.Time = clock});
  auto devices = std::make_shared<OneDevice>();
  devices->d.Serial = dev.serial;
  devices->d.Address = dev.HttpURL();
  devices->d.Address.pop_back();  // without the trailing "/"
  devices->d.HTTPSStatus = "NOT_SUPPORTED";
  devices->d.FirmwareVersion = firmware;
  devices->d.Username = "root";
  devices->d.Password = "pass";
  devices->d.DeviceType = "VEXO";
  p.OptIn = std::make_shared<CachedValue<bool>>(clock, 59min, [gw](const Context& c) { return gw->GetOptInStatus(c); });
  p.OrgBranding = std::make_shared<CachedValue<BrandingResponse>>(
      clock, 24h, [gw](const Context& c) { return gw->GetOrgBranding(c, "org1"); });
  p.OrgId = "org1";
  p.SiteId = "site1";
  p.DeploymentTrack = "stable";
  p.ToolNameVersion = "VexoMetricsService(NW)/3.272.0";
  p.CloudClient = doer;
  p.Gateway = gw;
  p.Devices = devices;
  p.Time = clock;
}

// One round end to end: the opt-in and location from the gateway, the data
// page from a simulated device (digest authentication) at the device's
// slot on the fake clock, the document uploaded at the end.
void OneRound(GatewayFixture& f, const json& fleet, const std::function<std::string(const std::string&)>& page) {
  auto& cloud = f.cloud;
  auto& gateway = f.gateway;
  nw::testing::DeviceSim sim({.fleet = fleet});
  const auto& dev = sim.Device(0);
  auto clock = std::make_shared<nwtest::FakeTime>();
  CollectorParams p;
  ASSERT_NO_FATAL_FAILURE(LoopParams(f, dev, "11.9.2", clock, p));
  std::shared_ptr<Client> gw = p.Gateway;
  std::string echo = cloud.Settings()["cloud"]["services"]["ipEcho"].get<std::string>();
  echo.replace(echo.find("{env}"), 5, "prod");
  p.DeploymentName = "prod";
  p.ToolNameVersion = "VexoMetricsService(NW)/3.272.0";
  p.RoundDuration = 60min;
  p.CollectionDuration = 60min;
  p.NWVersion = "3.272.0";
  p.Cloud = {gateway, echo};
  RoundOptions opts;
  opts.UTCOffset = [](TimePoint) { return Nanos::zero(); };
  struct Lines : Writer {
    std::mutex mu;
    std::string all;
    Result<size_t> Write(std::string_view r) override {
      std::lock_guard l(mu);
      all += r;
      return r.size();
    }
    std::string Text() {
      std::lock_guard l(mu);
      return all;
    }
  };
  auto lines = std::make_shared<Lines>();
  p.Log = std::make_shared<Logger>(clock, lines);
  LoopThread loop([&](const Context& c) { CollectMetrics(c, p, opts); });
  Nanos wait = shouldWaitFor(secondFromSerialNumber(dev.serial), clock->Now(), opts.UTCOffset);
  if (wait > 0s) {
    ASSERT_TRUE(clock->WaitForTimerDueIn(wait)) << lines->Text();
    clock->Advance(wait);
  }
  auto asked = [&] {
    for (const auto& r : DeviceRequests(sim, dev.serial))
      if (r.dump().find("getdata.cgi") != std::string::npos && r.value("status", 0) == 200) return true;
    return false;
  };
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor(asked, 20s)) << sim.Requests(dev.serial).dump();
  // The round is over once the loop waits for the next tick.
  ASSERT_TRUE(clock->WaitForTimerDueIn(60min - wait)) << lines->Text();
  loop.Stop();
  gw->Close();
  auto state = f.Gateway();
  EXPECT_EQ(state["batchSizes"], json::parse("[1]")) << state.dump();
  std::string doc;
  for (const auto& r : state["received"])
    if (r["path"] == "/v2/devicemetrics") {
      auto body = json::parse(r["body"].get<std::string>());
      EXPECT_EQ(body["devices"][0]["serial_number"], dev.serial);
      doc = *Base64Decode(body["devices"][0]["data"].get<std::string>());
    }
  EXPECT_EQ(doc.rfind("2026-01-05T", 0), 0u) << doc;
  EXPECT_NE(doc.find("\n" + page(dev.serial)), std::string::npos) << doc;
  EXPECT_NE(doc.find("\n----- Context -----\nSiteID=\"site1\"\nEnv=\"dovrane-stable\"\norganization_id=\"org1\"\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("[GEOLOCATION]\ncountry=\"SE\"\n"), std::string::npos) << doc;
  bool versioned = false;
  for (const auto& r : DeviceRequests(sim, dev.serial))
    versioned |= r.dump().find("track=dv-stable&env_NW_VERSION=3.272.0") != std::string::npos;
  EXPECT_TRUE(versioned) << sim.Requests(dev.serial).dump();
}


TEST_F(GatewayFixture, OneRoundAgainstTheSimulatedDevice) {
  OneRound(*this,
           {{"count", 1},
            {"rootPassword", "pass"},
            {"variants",
             {{"answers",
               {{{"path", "local/deviceDiagnostics/getdata.cgi"},
                 {"status", 200},
                 {"body", "diag.temperature=41\n"},
                 {"contentType", "text/plain"}}}}}}},
           [](const std::string&) { return "diag.temperature=41\n----- Context -----\n"; });
}

// The fleet as scripts/run starts it: every device serves its own
// diagnostics page, without a scripted answer.
TEST_F(GatewayFixture, OneRoundAgainstADefaultSimulatedDevice) {
  OneRound(*this, {{"count", 1}, {"rootPassword", "pass"}}, [](const std::string& serial) {
    return "SerialNumber=\"" + serial + "\"\nProdNbr=\"";
  });
}

// The process's resident set now, in bytes.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// One core-dump collection end to end: the coordinator chooses the device
// (opt-in and filter from the gateway), its listener holds the device's
// long poll, and the 200 MB dump injected into the simulated device streams
// through to the simulated cloud's sink, never held: the bytes arrive whole
// (same SHA-256, a valid tar.gz), with the presign metadata of the device.
TEST_F(GatewayFixture, CoreDumpStreamsFromTheDeviceToTheSink) {
  for (const char* tool : {"gzip", "tar", "curl"})
    if (!nwtest::HaveTool(tool)) NW_PEER_MISSING(std::string(tool) + " is not installed");
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}, {"firmware", {"11.11.73"}}}});
  const auto& dev = sim.Device(0);
  nwtest::TempDir sink;
  // The gateway names a serial the site lacks first: skipped.
  cloud.Control("POST", "/control/metricsgw",
                {{"sinkDir", sink.path}, {"coredumpAnswer", {"0AFFFF000001", dev.serial}}});
  auto clock = std::make_shared<nwtest::FakeTime>();
  CollectorParams p;
  ASSERT_NO_FATAL_FAILURE(LoopParams(*this, dev, "11.11.73", clock, p));
  std::shared_ptr<Client> gw = p.Gateway;
  auto lines = std::make_shared<nw::testing::LogLines>();
  p.Log = std::make_shared<Logger>(clock, lines);
  LoopThread loop([&](const Context& c) { CollectCores(c, p); });
  auto coredump = [&] { return sim.Control("GET", "/devices/" + dev.serial + "/coredump"); };
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return coredump()["openPolls"] == 1; }, 20s))
      << coredump().dump() << sim.Requests(dev.serial).dump();

  // The sanitizers' allocators keep freed memory aside (ASan's quarantine
  // alone is 256 MB): the resident set says nothing there, and the bytes
  // go through more slowly.
  constexpr uint64_t kDump = nwtest::kSanitized ? 32ull << 20 : 200ull << 20;
  int64_t before = ResidentBytes();
  std::atomic<int64_t> peak{before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      int64_t now = ResidentBytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto started = std::chrono::steady_clock::now();
  sim.Control("POST", "/devices/" + dev.serial + "/coredump", {{"size", kDump}, {"filename", "core.4711.tgz"}});
  auto uploaded = [&] { return Gateway()["uploads"].size() == 1; };
  bool done = nw::testing::CloudSim::WaitFor(uploaded, 120s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sampling = false;
  sampler.join();
  ASSERT_TRUE(done) << coredump().dump();
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return lines->Count("Upload of coredump was successful!") == 1; },
                                             20s))
      << nw::Join(lines->All(), "") << Gateway()["uploads"].dump();
  auto up = Gateway()["uploads"][0];
  auto sent = coredump()["sent"][0];
  std::printf("core dump of %llu MB: %.0f MB/s device to sink; resident set grew %lld kB\n",
              static_cast<unsigned long long>(kDump >> 20), (sent["bytes"].get<double>() / (1 << 20)) / secs,
              static_cast<long long>((peak - before) / 1024));
  if (!nwtest::kSanitized) {
    EXPECT_LT(peak - before, 30ll << 20);
  }
  EXPECT_EQ(up["status"], 200) << up.dump();
  EXPECT_EQ(up["complete"], true);
  EXPECT_EQ(up["sha256"], sent["sha256"]);
  EXPECT_EQ(up["bytes"], sent["bytes"]);
  EXPECT_GT(sent["bytes"].get<uint64_t>(), kDump);
  EXPECT_EQ(sent["complete"], true);
  std::string file = up["file"].get<std::string>();
  EXPECT_EQ(std::system(("gzip -t '" + file + "'").c_str()), 0);
  auto listing = nwtest::Run("tar -tzvf '" + file + "'");
  EXPECT_NE(listing.find(std::to_string(kDump) + " "), std::string::npos) << listing;
  EXPECT_NE(listing.find("core.4711"), std::string::npos) << listing;

  // The same archive with curl -T to a fresh address of the same sink, for
  // the figure beside ours.
  {
    auto again = gw->CoredumpUploadUrl(Context::Background(), {{"SiteID", "site1"}});
    ASSERT_TRUE(again) << again.error().Message();
    std::string ca = sink.path + "/ca.pem";
    std::ofstream(ca) << cloud.CAPEM();
    std::string cmd = "curl -sS -o /dev/null -w '%{http_code} %{speed_upload}' --cacert " + nwtest::ShellQuote(ca);
    for (const auto& [k, v] : again->SignedHeaders) cmd += " -H " + nwtest::ShellQuote(k + ": " + v);
    cmd += " -T " + nwtest::ShellQuote(file) + " " + nwtest::ShellQuote(again->cepUrl);
    std::string got = nwtest::Run(cmd);
    EXPECT_EQ(got.rfind("200 ", 0), 0u) << got;
    std::printf("curl -T of the same archive to the sink: %.0f MB/s\n",
                std::strtod(got.substr(4).c_str(), nullptr) / (1 << 20));
    auto second = Gateway()["uploads"];
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1]["sha256"], sent["sha256"]);
    std::filesystem::remove(second[1]["file"].get<std::string>());
  }
  std::filesystem::remove(file);

  json presign;
  auto state = Gateway();
  for (const auto& r : state["received"])
    if (r["path"] == "/artifacts/presign" && presign.is_null()) presign = json::parse(r["body"].get<std::string>());
  auto md = presign["data"]["metadata"];
  EXPECT_EQ(md["core_file_id"], "core.4711.tgz") << presign.dump();
  EXPECT_EQ(md["Env"], "dovrane-stable");
  EXPECT_EQ(md["SiteID"], "site1");
  EXPECT_EQ(md["root.Properties.System.SerialNumber"], dev.serial);
  EXPECT_EQ(md["root.Properties.Firmware.Version"], "11.11.73");
  EXPECT_TRUE(md.contains("feature_diff")) << md.dump();
  EXPECT_TRUE(up["headers"].contains("X-Sink-Token") || up["headers"].contains("x-sink-token")) << up.dump();
  // Paced: the next poll waits for the four-hour tick.
  EXPECT_EQ(coredump()["polls"], 1);
  loop.Stop();
  gw->Close();
  EXPECT_EQ(lines->Count("Context done, stopping listening"), 1u);
  EXPECT_EQ(lines->Count("number of devices after filtering: 1/1"), 1u);
}

// The data page's answers from a real simulated device through the device
// proxy client: the size cap before reading, a missing length, a body
// shorter than its length, a refusal, and a page read whole.
TEST(DataPage, AnswersOfTheSimulatedDevice) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  const auto& dev = sim.Device(0);
  auto devices = std::make_shared<OneDevice>();
  devices->d.Serial = dev.serial;
  devices->d.Address = dev.HttpURL();
  devices->d.Address.pop_back();
  devices->d.Username = "root";
  devices->d.Password = "pass";
  auto transport = httpclient::MustNewCurlTransport({.DisableKeepAlives = true});
  auto proxy = std::make_shared<DeviceProxyClient>(transport, devices, nullptr, false);
  UnitCollector collector(proxy, "deviceDiagnostics", "", "3.272.0");
  WorkUnit::Fields f;
  f.address = devices->d.Address;
  f.serialNumber = dev.serial;
  f.platform = kPlatformDovrane;
  f.track = "stable";
  WorkUnit unit(f);
  struct Case {
    json answer;
    std::string collectError;  // "" when the page is handed over
    bool readFails = false;    // the page cannot be read whole
    int64_t length = 0;
  } cases[] = {
      {{{"bodyBytes", 70000}}, "", false, 70000},
      {{{"bodyBytes", (64 << 20) + 1}}, "data page too large: 67108865 bytes, 67108864 maximum", false, 0},
      {{{"body", "a=1\n"}, {"noContentLength", true}}, "strconv.ParseInt: parsing \"\": invalid syntax", false, 0},
      {{{"body", std::string(1000, 'x')}, {"shortBy", 500}}, "", true, 1500},
      {{{"status", 404}, {"body", "no app"}}, "Unexpected HTTP status from device: 404 Not Found", false, 0},
  };
  for (const auto& c : cases) {
    json answer = c.answer;
    answer["path"] = "local/deviceDiagnostics/getdata.cgi";
    sim.PatchVariants(dev.serial, {{"answers", json::array({answer})}});
    auto got = collector.Collect(Context::Background(), unit);
    if (!c.collectError.empty()) {
      ASSERT_FALSE(got) << answer.dump();
      EXPECT_EQ(got.error().Message(), c.collectError) << answer.dump();
      continue;
    }
    ASSERT_TRUE(got) << answer.dump() << ": " << got.error().Message();
    EXPECT_EQ(got->Length, c.length);
    auto page = got->Body->ReadAll(kMaxDataPage);
    if (!c.readFails) {
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_EQ(static_cast<int64_t>(page->size()), c.length);
    } else {
      ASSERT_FALSE(page) << answer.dump();
    }
  }
  bool versioned = false;
  for (const auto& r : DeviceRequests(sim, dev.serial))
    versioned |= r.dump().find("track=dv-stable&env_NW_VERSION=3.272.0") != std::string::npos;
  EXPECT_TRUE(versioned);
}

// A dump stream of generated bytes, as the device's answer would hand it over.
struct GeneratedDump : httpclient::ResponseBody {
  explicit GeneratedDump(size_t n) : left(n) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, left);
    std::fill_n(buf, k, 'd');
    left -= k;
    return k;
  }
  void Close() override {}
  size_t left;
};

// The uploader against the simulated cloud's sink and its faults, over the
// real cloud client: a reset once bytes were sent ends the attempts, a 403
// with an empty body says so.
TEST_F(GatewayFixture, UploadFaultsOfTheSink) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  auto clock = std::make_shared<nwtest::FakeTime>();
  CollectorParams p;
  ASSERT_NO_FATAL_FAILURE(LoopParams(*this, sim.Device(0), "11.11.73", clock, p));
  nwtest::TempDir sink;
  struct Presign : UploadUrlGetter {
    std::shared_ptr<Client> gw;
    Result<Presigner> CoredumpUploadUrl(const Context& ctx, const Metadata& m) override {
      return gw->CoredumpUploadUrl(ctx, m);
    }
  };
  auto presign = std::make_shared<Presign>();
  presign->gw = p.Gateway;
  coreUploader up(presign, p.CloudClient, SystemTime(), nullptr);
  struct Case {
    json fault;
    std::string error;  // part of the failure
  } cases[] = {
      {{{"mode", "resetAfter"}, {"afterBytes", 1 << 20}}, "#1: body has already been read: "},
      {{{"mode", "403"}}, "Unexpected HTTP status code, 403, received when uploading core. Body: (empty)"},
  };
  for (const auto& c : cases) {
    cloud.Control("POST", "/control/metricsgw", {{"sinkDir", sink.path}, {"sinkFaults", json::array({c.fault})}});
    auto got = up.UploadCore(Context::Background(), std::make_shared<GeneratedDump>(8 << 20), {{"SiteID", "site1"}});
    ASSERT_FALSE(got) << c.fault.dump();
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
  }
  cloud.Control("POST", "/control/metricsgw", {{"sinkFaults", json::array()}});
  auto ok = up.UploadCore(Context::Background(), std::make_shared<GeneratedDump>(3 << 20), {{"SiteID", "site1"}});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(*ok);
  auto uploads = Gateway()["uploads"];
  ASSERT_EQ(uploads.size(), 3u) << uploads.dump();
  EXPECT_EQ(uploads[2]["bytes"], 3 << 20);
  for (const auto& u : uploads)
    if (!u["file"].get<std::string>().empty()) std::filesystem::remove(u["file"].get<std::string>());
  p.Gateway->Close();
}

}  // namespace
}  // namespace nw::metrics
