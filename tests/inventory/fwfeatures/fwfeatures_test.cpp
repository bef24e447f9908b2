// Feature-flag synchronisation against simulated devices (featureflag.cgi)
// and the simulated feature-flag service: the requests each device costs,
// the exact bodies (checked by jq and Python's json), the traits, the
// failures that leave a device alone, the local time text against `date`,
// and the once-per-process daily loop on the fake clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/cloudenv/table.hpp"
#include "httpclient/curl_transport.hpp"
#include "inventory/fwfeatures/handler.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace ff = nw::fwfeatures;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The values serve as positions in both the simulated fleet and registry->devices, so the two must
// be filled in this order. kCount is the fleet size; a new kind goes before it.
enum Dev { kSwitch, kMatch, kNoPassword, kBadValue, kNoChange, kCount };

// Hands the handler a copy of the list taken under the lock, so a pass works on its own snapshot.
// SetUp fills the list before a handler exists.
class FakeRegistry : public ff::SiteDevices {
 public:
  std::vector<nw::types::DeviceWithModel> AllDevicesPartOfSite() override {
    std::lock_guard l(mu);
    return devices;
  }
  std::mutex mu;
  std::vector<nw::types::DeviceWithModel> devices;
};

// The two simulators are started once and shared by the tests of the suite. What a test can change
// in them (flags, recorded requests, service answers) is put back in SetUp, so the tests do not
// depend on their order.
class FeatureFlags : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    json devices = json::array();
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}});
    // A flag answered with a text for its value.
    devices[kBadValue]["variants"] = {
        {"answers", json::array({{{"path", "vexo-cgi/featureflag.cgi"},
                                  {"bodyContains", "listAll"},
                                  {"status", 200},
                                  {"contentType", "application/json"},
                                  {"body", R"({"apiVersion":"1.0","data":{"flags":[{"name":"ntp_nts_support","value":"yes"}]}})"}}})}};
    // Accepts a set and changes nothing.
    devices[kNoChange]["variants"] = {{"answers", json::array({{{"path", "vexo-cgi/featureflag.cgi"},
                                                               {"bodyContains", "\"set\""},
                                                               {"status", 200},
                                                               {"contentType", "application/json"},
                                                               {"body", R"({"apiVersion":"1.0","data":{}})"}}})}};
    // The fleet is fixed here, so the variants above must be in the array before the simulator is
    // built.
    sim = new nw::testing::DeviceSim({.fleet = {{"rootPassword", "pass"}, {"devices", devices}}});
    cloud = new nw::testing::CloudSim();
  }
  static void TearDownTestSuite() {
    delete sim;
    delete cloud;
  }

  void SetUp() override {
    auto table = nw::cloudenv::LoadFile(cloud->SettingsFile());
    ASSERT_TRUE(table) << table.error().Message();
    url = *table->ServiceURL(nw::cloudenv::service::FeatureFlags, "prod");
    key = *table->APIKey(nw::cloudenv::service::FeatureFlags, "prod");
    // Address, key and trust anchors come from the same settings table of the simulated cloud, so
    // the client and the service it talks to belong together.
    client = std::make_shared<nw::httpclient::Client>(
        nw::httpclient::NewCloudClient(nullptr, {.ExtraRootCAsPEM = table->TrustAnchorsPEM()}));
    registry = std::make_shared<FakeRegistry>();
    for (int i = 0; i < kCount; ++i) {
      const auto& d = sim->Device(i);
      nw::types::DeviceWithModel w;
      w.Device.DeviceID = d.serial;
      w.Device.PresentationURL = d.HttpURL();
      w.Device.ModelName = "VEXO P7101";
      w.Device.FirmwareVersion = "11.9.60";
      w.Device.HardwareID = "2A1.1";
      // Only this device has a sales unit. The others leave the field unset, and the trait test
      // expects a 0 for them.
      if (i == kSwitch) w.Device.SalesUnitID = 4711;
      w.Device.Username = "root";
      if (i != kNoPassword) w.Device.Password = "pass";
      registry->devices.push_back(w);
      // An earlier test may have switched flags on the shared simulator, so each test begins from
      // these four values again.
      sim->PatchState(d.serial, {{"flags", {{"ntp_nts_support", true}, {"webrtc_streaming", false},
                                            {"mqtt_event_compression", false}, {"modern_web_ui", true}}}});
      sim->ClearRequests(d.serial);
    }
    cloud->ClearRequests();
    // The defaults equal the devices' own values for the two flags they share, so kMatch needs no
    // set. not_on_devices is a flag the devices do not list and must not turn up in a set. The
    // identities, keyed by serial, give kSwitch two differences and kNoChange one.
    cloud->Control("PUT", "/control/featureflags",
                   {{"defaults", {{"ntp_nts_support", true}, {"webrtc_streaming", false}, {"not_on_devices", true}}},
                    {"identities", {{sim->Device(kSwitch).serial, {{"ntp_nts_support", false}, {"webrtc_streaming", true}}},
                                    {sim->Device(kNoChange).serial, {{"modern_web_ui", false}}}}}});
  }

  // Each call builds a new handler over the same registry, client and clock. The fixed 239 extra
  // minutes make the pause between passes predictable: 1320 + 239 = 1559 minutes.
  std::unique_ptr<ff::Handler> Make(const std::string& machineID = "machine-1", nw::track::Track t = nw::track::Track("alpha")) {
    return std::make_unique<ff::Handler>(registry, machineID, nw::mode::Mode("quaybox"), t, client,
                                         ff::Options{.ServiceURL = url, .EnvironmentKey = key, .Time = time,
                                                     .ExtraMinutes = [] { return 239; }});
  }
  // Returns the bodies in the order the device received them, so a test can compare the whole
  // exchange and not just its length.
  std::vector<std::string> DeviceBodies(int i) {
    std::vector<std::string> out;
    for (const auto& r : sim->Requests(sim->Device(i).serial))
      // The challenge answers of the first request do not count.
      if (r["path"].get<std::string>().find("featureflag.cgi") != std::string::npos && r["status"] != 401)
        out.push_back(r["body"].get<std::string>());
    return out;
  }
  // Each element is the whole recorded request, with its path and headers beside the body, so
  // callers still pick out the part they need.
  json CloudBodies() {
    json out = json::array();
    for (const auto& r : cloud->Requests("featureflags")) out.push_back(r);
    return out;
  }
  // Reads the flag from the simulator's state, which shows the effect of a set and not merely that
  // one was sent.
  bool DeviceFlag(int i, const std::string& name) {
    return sim->State(sim->Device(i).serial)["flags"][name].get<bool>();
  }

  static inline nw::testing::DeviceSim* sim = nullptr;
  static inline nw::testing::CloudSim* cloud = nullptr;
  std::string url, key;
  std::shared_ptr<nw::httpclient::Client> client;
  std::shared_ptr<FakeRegistry> registry;
  // Googletest builds a new fixture object for each test, so the clock starts afresh while the
  // static simulators live on.
  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>();
};

