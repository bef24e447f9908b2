// The site record handler on a site provisioned against the simulated
// cloud: the start-up facts (read back with sqlite3 and python3-msgpack),
// the alive time, the connection URLs, the public address, the connection
// state, the scan ranges, Basic authentication and the reset.

#include <sys/stat.h>

#include <fstream>

#include "fixture.hpp"
#include "support/peer.hpp"
#include "util/timeutil.hpp"

namespace nw::site::testing {
namespace {

using nw::log::LogLevel;
using namespace std::chrono_literals;

TEST_F(Site, InitWritesTheStartFactsAndCountsTheStarts) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  auto h = Make({.KernelRelease = [] { return Result<std::string>("6.1.0-18-amd64"); }});
  ASSERT_TRUE(h->Init());
  auto s = Stored();
  EXPECT_EQ(s.StartCount, 1);
  EXPECT_EQ(s.PreviousLastAliveTime, time->Now());  // none stored: now
  EXPECT_EQ(s.OS, "linux");
  EXPECT_EQ(s.OSVersion, "6.1.0");
  EXPECT_EQ(s.GQLVersion, "10.0.2");
  EXPECT_EQ(s.Hostname, "nwhost");
  EXPECT_EQ(s.DeploymentMode, "quaybox");
  EXPECT_EQ(s.APIPort, 37443);
  EXPECT_EQ(s.MaxNbrOfSiteDevices, 1000);
  EXPECT_EQ(s.DeviceManagement, (std::vector<std::string>{"Unmanaged"}));
  EXPECT_EQ(s.Name, "Lobby");  // provisioning's fields stay
  EXPECT_EQ(basic->value, 0);
  EXPECT_TRUE(h->Signer());
  EXPECT_EQ(h->OrgID(), "org1");

