// The software-delivery client and the binary cache against the simulated
// cloud over TLS, trusted only through the settings file it writes: the
// three calls with their headers and faults, and downloads with keys,
// redirects, short and corrupt bodies.

#include <future>

#include <gtest/gtest.h>

#include "deployment/deviceinfoprovider/handler.hpp"
#include "deployment/devicesoftwarestorage/cache.hpp"
#include "host/cloudenv/table.hpp"
#include "httpclient/curl_transport.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::deviceinfoprovider {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace storage = nw::devicesoftwarestorage;

// stderr is dropped at both steps, so when openssl is missing or fails, this returns text without
// a PEM header instead of raising an error. SetUp looks for that header.
std::string RSAKey() { return nwtest::Run("openssl genrsa 2048 2>/dev/null | openssl rsa -pubout 2>/dev/null"); }

// The catalogue differs by firmware on purpose: a 2A1 device on 10.12 is offered app-5 alone, one
// on 11.1 both app-5 and app-7. The key passed in is served for group-a only, so any other group
// is unknown.
json Config(const std::string& pem) {
  return {{"modules",
           {{"softwaredelivery",
             {{"supportedApps", json::array({{{"id", 5}, {"name", "five"}, {"hidden", false}, {"allowDowngrade", false},
                                              {"isPrebundled", true}}})},
              {"firmwareKeys", {{"group-a", pem}}},
              {"applications", {{"2A1", {{"10.12", {"app-5"}}, {"11.1", {"app-5", "app-7"}}}}}},
              {"applicationMap",
               {{"app-5", {{"appId", 5}, {"name", "five"}, {"version", "2.0"}, {"urlToBin", "https://x/5"},
                           {"apiKeyToBin", "k5"}, {"hash", "h5"}}},
                {"app-7", {{"appId", 7}, {"name", "seven"}, {"version", "1.0"}}}}}}},
            {"downloads", {{"files", {{"a.bin", {{"content", "hello "}, {"size", 300000}, {"key", "DLKEY"}}}}}}}}}};
}

// The simulator and the key are shared by the whole suite because they are slow to make, while
// table, client, clock and handler are new for each test. State left in the simulator therefore
// outlives a test unless SetUp clears it, and it clears requests and faults but not download
// files.
class CloudSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key must exist before the simulator starts, since Config embeds it in the served
    // answers.
    pem = new std::string(RSAKey());
    cloud = new nw::testing::CloudSim({.config = Config(*pem)});
  }
  static void TearDownTestSuite() {
    delete cloud;
    delete pem;
  }
  void SetUp() override {
    // RSAKey reports no failure of its own, so the PEM header is the sign that openssl worked.
    if (pem->find("BEGIN PUBLIC KEY") == std::string::npos) NW_PEER_MISSING("openssl could not make a key");
    // Tests count the recorded requests exactly, so records of an earlier test would break them.
    cloud->ClearRequests();
    // A fault posted without "times", such as the last one in the Faults test, may still be set
    // when the next test begins.
    cloud->Control("DELETE", "/control/softwaredelivery/faults");
    auto t = cloudenv::LoadFile(cloud->SettingsFile());
    ASSERT_TRUE(t) << t.error().Message();
    table = *t;
    // The client reads its trust anchors from the table, so the table must be loaded first. This
    // time-out runs on real time, not on the fake clock.
    client = Client(230s);
    auto base = cloudenv::GetDSDCloudBaseURL("prod", table);
    ASSERT_TRUE(base);
    // The handler gets the fake clock, so a retry delay ends only when somebody advances it. Calls
    // expected to retry must go through Drive or they would block.
    handler = std::make_unique<Handler>(Options{.Client = client,
                                                .DSDCloudBaseURL = *base,
                                                .SiteID = "site-1",
                                                .OrgID = "org-1",
                                                .SiteVersion = "3.272.0",
                                                .NodewardTrack = "stable",
                                                .AccessKey = *table.APIKey(cloudenv::key::DSDDeviceSoftware, "prod"),
                                                .Time = time});
  }
  // The cloud client as the deployer makes it: the trust anchors of the
  // settings file and nothing else, redirects left to the caller.
  std::shared_ptr<const httpclient::Client> Client(std::chrono::nanoseconds timeout) {
    auto t = httpclient::MustNewCurlTransport({.TLS = {.ExtraRootCAsPEM = table.TrustAnchorsPEM()}});
    return std::make_shared<httpclient::Client>(t, timeout);
  }
  // Runs f on a second thread, because f blocks on the fake clock while this thread has to move
  // it. Each advance adds one to waits, which equals the number of retry delays as long as a delay
  // is at most 5 s and one timer is pending at a time.
  template <class F>
  auto Drive(F f) {
    auto fut = std::async(std::launch::async, f);
    // The poll sleeps 1 ms of real time, leaving the network calls room to run. The clock moves
    // only when a timer is pending, so time spent on the wire is not counted as a wait.
    while (fut.wait_for(1ms) != std::future_status::ready)
      if (time->PendingTimers() > 0) {
        time->Advance(5s);
        ++waits;
      }
    return fut.get();
  }
  static std::string Header(const json& rec, const std::string& name) {
    for (const auto& h : rec["headers"])
      if (EqualFold(h[0].get<std::string>(), name)) return h[1];
    return "<none>";
  }
  void Fault(const json& f) { cloud->Control("POST", "/control/softwaredelivery/faults", f); }

  // Downloads inherits the suite set-up and tear-down, so googletest runs them again for that
  // suite and these pointers are filled anew after the first pair was freed.
  static std::string* pem;
  static nw::testing::CloudSim* cloud;
  cloudenv::Table table;
  std::shared_ptr<const httpclient::Client> client;
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::unique_ptr<Handler> handler;
  // Adds up over all Drive calls in a test; set it to 0 before a call whose waits are to be
  // counted alone.
  int waits = 0;
  const Context ctx = Context::Background();
};
std::string* CloudSimTest::pem = nullptr;
nw::testing::CloudSim* CloudSimTest::cloud = nullptr;