TEST_F(FeatureFlags, OnePassSwitchesWhatDiffersAndLeavesTheRestAlone) {
  nwtest::LogCapture cap;
  bool before = DeviceFlag(kSwitch, "webrtc_streaming");
  // If the flag were already on, the later check that it was switched on would prove nothing.
  ASSERT_FALSE(before);
  Make()->syncOnce(nw::Context::Background());

  // List, set (only the flags that differ, sorted), list again.
  EXPECT_THAT(DeviceBodies(kSwitch),
              ElementsAre(R"({"apiVersion":"1.0","method":"listAll"})",
                          R"({"apiVersion":"1.0","method":"set","params":{"context":" ","flagValues":{"ntp_nts_support":false,"webrtc_streaming":true}}})",
                          R"({"apiVersion":"1.0","method":"listAll"})"));
  EXPECT_FALSE(DeviceFlag(kSwitch, "ntp_nts_support"));
  EXPECT_TRUE(DeviceFlag(kSwitch, "webrtc_streaming"));
  // The text pairs the values of the first list with those of the second, so it reports what the
  // device really did and not what was asked of it.
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Info, "Set feature flags for device " + sim->Device(kSwitch).serial)[0],
            "Set feature flags for device " + sim->Device(kSwitch).serial +
                ": ntp_nts_support(true -> false), webrtc_streaming(false -> true)\n");
  // Already equal: one list and one service request; no password: nothing.
  EXPECT_EQ(DeviceBodies(kMatch).size(), 1u);
  // Not even an unauthenticated request may reach this device, so the raw record is checked here;
  // DeviceBodies would hide a 401.
  EXPECT_TRUE(sim->Requests(sim->Device(kNoPassword).serial).empty());
  // A value that is no boolean refuses the list; nothing is set.
  EXPECT_EQ(DeviceBodies(kBadValue).size(), 1u);
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Info, "Could not synchronize feature flags for device " +
                                                  sim->Device(kBadValue).serial + ". Error was: invalid flag value in response")
                .size(),
            1u);
  // A set that changed nothing on the device: the line ends with no list.
  EXPECT_EQ(DeviceBodies(kNoChange).size(), 3u);
  // The exchange is list, set, list, but both lists are equal. diffFlags then gives an empty text,
  // and nothing follows the colon and space.
  EXPECT_EQ(cap.Find(nw::log::LogLevel::Info, "Set feature flags for device " + sim->Device(kNoChange).serial)[0],
            "Set feature flags for device " + sim->Device(kNoChange).serial + ": \n");
  // The service was asked about every device that had its flags read.
  json bodies = CloudBodies();
  // Of five devices, kNoPassword is never contacted and kBadValue fails while its list is read,
  // which leaves three requests to the service.
  ASSERT_EQ(bodies.size(), 3u);  // kSwitch, kMatch, kNoChange
  for (const auto& r : bodies) {
    std::string key_seen;
    for (const auto& h : r["headers"])
      if (nw::EqualFold(h[0].get<std::string>(), "X-Environment-Key")) key_seen = h[1];
    EXPECT_EQ(key_seen, key);
  }
  // The environment key is a secret of the service and must not appear in a log line, whatever its
  // level.
  for (const auto& m : cap.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr(key)));
}

