// The managed deployment against the simulated cloud and a simulated host
// device: the managed-device query through the real mutual-TLS publisher
// of a provisioned site, the packages and the OS image from the download
// servers, and an OS upgrade across a restart of the process; the cloud's
// faults as the query sees them.

#include <fstream>
#include <future>

#include "cloudlink/cloud/fixture.hpp"
#include "deployment/mdsd/cloud_publisher.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "httpclient/curl_transport.hpp"
#include "support/peer.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace nwtest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace mdsd = nw::mdsd;

// One app package as the download server offers it. `id` is the application ID that keys both the
// releases and the app infos; `name` becomes the file name and the name the device lists.
struct Pkg {
  int id;
  std::string name, nice, version;
  // The body is one line of JSON naming the app, then a newline and 20000 filler bytes. It depends
  // on the fields alone, so the same package gives the same bytes on each call and keeps the hash
  // the cloud computed for it.
  std::string Content() const {
    return json({{"name", name}, {"niceName", nice}, {"version", version}, {"applicationId", id}}).dump() + "\n" +
           std::string(20000, 'p');
  }
};
// The test asks for 500001 alone, yet the query also carries 414230 and 414120. All three
// therefore need a file, a release and an app info, or Setup would miss what it adds itself.
const std::vector<Pkg> kPkgs = {{414230, "kel", "Kel Device Access", "1.0"},
                                {414120, "diagnostics", "Vexo Device Diagnostics", "3.0"},
                                {500001, "alpha", "Alpha", "2.0"}};