// The device ID is derived from the firmware, for example "D-10.12", so devices in one batch need
// different firmware to have different IDs. It is built before fw is moved from.
DeviceWithPolicies Dev(std::string hw, std::string fw, std::vector<int> apps) {
  DeviceWithPolicies d;
  d.Info.Device.DeviceID = "D-" + fw;
  d.Info.Device.HardwareID = std::move(hw);
  d.Info.Device.FirmwareVersion = std::move(fw);
  d.ApplicationPolicySettings = types::ApplicationDeploySetting{std::move(apps)};
  return d;
}

TEST_F(CloudSimTest, ThreeCalls) {
  auto apps = handler->SupportedApplications();
  // One app can only be the configured list; the built-in fallback checked in the Faults test has
  // 28.
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_TRUE(apps[0].IsPrebundled);
  auto key = handler->FirmwarePublicKey(ctx, "group-a");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->PEM(), *pem);

  // Hardware "2A1.1" is expected to be asked for as "2A1", so both devices end up under one model
  // in the request body checked below.
  std::vector<DeviceWithPolicies> batch = {Dev("2A1.1", "10.12", {5, 7}), Dev("2A1", "11.1", {5, 7})};
  // Called without Drive, since a first attempt that succeeds needs no wait. The answers are
  // written into the batch itself.
  ASSERT_TRUE(handler->GetDeviceSwInfo(ctx, batch));
  ASSERT_EQ(batch[1].Info.Device.DesiredApplications->size(), 2u);
  EXPECT_EQ(batch[0].Info.Device.DesiredApplications->at(0).URLToBin, "https://x/5");

  auto reqs = cloud->Requests("softwaredelivery");
  // One request per call: the two devices share a single query and nothing was retried.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["status"], 200) << r.dump();
    EXPECT_EQ(Header(r, "X-Vexo-Pal-Site-Id"), "site-1");
    EXPECT_EQ(Header(r, "X-Vexo-Pal-Org-Id"), "org-1");
    EXPECT_EQ(Header(r, "X-Vexo-Pal-Site-Version"), "3.272.0");
  }
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[1]["body"], json({{"cameraGroup", "group-a"}}));
  // The body nests app ids by model and then by firmware, without device IDs.
  EXPECT_EQ(reqs[2]["body"]["models"], json::parse(R"({"2A1":{"10.12":[5,7],"11.1":[5,7]}})"));
  EXPECT_EQ(Header(reqs[2], "Content-Type"), "application/json");
}