TEST_F(FeatureFlags, TheServiceBodyHoldsTheTraitsInOrderFullySorted) {
  auto h = Make("machine-1");
  h->syncOnce(nw::Context::Background());
  // Devices are handled in registry order, so record 0 belongs to kSwitch and record 1 to kMatch.
  json rec = CloudBodies()[0];
  ASSERT_EQ(rec["path"], "/api/v1/identities/");
  json body = rec["body"];
  EXPECT_EQ(body["identifier"], sim->Device(kSwitch).serial);
  std::vector<std::string> keys;
  for (const auto& t : body["traits"]) keys.push_back(t["trait_key"]);
  // Sorting applies to the keys inside each object. The traits are an array and keep this order,
  // which the index checks below rely on.
  EXPECT_THAT(keys, ElementsAre("DeploymentRing", "DeviceID", "ModelName", "FirmwareVersion", "IsVexoAtHome",
                                "HardwareID", "SalesUnitID", "LocalTime", "Mode", "SecondTier"));
  EXPECT_EQ(body["traits"][0]["trait_value"], "alpha");
  EXPECT_EQ(body["traits"][4]["trait_value"], true);
  EXPECT_EQ(body["traits"][6]["trait_value"], 4711);
  EXPECT_EQ(body["traits"][8]["trait_value"], "quaybox");
  EXPECT_EQ(body["traits"][9]["trait_value"], "machine-1");
  EXPECT_EQ(CloudBodies()[1]["body"]["traits"][6]["trait_value"], 0);  // no sales unit
  // The body as sent is its own fully sorted form.
  if (!nwtest::HaveTool("jq")) NW_PEER_MISSING("jq is not installed");
  // The simulator's record is already parsed, which loses the order of the keys. The text is
  // therefore built again with the same two methods and examined as a string.
  auto sent = nw::Must(ff::buildFlagsmithJSON("S1", h->buildTraitsList(registry->devices[kSwitch])));
  nwtest::TempDir dir;
  std::string file = dir.File("body.json");
  nw::Must(nw::WriteFile(file, sent, 0600));
  // jq -S sorts object keys and leaves arrays as they are, and -c drops the spaces. An unchanged
  // text shows that it was sorted and compact already; the added newline is the one jq prints.
  EXPECT_EQ(nwtest::Run("jq -S -c . " + nwtest::ShellQuote(file)), sent + "\n");
  // A second, independent serializer must agree. Python puts spaces after commas and colons by
  // default, so the separators are given explicitly.
  EXPECT_EQ(nwtest::Run("/usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), "
                        "sort_keys=True, separators=(\",\", \":\")))' " +
                        nwtest::ShellQuote(file)),
            sent + "\n");
}

TEST_F(FeatureFlags, SecondTierOnlyWhenTheMachineIDDiffers) {
  auto d = registry->devices[kSwitch];
  // With the machine ID equal to the device ID the trait is left out altogether, not sent empty,
  // so Mode becomes the last one.
  auto same = Make(d.Device.DeviceID)->buildTraitsList(d);
  EXPECT_EQ(same.back().Key, "Mode");
  auto other = Make("machine-2")->buildTraitsList(d);
  EXPECT_EQ(other.back().Key, "SecondTier");
  EXPECT_EQ(other.back().Value, "machine-2");
}

TEST_F(FeatureFlags, ServiceRefusalsAreLoggedPerDevice) {
  nwtest::LogCapture cap;
  struct {
    json fault;
    const char* error;
  } cases[] = {
      {{{"status", 401}, {"body", "{\"detail\":\"Invalid\"}"}}, "non-OK HTTP status: 401"},
      {{{"status", 500}, {"body", "boom"}}, "non-OK HTTP status: 500"},
      {{{"status", 200}, {"body", "{\"flags\": [{\"feature\""}}, "could not parse Flagsmith response: "},
  };
  for (const auto& c : cases) {
    // The fault stays in force until it is cleared, so all three devices that reach the service in
    // this pass meet it.
    cloud->SetFault("featureflags", c.fault);
    Make()->syncOnce(nw::Context::Background());
    cloud->ClearFault("featureflags");
    // kBadValue is not in this list because its own list is refused before the service is asked,
    // so its line carries another error.
    for (int i : {kSwitch, kMatch, kNoChange})
      EXPECT_EQ(cap.Find(nw::log::LogLevel::Info, "Could not synchronize feature flags for device " +
                                                      sim->Device(i).serial + ". Error was: " + c.error)
                    .size(),
                1u)
          << c.error;
    cap.Entries();
  }
  // Nothing was set on any device.
  EXPECT_TRUE(DeviceFlag(kSwitch, "ntp_nts_support"));
}