  // The alive time of this run is what the next start reads.
  time->Advance(42s);
  h->storeAliveTime();
  TimePoint alive = time->Now();
  time->Advance(1h);
  // A stored list survives; the second start counts 2.
  types::Site dm;
  dm.DeviceManagement = std::vector<std::string>{"MandatoryDeviceSoftwareUpdate"};
  h->MustUpdateSite(dm);
  auto again = Make({.KernelRelease = [] { return Result<std::string>("6.1.0-18-amd64"); }});
  ASSERT_TRUE(again->Init());
  s = Stored();
  EXPECT_EQ(s.StartCount, 2);
  EXPECT_EQ(s.PreviousLastAliveTime, alive);
  EXPECT_EQ(s.DeviceManagement, (std::vector<std::string>{"MandatoryDeviceSoftwareUpdate"}));
  // The stored alive time is a JSON string in RFC 3339 form.
  auto raw = nwtest::Run("sqlite3 " + dir.File("nodeward.sqlite3") + " \"select value from bucket where key='site.aliveTime'\"");
  EXPECT_EQ(raw, "\"" + FormatRFC3339Nano(alive, false) + "\"\n");
  if (nwtest::Run("/usr/bin/python3 -c 'import msgpack' 2>&1; echo $?").find('0') == 0) {
    // The stored row, decoded by another implementation.
    auto count = nwtest::Run("sqlite3 " + dir.File("nodeward.sqlite3") + " \"select hex(serializedObj) from Site\" | "
                             "/usr/bin/python3 -c 'import sys,msgpack; d=msgpack.unpackb(bytes.fromhex(sys.stdin.read().strip()),"
                             " raw=False); print(d.get(\"StartCount\"), d.get(\"OSVersion\"))' 2>&1");
    EXPECT_EQ(count, "2 6.1.0\n");
  }
}

TEST_F(Site, OSVersionUnknownAfterThreeFailedTries) {
  int tries = 0;
  auto h = Make({.KernelRelease = [&] {
                   ++tries;
                   return Result<std::string>(Err("no uname"));
                 },
                 .OSVersionRetryPause = 0ns});
  ASSERT_TRUE(h->Init());
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(Stored().OSVersion, "unknown");
  // A stored version stays when the tries fail again.
  h->MustUpdateSite([] {
    types::Site s;
    s.OSVersion = "6.1.0";
    return s;
  }());
  ASSERT_TRUE(Make({.KernelRelease = [] { return Result<std::string>(Err("no uname")); }, .OSVersionRetryPause = 0ns})->Init());
  EXPECT_EQ(Stored().OSVersion, "6.1.0");
  // The real kernel: the leading dotted number of `uname -r`.
  ASSERT_TRUE(Make()->Init());
  EXPECT_EQ(Stored().OSVersion, OSVersionOf(nwtest::Run("uname -r")));
}

TEST(SiteTexts, VersionsAddressesAndReleases) {
  EXPECT_EQ(SiteVersionText("3.272.0", track::Track("stable")), "3.272.0");
  EXPECT_EQ(SiteVersionText("3.272.0", track::Track("beta")), "3.272.0-beta");
  EXPECT_EQ(SiteVersionText("3.272.0", track::Track("experimental", "lab")), "3.272.0-experimental-lab");
  EXPECT_EQ(SiteVersionText("3.272.0", track::Track()), "3.272.0-");
  EXPECT_EQ(ConnectionURLs({"192.168.1.10", "10.0.0.5"}, 37080), "10.0.0.5:37080,192.168.1.10:37080");
  EXPECT_EQ(ConnectionURLs({"fe80::1", "10.0.0.5"}, 1), "10.0.0.5:1,fe80::1:1");
  EXPECT_EQ(ConnectionURLs({}, 37080), "");
  EXPECT_EQ(OSVersionOf("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(OSVersionOf("5.15.0"), "5.15.0");
  EXPECT_EQ(OSVersionOf("rc-1"), "unknown");
  EXPECT_EQ(OSVersionOf(""), "unknown");
  EXPECT_EQ(kGQLVersion, "10.0.2");
}

TEST_F(Site, ConnectionURLsFromTheInterfaces) {
  network::Interface eth;
  eth.Name = "eth0";
  eth.IPv4 = {{0xC0A8010A, 0xFFFFFF00}, {0x0A000005, 0xFF000000}};
  eth.IPv6 = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}};
  auto h = Make({.Interfaces = [eth] { return Result<std::vector<network::Interface>>(std::vector{eth}); }});
  ASSERT_TRUE(h->Init());
  ASSERT_TRUE(h->StartConnectionURLs(Context::Background()));
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_EQ(Stored().ConnectionURLs, "10.0.0.5:37080,192.168.1.10:37080,2001:db8::1:37080");
  (void)h->Stop();
  // No interface gives the empty text; a listing failure is logged.
  auto none = Make({.Interfaces = [] { return Result<std::vector<network::Interface>>(Err("no netlink")); }});
  ASSERT_TRUE(none->Init());
  none->updateConnectionURLs();
  EXPECT_EQ(Stored().ConnectionURLs, "");
  EXPECT_EQ(log.Find(LogLevel::Warn, "Could not retrieve list of interfaces: no netlink").size(), 1u);
}

TEST_F(Site, ThePublicAddressIsStoredOnlyWhenItIsAnAddress) {
  auto h = Make();
  ASSERT_TRUE(h->Init());
  ASSERT_TRUE(h->Start(Context::Background()));
  h->updatePublicIP(Context::Background());
  EXPECT_EQ(Stored().PublicIP, "203.0.113.7");
  cloud.Control("PUT", "/control/publicaddress", {{"text", "198.51.100.4\n"}});
  h->updatePublicIP(Context::Background());
  EXPECT_EQ(Stored().PublicIP, "203.0.113.7");
  EXPECT_EQ(log.Find(LogLevel::Warn, "198.51.100.4\n is not a valid IP").size(), 1u);
  // A stalled answer ends at the time-out; an oversized one is not read whole.
  auto quick = Make({.PublicAddressTimeout = 500ms});
  ASSERT_TRUE(quick->Init());
  ASSERT_TRUE(quick->Start(Context::Background()));
  cloud.SetFault("publicaddress", {{"stallMs", 3000}, {"times", 1}});
  quick->updatePublicIP(Context::Background());
  EXPECT_EQ(log.Find(LogLevel::Warn, "Could not connect to public IP service:").size(), 1u);
  cloud.SetFault("publicaddress", {{"status", 200}, {"body", std::string(5000, '1')}, {"times", 1}});
  quick->updatePublicIP(Context::Background());
  EXPECT_EQ(log.Find(LogLevel::Warn, "Could not retrieve public IP:").size(), 1u);
  (void)quick->Stop();
  (void)h->Stop();
}

TEST_F(Site, TheConnectionStateFollowsTheStream) {
  auto h = Make();
  ASSERT_TRUE(h->Init());
  observable::Property<bool> connected("c");
  connected.Update(false);
  ASSERT_TRUE(h->RegisterSiteConnection(Context::Background(), connected.Observe()));
  connected.Update(true);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Stored().HasInternetConnection == true; }));
  EXPECT_TRUE(h->GetAnnounceInfo().CloudConnected);
  connected.Update(false);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Stored().HasInternetConnection == false; }));
  EXPECT_EQ(log.Find(LogLevel::Warn, "Disconnected from cloud").size(), 1u);
  auto a = h->GetAnnounceInfo();
  EXPECT_EQ(a, (AnnounceInfo{siteID, "Lobby", "3.272.0", 37443, 4144, "org1", "", false, "10.0.2"}));
  (void)h->Stop();
}