TEST_F(CloudSimTest, Faults) {
  std::vector<DeviceWithPolicies> batch = {Dev("2A1", "11.1", {5})};
  // A status sequence, then the answer: five attempts, four waits.
  Fault({{"path", "/get-device-sw-info-v1"}, {"statuses", {404, 408, 500, 503}}});
  ASSERT_TRUE(Drive([&] { return handler->GetDeviceSwInfo(ctx, batch); }));
  EXPECT_EQ(waits, 4);

  // With "times" 1 a second attempt would meet no fault and succeed, so these cases also show that
  // a 403 or an unusable answer is not retried. A closed connection is retried, so that fault must
  // last for all five attempts.
  struct {
    json fault;
    // Compared as a prefix, because the rest of the message may hold parser or transport text. The
    // limit in the oversize case is 100 * 1024 * 1024 = 104857600.
    std::string error;
  } cases[] = {
      {{{"path", "/get-device-sw-info-v1"}, {"forbidden", true}, {"times", 1}},
       "GetDeviceSwInfo status 403 Forbidden: {\"error\":\"forbidden\""},
      {{{"path", "/get-device-sw-info-v1"}, {"notJSON", true}, {"times", 1}}, "unable to decode body: "},
      {{{"path", "/get-device-sw-info-v1"}, {"missingAppKey", true}, {"times", 1}}, "inconsistent app info response"},
      {{{"path", "/get-device-sw-info-v1"}, {"oversize", true}, {"times", 1}},
       "unable to decode body: answer larger than 104857600 bytes"},
      {{{"path", "/get-device-sw-info-v1"}, {"close", true}, {"times", 5}}, "httpClient.Do error: "},
  };
  for (const auto& c : cases) {
    Fault(c.fault);
    auto r = Drive([&] { return handler->GetDeviceSwInfo(ctx, batch); });
    ASSERT_FALSE(r) << c.fault.dump();
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    // Removes whatever is left of this fault so that it cannot answer for the next case.
    cloud->Control("DELETE", "/control/softwaredelivery/faults");
  }

  // A wrong access key is refused with a JSON error object.
  Options bad{.Client = client, .DSDCloudBaseURL = *cloudenv::GetDSDCloudBaseURL("prod", table), .SiteID = "s",
              .AccessKey = "soft_wrong00", .Time = time};
  // Called directly, because a 403 ends the call at once and leaves no timer to advance.
  Handler wrong(bad);
  auto r = wrong.GetDeviceSwInfo(ctx, batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("GetDeviceSwInfo status 403 Forbidden: {\"message\":", 0), 0u)
      << r.error().Message();

  // An unknown camera group: five attempts, then the refusal.
  waits = 0;
  auto key = Drive([&] { return handler->FirmwarePublicKey(ctx, "group-x"); });
  EXPECT_EQ(key.error().Message(), "no public key exists for this camera group");
  // One wait more than GetDeviceSwInfo showed above, so the two retry loops do not end alike.
  EXPECT_EQ(waits, 5);

  // The supported apps, never fetched before: a 200 that is no JSON gives
  // the built-in list.
  Fault({{"path", "/get-supported-uvros"}, {"notJSON", true}});
  Handler fresh(bad);
  EXPECT_EQ(fresh.SupportedApplications().size(), 28u);
}

class Downloads : public CloudSimTest {
 protected:
  // Adds to the files already served: a.bin from the suite's configuration stays available
  // afterwards, and later checks use it.
  void Files(const json& files) { cloud->Control("PUT", "/control/downloads", {{"files", files}}); }
  // An unknown name gives null, which the missing.bin case relies on. Url and Sha need a known
  // name, since converting null to a string throws.
  json File(const std::string& name) { return cloud->State("downloads")["files"][name]; }
  std::string Url(const std::string& name) { return File(name)["url"]; }
  std::string Sha(const std::string& name) { return File(name)["sha256"]; }
  void SetUp() override {
    // Must come first, as the cache below takes the client made there.
    CloudSimTest::SetUp();
    cache = std::make_unique<storage::Handler>(storage::Options{.Client = client, .Base = dir.path});
    ASSERT_TRUE(cache->CreateCacheFolders());
  }
  // Declared before the cache, so that it is destroyed after it.
  nwtest::TempDir dir;
  std::unique_ptr<storage::Handler> cache;
};