// Holds everything that outlives a single handler: store, device, cache, device clients and clock.
// Because these stay while handlers come and go, a second Make() plays the process after a
// restart.
class ManagedHost : public nw::cloud::testing::SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function only. Without this check the
    // code below would go on with a cloud or store that was not set up.
    if (HasFatalFailure()) return;
    // The device starts without apps, so each package is a first install. Restart and upgrade take
    // 50 ms of real time; the fake clock has no part in them, which is why the test later polls
    // for the new version.
    devices = std::make_unique<nw::testing::DeviceSim>(nw::testing::DeviceSimOptions{
        .fleet = {{"count", 1},
                  {"rootPassword", "pass"},
                  {"variants", {{"restartMs", 50}, {"upgradeMs", 50}}},
                  {"devices", json::array({{{"model", "P7101"}, {"firmware", "11.2.0"}, {"state", {{"apps", json::array()}}}}})}}});
    const auto& s = devices->Devices()[0];
    serial = s.serial;
    hw = "7A1.1";  // the simulated P7101

    // The files of the download servers and the managed-device answer.
    json files = json::object();
    for (const auto& p : kPkgs) files[p.name + ".eap"] = {{"content", p.Content()}, {"key", "DLKEY"}};
    files["os-11.5.0.bin"] = {{"content", "{\"version\":\"11.5.0\",\"model\":\"*\"}\nimage"}, {"key", "DLKEY"}};
    // The files go up before the state is read back, since the URL and SHA-256 that the releases
    // need are taken from the cloud's own listing and not computed here.
    cloud.Control("PUT", "/control/downloads", {{"files", files}});
    auto dl = cloud.State("downloads")["files"];
    json releases = json::object(), info = json::object();
    for (const auto& p : kPkgs) {
      const auto& f = dl[p.name + ".eap"];
      // Releases and app infos are keyed by the decimal ID as a string, such as "500001", while
      // `releaseId` is a number. The key must match the one set on the file, DLKEY.
      releases[std::to_string(p.id)] = {{"releaseId", p.id},      {"version", p.version}, {"urlToBin", f["url"]},
                                        {"apiKeyToBin", "DLKEY"}, {"hash", f["sha256"]}};
      info[std::to_string(p.id)] = {{"name", p.nice}, {"isDisruptive", false}};
    }
    const auto& os = dl["os-11.5.0.bin"];
    // The answer is looked up by hardware ID, underscore and running version, here "7A1.1_11.2.0".
    // A handler whose hardware or OS differs from this finds no entry.
    software = {{hw + "_11.2.0",
                 {{"upgradePaths", json::array({{{"id", 7}, {"version", "11.5.0"}, {"hash", os["sha256"]},
                                                 {"urlToBin", os["url"]}, {"apiKeyToBin", "DLKEY"}}})},
                  {"appReleases", releases}}}};
    // Kept as members so that the fault test can put the good answer back before each case and
    // derive broken ones from it.
    appInfo = info;
    cloud.Control("PUT", "/control/manageddevice", {{"deviceSoftware", software}, {"appInfo", appInfo}});

    nw::types::Device d;
    d.DeviceID = serial;
    d.IP = s.address;
    d.PresentationURL = s.HttpURL();
    d.Username = "root";
    d.Password = "pass";
    d.HardwareID = hw;
    d.FirmwareVersion = "11.2.0";
    // Site membership, reachability and valid credentials are all needed before the handler sends
    // anything to the host; with one of them unset the upgrade cycle does nothing.
    d.IsPartOfSite = true;
    d.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    auto tx = es->MustBegin(true);
    tx.MustPut(d);
    tx.MustCommit();

    std::ifstream in(cloud.SettingsFile());
    const json settings = json::parse(in);
    // The query address comes from the settings the simulated cloud wrote, so the handler talks to
    // that cloud's own listener.
    url = settings["cloud"]["services"]["managedDevice"].get<std::string>();
    // The download client has to trust the test's certificate authority in addition to its usual
    // roots, otherwise the TLS handshake with the simulated servers fails.
    auto t = nw::httpclient::MustNewCurlTransport({.TLS = {.ExtraRootCAsPEM = table->TrustAnchorsPEM()}});
    cache = std::make_shared<nw::devicesoftwarestorage::Handler>(nw::devicesoftwarestorage::Options{
        .Client = std::make_shared<nw::httpclient::Client>(t, 60s), .Base = dir.path});
    ASSERT_TRUE(cache->CreateCacheFolders());
    // Basic authentication is refused for good. As the answer cannot change, the observer can drop
    // the change callbacks it is given.
    struct DigestOnly : nw::quira::cgi::IAuthenticationObserver {
      bool IsBasicAllowed() const override { return false; }
      void AddChangeCallback(std::function<void(bool)>) override {}
    };
    auto cgi = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(),
                                            std::make_shared<DigestOnly>());
    uvro = std::make_shared<nw::quira::uvro::Handler>(cgi);
    firmware = std::make_shared<nw::quira::firmwaredeploy::Handler>(cgi);
    communicator = std::make_shared<nw::dsdcommon::DeviceCommunicator>(
        nw::dsdcommon::Options{.EventSource = es, .UvroHandler = uvro, .Time = time});
    publisher = MakePublisher();
  }

  // `os` is the version the handler believes it runs on. Passing "11.5.0" over the same store is
  // how a test says that the device came back on the new release. The retry delays are zero, so
  // repeated attempts do not wait for the fake clock to move.
  std::shared_ptr<mdsd::Handler> Make(const std::string& os = "11.2.0") {
    return mdsd::Handler::New({.DB = db,
                               .EventSource = es,
                               .Publisher = std::make_shared<mdsd::CloudPublisher>(publisher->MTLSPublisher()),
                               .DeviceCommunicator = communicator,
                               .BinaryStorage = cache,
                               .UvroHandler = uvro,
                               .FirmwareDeployer = firmware,
                               .AppConfigurationCheckers = nullptr,
                               .Track = nw::track::Track("stable"),
                               .Device = {serial, hw, "artpec-8", os},
                               .IsUvroRunningAsRoot = false,
                               .ManagedDeviceURL = url,
                               .Time = time,
                               .Ctx = nw::Context::Background(),
                               .CloudAttempts = 10,
                               .CloudRetryDelay = {},
                               .UvroRetryCount = 3,
                               .UvroRetryDelay = {},
                               .FirmwareRetryDelay = {},
                               .CheckMTLSClientInterval = std::chrono::minutes(10),
                               .AppListAttempts = 5,
                               .AppListRetryDelay = {}});
  }
  // Reads the host's record afresh from the store, so a check sees what the handler committed and
  // not an older copy. The transaction only reads and is rolled back.
  nw::types::Device Host() {
    auto tx = es->MustBegin(false);
    nw::types::Device d;
    tx.MustGet(serial, &d);
    tx.MustRollback();
    return d;
  }
  // Maps the app name to version and status, for example "alpha" to "2.0 Running". Being sorted by
  // name, the result does not depend on the order in which the apps were installed.
  std::map<std::string, std::string> Apps() {
    std::map<std::string, std::string> out;
    // The named copy keeps the array alive for the whole loop.
    const json state = devices->State(serial);
    for (const auto& a : state["apps"])
      out[a["name"].get<std::string>()] = a["version"].get<std::string>() + " " + a["status"].get<std::string>();
    return out;
  }

  std::unique_ptr<nw::testing::DeviceSim> devices;
  std::string serial, hw, url;
  json software, appInfo;
  // Moves only when a test advances it. Handlers and the device communicator share this one clock,
  // so they agree on the time.
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<nw::cloud::Publisher> publisher;
  std::shared_ptr<nw::devicesoftwarestorage::Handler> cache;
  std::shared_ptr<nw::quira::uvro::Handler> uvro;
  std::shared_ptr<nw::quira::firmwaredeploy::Handler> firmware;
  std::shared_ptr<nw::dsdcommon::DeviceCommunicator> communicator;
};