TEST(Texts, LocalTimeInRFC850FormMatchesDate) {
  if (!nwtest::HaveTool("date")) NW_PEER_MISSING("date is not installed");
  const char* old = std::getenv("TZ");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = old ? old : "";
  for (const char* tz : {"UTC", "Europe/Stockholm", "America/New_York", "Asia/Kolkata"}) {
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has read; tzset makes it take up the new TZ before the next
    // conversion.
    tzset();
    // A winter time, a summer time and the last second of 1999 in UTC. The first two need
    // different zone names, such as CET and CEST for Stockholm. The third is already 1 January
    // 2000 in Kolkata, so the two-digit year must read 00.
    for (int64_t secs : {1767603600LL, 1783332000LL, 946684799LL}) {
      // LC_ALL=C keeps the weekday and month names English whatever the locale of the machine
      // running the test.
      std::string want = nwtest::Run("LC_ALL=C TZ=" + std::string(tz) + " date -d @" + std::to_string(secs) +
                                     " '+%A, %d-%b-%y %H:%M:%S %Z'");
      EXPECT_EQ(ff::RFC850(nw::FromUnixNano(secs * 1000000000LL)) + "\n", want) << tz << " " << secs;
    }
  }
  // Unset and empty are different: an empty TZ means UTC, so a variable that was absent must be
  // removed again and not set to the empty copy.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Texts, DiffAndValueForms) {
  // Flags are paired by name and not by position: the second list has another order, and c, equal
  // in both, is left out.
  EXPECT_EQ(ff::diffFlags({{"a", true}, {"b", false}, {"c", true}}, {{"c", true}, {"b", true}, {"a", false}}),
            "a(true -> false), b(false -> true)");
  EXPECT_EQ(ff::diffFlags({{"a", true}}, {{"a", true}}), "");
  // The form is that of Go's value printing: map keys sorted, list elements separated by spaces,
  // strings without quotes and null as <nil>.
  EXPECT_EQ(ff::ValueText(json::parse(R"({"message":"x y","code":2001,"list":[1,"a",null,1.5]})")),
            "map[code:2001 list:[1 a <nil> 1.5] message:x y]");
}

// The only test that starts the loop: the guard is for the whole process.
TEST_F(FeatureFlags, StartRunsOncePerProcessAndThenAboutDaily) {
  nwtest::LogCapture cap;
  auto h = Make();
  nw::TimePoint t0 = time->Now();
  ASSERT_TRUE(h->Start(nw::Context::Background()));
  // The refusal comes from a different handler object, which shows that the guard does not belong
  // to the instance.
  EXPECT_FALSE(Make()->Start(nw::Context::Background()));
  // The loop arms its timer after a pass, so a waiting timer means that the first pass is complete
  // and the counts below are stable.
  ASSERT_TRUE(time->WaitForTimers(1, 30s));
  EXPECT_TRUE(cap.Has("Periodic synchronization of FW-features was started"));
  EXPECT_TRUE(cap.Has("Synchronized FW-features with Flagsmith. Next sync: " + ff::RFC850(t0 + 1559min)));
  EXPECT_EQ(CloudBodies().size(), 3u);
  // One second short of the pause nothing may run; the next step of one second makes it due.
  time->Advance(1559min - 1s);
  EXPECT_EQ(CloudBodies().size(), 3u);
  time->Advance(1s);
  ASSERT_TRUE(time->WaitForTimers(1, 30s));
  // The second pass asks again for the same three devices, although kSwitch already has its flags:
  // each pass compares afresh.
  EXPECT_EQ(CloudBodies().size(), 6u);
  // The loop uses the fixture's clock, client and registry, so it must have ended before the test
  // lets go of them.
  ASSERT_TRUE(h->Stop(5s));
  // The pause stays within 22 h and 25 h 59 min.
  for (int extra : {-5, 0, 100, 239, 500}) {
    auto p = std::make_unique<ff::Handler>(registry, "", nw::mode::Mode("quaybox"), nw::track::Track("alpha"), client,
                                           ff::Options{.ExtraMinutes = [extra] { return extra; }})
                 ->nextPause();
    EXPECT_GE(p, 1320min);
    EXPECT_LE(p, 1559min);
  }
}

}  // namespace