TEST_F(Downloads, KeysAndBodies) {
  json a = File("a.bin");
  // The query string does not stop the simulator from finding the file. The hash is both what the
  // body is checked against and the name used to delete the cached copy.
  auto got = cache->GetFirmwareBinary(ctx, a["url"].get<std::string>() + "?sig=abc", "DLKEY",
                                      a["sha256"].get<std::string>());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size, 300000);
  auto reqs = cloud->Requests("downloads");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Header(reqs[0], "Authorization"), "Bearer DLKEY");
  // The result holds a lock on the cached file, and the loop below deletes and fetches the same
  // hash again.
  got->lock.Unlock();

  Files({{"plain.bin", {{"size", 200000}, {"noContentLength", true}}},
         {"cut.bin", {{"size", 200000}, {"cutAfter", 100000}}},
         {"bad.bin", {{"size", 200000}, {"corrupt", true}}},
         {"e500.bin", {{"status", 500}}}});
  auto noLength = cache->GetApplicationBinary(ctx, Url("plain.bin"), "", Sha("plain.bin"));
  ASSERT_TRUE(noLength) << noLength.error().Message();
  // Without a Content-Length the size can only come from the bytes received.
  EXPECT_EQ(noLength->size, 200000);
  noLength->lock.Unlock();  // cut.bin names the same content
  struct {
    std::string name, key, error;
  } cases[] = {
      {"a.bin", "", "401 Unauthorized"},
      {"a.bin", "WRONG", "401 Unauthorized"},
      {"cut.bin", "", "failed to store file"},
      {"bad.bin", "", "stored hash and cached file's hash differ"},
      {"e500.bin", "", "500 Internal Server Error"},
      {"missing.bin", "", "404 Not found"},
  };
  // Has the length of a SHA-256 in hex, for files that have no hash of their own.
  std::string someHash(64, 'a');
  for (const auto& c : cases) {
    json f = File(c.name);
    std::string url = f.is_null() ? cloud->BaseURL() + "/fixed/downloads/" + c.name : f["url"].get<std::string>();
    std::string hash = f.is_null() || f["sha256"].get<std::string>().empty() ? someHash : f["sha256"].get<std::string>();
    (void)cache->DeleteFirmwareCacheFile(hash);
    // With any cached copy deleted, the call has to download. Otherwise the a.bin stored above
    // would satisfy the hash and the 401 cases would not fail.
    auto r = cache->GetFirmwareBinary(ctx, url, c.key, hash);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

TEST_F(Downloads, Redirects) {
  std::string base = cloud->BaseURL();
  // Both names reach the same server, but as host names they differ, so this redirect counts as
  // leaving the host.
  std::string other = ReplaceAll(base, "127.0.0.1", "localhost");
  Files({{"free.bin", {{"size", 70000}}},
         {"to-other.bin", {{"redirectTo", other + "/fixed/downloads/free.bin"}}},
         {"to-same.bin", {{"redirectTo", "/fixed/downloads/a.bin"}}},
         {"to-http.bin", {{"redirectTo", ReplaceAll(base, "https://", "http://") + "/fixed/downloads/free.bin"}}}});
  // The hash is that of the redirect's target, because that is the content which gets stored.
  auto got = cache->GetFirmwareBinary(ctx, base + "/fixed/downloads/to-other.bin", "DLKEY", Sha("free.bin"));
  ASSERT_TRUE(got) << got.error().Message();
  got->lock.Unlock();
  auto reqs = cloud->Requests("downloads");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Header(reqs[0], "Authorization"), "Bearer DLKEY");
  EXPECT_EQ(Header(reqs[1], "Authorization"), "<none>");  // never to another host
  EXPECT_EQ(Header(reqs[1], "Host").rfind("localhost", 0), 0u);

  // a.bin answers 401 without its key, so success shows that the key does follow a relative
  // redirect on the same host.
  auto same = cache->GetFirmwareBinary(ctx, base + "/fixed/downloads/to-same.bin", "DLKEY", Sha("a.bin"));
  ASSERT_TRUE(same) << same.error().Message();
  same->lock.Unlock();

  cloud->ClearRequests();
  // The first download left free.bin in the cache; if it stayed, the call would not need to reach
  // the redirect at all.
  ASSERT_TRUE(cache->DeleteFirmwareCacheFile(Sha("free.bin")));
  auto plain = cache->GetFirmwareBinary(ctx, base + "/fixed/downloads/to-http.bin", "DLKEY", Sha("free.bin"));
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Message().find("download URL must use https"), std::string::npos);
  // The single request is the one for to-http.bin; the target is refused before a second is sent.
  EXPECT_EQ(cloud->Requests("downloads").size(), 1u);
}

TEST_F(Downloads, SlowServerMeetsTheClientTimeOut) {
  // Sixteen pieces a second apart: the head comes at once (within the
  // time-out however busy the machine), the body cannot.
  Files({{"slow.bin", {{"size", 1 << 20}, {"pieceDelayMs", 1000}}}});
  // Sixteen pieces at one second each need about 16 s of real time against a 4 s limit. The
  // folders already exist from SetUp.
  storage::Handler slow(storage::Options{.Client = Client(4s), .Base = dir.path});
  auto r = slow.GetFirmwareBinary(ctx, Url("slow.bin"), "", Sha("slow.bin"));
  ASSERT_FALSE(r);
  // The same message as for a cut body: the failure comes while the body is being stored, not
  // while the request is made.
  EXPECT_NE(r.error().Message().find("failed to store file"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace nw::deviceinfoprovider