TEST_F(ManagedHost, SetupThenAnOSUpgradeAcrossARestart) {
  auto h = Make();
  // Setup waits on timers of the fake clock, so it runs on its own thread while this one moves the
  // clock. Calling it directly would block with nobody left to advance the time.
  auto f = std::async(std::launch::async, [&] {
    return h->Setup({"MandatoryDeviceSoftwareUpdate"}, "LATEST", {500001}, true, std::chrono::hours(1));
  });
  // Polls each millisecond and adds a second only while a timer is pending and the cloud has not
  // yet seen the query. After the query the clock stands still, so timers set by later steps are
  // not fired from here; a later step that waited on the fake clock would hang this loop.
  while (f.wait_for(1ms) != std::future_status::ready)
    if (time->PendingTimers() > 0 && cloud.Requests("manageddevice").empty()) time->Advance(1s);
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message() << "\n" << cloud.Log();
  ASSERT_TRUE(h->Stop());
  EXPECT_EQ(Apps(), (std::map<std::string, std::string>{
                        {"alpha", "2.0 Running"}, {"diagnostics", "3.0 Running"}, {"kel", "1.0 Running"}}))
      << devices->State(serial).dump();
  // The query as the cloud received it: mutual TLS, the site's headers and
  // its cached token.
  auto queries = cloud.Requests("manageddevice");
  // Exactly one query: an answer that had to be asked for twice would fail here even if Setup
  // succeeded.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0]["checks"]["ok"].get<bool>()) << queries[0]["checks"].dump();
  EXPECT_EQ(queries[0]["checks"]["token"], "cached");
  EXPECT_TRUE(queries[0]["clientCertificateVerified"].get<bool>());
  // JSON arrays compare in order, so the requested ID has to come first and the handler's own two
  // after it.
  EXPECT_EQ(queries[0]["body"]["appIds"], json::parse("[500001, 414230, 414120]"));
  EXPECT_EQ(queries[0]["body"]["setup"][0]["hardwareId"], hw);
  EXPECT_EQ(queries[0]["environment"], env);

  // The mandatory window is open: the upgrade cycle delivers the release
  // and the device goes off to install it.
  h->deployDeviceSoftware();
  // The record stays in Sending because the process that sent the image does not live to see the
  // outcome. The next start has to settle it.
  EXPECT_EQ(*Host().FirmwareDeploy->State, nw::types::firmwaredeploystate::Sending);
  // The device installs in the background. The new handler must not start before 11.5.0 is active,
  // or it would be settling the record against a device that still runs the old release.
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor(
      [&] { return devices->State(serial)["firmware"]["active"] == "11.5.0"; }));
  // The restarted process finishes it: committed, completed, dropped.
  auto after = Make("11.5.0");
  after->Start(nw::Context::Background());
  // The checks below rely on the work begun by Start being finished once Stop has returned.
  ASSERT_TRUE(after->Stop());
  EXPECT_EQ(*Host().FirmwareDeploy->State, nw::types::firmwaredeploystate::Completed);
  EXPECT_TRUE(devices->State(serial)["firmware"]["committed"].get<bool>());
  // A third handler knows only what was stored, so the empty list shows that the finished release
  // was dropped in the store as well as in memory.
  EXPECT_TRUE(Make("11.5.0")->Configuration()->DesiredVexoOS->empty());
  // Every package came with its key.
  for (const auto& req : cloud.Requests("downloads")) {
    // The packages and the OS image share one key, so a single check fits each download. Some
    // header must match exactly, including the case of its name.
    bool bearer = false;
    for (const auto& hd : req["headers"]) bearer = bearer || (hd[0] == "Authorization" && hd[1] == "Bearer DLKEY");
    EXPECT_TRUE(bearer) << req.dump();
  }
}