TEST_F(Site, ScanRangesBasicAuthAndTheSiteVersion) {
  auto h = Make();
  ASSERT_TRUE(h->Init());
  auto empty = h->AddIPRange("none", {});
  EXPECT_EQ(empty.Err->Message(), "no entries in list");
  auto added = h->AddIPRange("lan", {"192.168.1.0/30"});
  ASSERT_TRUE(added) << added.Err->Message();
  EXPECT_EQ(added.Count, 4);
  h->DeleteIPRange("no-such-id");
  EXPECT_EQ(Stored().IPRanges->size(), 1u);
  EXPECT_TRUE(log.Find(LogLevel::Warn, "could not remove ip range").empty());
  h->DeleteIPRange(added.ID);
  EXPECT_TRUE(Stored().IPRanges->empty());

  ASSERT_TRUE(h->SetBasicAuthAllowed(true));
  EXPECT_EQ(basic->value, 1);
  EXPECT_EQ(Stored().AllowBasicAuth, true);

  types::Site in;
  in.Name = "kept";
  auto out = h->UpdateSiteVersion(in, track::Track("experimental", "lab"));
  EXPECT_EQ(out.SiteVersion, "3.272.0-experimental-lab");
  EXPECT_EQ(out.Name, "kept");
  EXPECT_EQ(Stored().SiteVersion, "3.272.0-experimental-lab");
}

TEST_F(Site, TheResetMarkerIsOwnerOnlyAndMadeOnce) {
  auto h = Make();
  ASSERT_TRUE(h->Init());
  ::umask(0);
  ASSERT_TRUE(h->ResetNodeward());
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("resetNW").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  (void)h->Stop();
  EXPECT_EQ(restarts, (std::vector<std::chrono::nanoseconds>{1s}));
  EXPECT_EQ(h->ResetNodeward().error().Message(), "resetNW already exists");
  EXPECT_EQ(log.Find(LogLevel::Info, "Restarting the service").size(), 1u);
}

TEST_F(Site, WithoutASiteInitFailsAndWithoutAKeyThereIsNoSigner) {
  auto h = Make();
  ASSERT_TRUE(h->Init());
  EXPECT_TRUE(h->SignPluginRequest({{"X-A", "1"}})->Has("X-Vexo-Pal-Site-Jwt"));
  // An empty database: no record, no provisioning handler, no signer.
  nwtest::TempDir other;
  auto db2 = database::MustOpenCreateDB(other.path);
  auto es2 = eventsource::Handler::New(db2);
  types::MustAddEntityTypes(*es2);
  auto none = Handler::New(db2, es2, nullptr, cfg, "quaybox", 37443, 4144, 1000, nullptr, nullptr, {.Time = time});
  auto r = none->Init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "there has to be a site at this stage no site present");
  EXPECT_EQ(none->Signer().error().Message(), "digital signature handler not set");
  EXPECT_EQ(none->SignPluginRequest({}).error().Message(), "failed to sign header, handler failed to initialize");
  none.reset();
  es2.reset();
  (void)db2->Close();
}

}  // namespace
}  // namespace nw::site::testing