// Calls the query method directly and leaves out the configuration and its merge, so each error
// arrives as the query produced it.
TEST_F(ManagedHost, TheCloudsFaultsAsTheQuerySeesThem) {
  auto h = Make();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Only the start of the message is compared, because what follows can hold details such as the
    // device or the parser's own text.
    const char* prefix;  // "" for success
  };
  // Returns a closure and does not act at once, so a case is arranged only when the loop reaches
  // it. The captures are copies because the two parameters are gone by then.
  auto state = [&](json sw, json apps) {
    return [=, this] { cloud.Control("PUT", "/control/manageddevice", {{"deviceSoftware", sw}, {"appInfo", apps}}); };
  };
  json fewer = appInfo;
  // Two infos for three requested IDs: the query compares the counts and fails.
  fewer.erase("500001");
  // The faults fire once, which is enough since this method does not try again: a second request
  // would get the good answer and the case would see no error. The refusal comes last because it
  // lasts until it is lifted after the loop.
  const std::vector<Case> cases = {
      {"answered", state(software, appInfo), ""},
      {"no entry for the host", state(json::object(), appInfo), "missing software info for device: "},
      {"fewer app infos", state(software, fewer), "failed to get app info for some applications: "},
      {"500", [&] { cloud.SetFault("manageddevice", {{"status", 500}, {"times", 1}}); }, "unexpected status code: 500"},
      {"not JSON", [&] { cloud.SetFault("manageddevice", {{"status", 200}, {"body", "<html>"}, {"times", 1}}); },
       "json decode error: "},
      {"refused", [&] { cloud.Control("POST", "/control/manageddevice", {{"refuse", true}}); },
       "error when sending cloud request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the good answer back first, so an earlier case's missing entry or app info cannot show
    // up in this one.
    state(software, appInfo)();
    c.arrange();
    auto got = h->getManagedDeviceInfoFromCloud({414230, 414120, 500001}, "LATEST");
    if (!*c.prefix) {
      ASSERT_TRUE(got) << got.error().Message();
      // One release for the single upgrade path, and one app for each ID that was asked for.
      EXPECT_EQ(got->Releases.size(), 1u);
      EXPECT_EQ(got->Apps.size(), 3u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message().rfind(c.prefix, 0), 0u) << got.error().Message();
    }
  }
  // The listener takes connections again.
  cloud.Control("POST", "/control/manageddevice", {{"refuse", false}});
  // The same handler recovers without being rebuilt. The answer still holds three app infos for
  // one requested ID, so more infos than asked for are no error.
  EXPECT_TRUE(h->getManagedDeviceInfoFromCloud({414230}, "LATEST"));
}

}  // namespace
}  // namespace nwtest
