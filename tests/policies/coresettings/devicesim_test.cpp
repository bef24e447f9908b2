// The core settings against simulated devices, through the real registry,
// the device API client and the policy engine: every request as the devices
// recorded it, curl on the same device, the stored outcome read with the
// sqlite3 tool and Python's msgpack, and a table of three models by the
// twelve settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "deviceapi/quira/param.hpp"
#include "deviceapi/quira/users.hpp"
#include "inventory/devices/fixture.hpp"
#include "policies/coresettings/handler.hpp"
#include "policies/coresettings/settings_handlers.hpp"
#include "policies/policy/engine_fixture.hpp"
#include "support/peer.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace {

namespace cs = nw::coresettings;
namespace quira = nw::quira;
using nlohmann::json;
using nw::policy::deviceAdjustStatus;
using nw::policy::deviceCheckStatus;
using nw::testing::DeviceSim;
using nw::types::Device;
using nw::types::Policy;
using nw::types::VexoSettings;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

enum Unit { kCamera, kSpeaker, kIO, kE2E, kOffline, kFailing, kOlder, kCurl, kAuth, kCount };

const std::string kList = "/vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=";
// An update as the client sends it: the pairs sorted by name.
std::string Update(const std::string& pair) { return "/vexo-cgi/admin/param.cgi?" + pair + "&action=update"; }
const std::string kProbe = "/vexo-cgi/admin/pwdgrp.cgi?action=get";

struct Basic : quira::cgi::IAuthenticationObserver {
  bool IsBasicAllowed() const override { return true; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

class CoreSim : public nwtest::EngineTest {
 protected:
  static void SetUpTestSuite() {
    json devices = json::array();
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}});
    devices[kSpeaker]["model"] = "C7108";
    devices[kIO]["model"] = "T7111";
    devices[kOffline]["variants"] = {{"offline", true}};
    devices[kFailing]["variants"] = {
        {"answers", json::array({{{"path", "vexo-cgi/admin/param.cgi"}, {"status", 500}, {"body", "broken"}}})}};
    // An older device whose account change is refused: the older form
    // carries the password in its URL.
    devices[kOlder]["variants"] = {
        {"profile", "older"},
        {"answers", json::array({{{"path", "vexo-cgi/admin/pwdgrp.cgi"},
                                  {"queryContains", "action=update"},
                                  {"status", 200},
                                  {"body", "ERROR: account locked\n"}}})}};
    sim_ = new DeviceSim({.fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    EngineTest::SetUp();
    auto repo = std::make_shared<nw::devices::repositoryHandler>(store, std::make_shared<nwtest::FakePolicy>());
    nw::devices::HandlerDeps deps;
    deps.database = db;
    deps.eventSource = store;
    deps.deviceRepository = repo;
    deps.siteHandler = std::make_shared<nwtest::FakeSite>();
    deps.authenticationObserver = std::make_shared<nwtest::FakeAuthObserver>(true);
    registry = cs::RegistryOf(nw::devices::Handler::New(std::move(deps)));
    auto cgi = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), std::make_shared<Basic>());
    auto params = std::make_shared<cs::cgiHandler>(std::make_shared<quira::param::Handler>(cgi), registry);
    cs::HandlerOptions o;
    o.Time = time;
    core = cs::Handler::New({.events = store,
                             .cgiParamHandler = params,
                             .policies = nullptr,
                             .users = std::make_shared<quira::users::Handler>(cgi),
                             .devices = registry,
                             .options = o});
    for (auto& r : core->Handlers()) handlers[r.handler->String()] = r.handler;
  }

  static const nw::testing::SimDevice& Sim(Unit d) { return sim_->Device(d); }
  static std::string Serial(Unit d) { return Sim(d).serial; }
  // The stored record of a simulated device, reached as root.
  static Device Record(Unit d) {
    Device r = EngineTest::Dev(Serial(d));
    r.IP = Sim(d).address;
    r.PresentationURL = Sim(d).HttpURL();
    r.Username = "root";
    r.Password = "pass";
    json state = sim_->State(Serial(d));
    r.ModelName = "VEXO " + state["model"]["prodNbr"].get<std::string>();
    return r;
  }
  static std::string Param(Unit d, const std::string& name) {
    json state = sim_->State(Serial(d));
    for (const auto& [k, v] : state["params"].items())
      if (k == name) return v.is_object() ? v["value"].get<std::string>() : v.get<std::string>();
    return "<absent>";
  }
  // The targets a device recorded after `seq`, other than the probes
  // without credentials.
  static std::vector<std::string> Targets(Unit d, uint64_t seq) {
    std::vector<std::string> out;
    for (const auto& r : sim_->Requests(Serial(d), seq)) {
      bool auth = false;
      for (const auto& h : r["headers"])
        if (nw::EqualFold(h[0].get<std::string>(), "Authorization")) auth = true;
      if (auth) out.push_back(r["target"]);
    }
    return out;
  }
  static uint64_t Seq(Unit d) {
    json all = sim_->Requests(Serial(d));
    return all.empty() ? 0 : all.back()["seq"].get<uint64_t>();
  }

  // Runs `f`, advancing the fake clock a second at every wait; the waits.
  template <class F>
  int Drive(F f) {
    std::atomic<bool> done{false};
    auto fut = std::async(std::launch::async, [&] {
      f();
      done = true;
    });
    int waits = 0;
    while (!done)
      if (time->WaitForTimers(1, 20ms)) time->Advance(1s), ++waits;
    fut.get();
    return waits;
  }
  nw::policy::CheckResult Check(const std::string& h, Unit d, const Policy& p) {
    nw::policy::CheckResult r;
    waits = Drive([&] { r = handlers.at(h)->ExecuteCheck(ctx, Serial(d), p, nw::policy::trigger::Schedule); });
    return r;
  }
  nw::policy::AdjustResult Adjust(const std::string& h, Unit d, const Policy& p) {
    nw::policy::AdjustResult r;
    waits = Drive([&] { r = handlers.at(h)->ExecuteAdjust(ctx, Serial(d), p, {}, nw::policy::trigger::Schedule); });
    return r;
  }

  // Every row of a table as Python decodes it.
  std::map<std::string, json> Rows(const std::string& table) {
    std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"" + table + "\" ORDER BY id";
    int status = 0;
    std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(dir.File("nodeward.sqlite3")) + " " +
                                      nwtest::ShellQuote(sql) + " | /usr/bin/python3 " NW_SOURCE_DIR
                                      "/tests/storage/types/rows.py 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, json> rows;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto a = line.find(' '), b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      rows[line.substr(0, a)] = json::parse(line.substr(b + 1));
    }
    return rows;
  }

  const nw::Context ctx = nw::Context::Background();
  std::shared_ptr<cs::DeviceRegistry> registry;
  std::shared_ptr<cs::Handler> core;
  std::map<std::string, std::shared_ptr<nw::policy::SettingsHandler>> handlers;
  int waits = 0;
  static DeviceSim* sim_;
};

DeviceSim* CoreSim::sim_ = nullptr;

// Three models by twelve settings: the check before, the adjustment, the
// check after, and what the device then holds.
TEST_F(CoreSim, ThreeModelsByTwelveSettings) {
  using C = deviceCheckStatus;
  VexoSettings s;
  s.Bonjour = false;
  s.Ftp = true;
  s.SSH = true;
  s.KorviV2 = nw::types::KorviSetting::Sarplet;
  s.Upnp = false;
  s.UpnpNatTraversal = true;
  s.ZeroConf = false;
  s.HTTPAuthentication = nw::types::HTTPAuthentication::BasicDigest;
  s.AnonymousLogin = true;
  s.SystemLog = true;
  s.Audio = false;
  s.RootPassword = "n3w-Secret";
  Policy p;
  p.ID = "p";
  p.Settings = s;
  struct Row {
    const char* handler;
    const char* param;  // the parameter and its value after, or null
    const char* after;
    C camera, speaker, io;  // the check before
  } rows[] = {
      {"Bonjour", "Network.Bonjour.Enabled", "no", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust},
      {"Ftp", "Network.FTP.Enabled", "yes", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust},
      {"SSH", "Network.SSH.Enabled", "yes", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust},
      // The I/O module is one of the exempt models.
      {"Korvi", "RemoteService.Enabled", "sarplet", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMatch},
      {"Upnp", "Network.UPnP.Enabled", "no", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust},
      {"UpnpNatTraversal", "Network.UPnP.NATTraversal.Enabled", "yes", C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust},
      {"ZeroConf", "Network.ZeroConf.Enabled", "no", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust},
      {"HTTPAuthentication", "Network.HTTP.AuthenticationPolicy", "basic_digest", C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust},
      {"AnonymousLogin", "System.BoaProtViewer", "anonymous", C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust},
      {"SystemLog", "System.AccessLog", "On", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust},
      {"Audio", "Audio.A0.Enabled", "no", C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingDeviceNotSupported},
      {"Root Password", nullptr, nullptr, C::DeviceSettingMismatchAdjust, C::DeviceSettingMismatchAdjust,
       C::DeviceSettingMismatchAdjust},
  };
  for (Unit d : {kCamera, kSpeaker, kIO}) {
    Put(Record(d));
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.handler) + " on " + Serial(d));
      C want = d == kCamera ? row.camera : d == kSpeaker ? row.speaker : row.io;
      uint64_t seq = Seq(d);
      auto before = Check(row.handler, d, p);
      EXPECT_EQ(before.Status, want) << before.Error;
      EXPECT_EQ(waits, 0);
      if (before.Status != C::DeviceSettingMismatchAdjust) {
        // No request at all for the exempt model.
        if (std::string(row.handler) == "Korvi") {
          EXPECT_TRUE(Targets(d, seq).empty());
        }
        continue;
      }
      auto a = Adjust(row.handler, d, p);
      EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustSuccess) << a.Error;
      auto after = Check(row.handler, d, p);
      EXPECT_EQ(after.Status, C::DeviceSettingMatch) << after.Error;
      if (row.param) {
        EXPECT_EQ(Param(d, row.param), row.after);
      }
      if (std::string(row.handler) == "SSH") {
        // Exact targets: a list, an update, a list.
        EXPECT_EQ(Targets(d, seq), (std::vector<std::string>{kList + "Network.SSH.Enabled",
                                                             Update("Network.SSH.Enabled=yes"),
                                                             kList + "Network.SSH.Enabled"}));
      }
      if (std::string(row.handler) == "HTTPAuthentication") {
        // One request per check and per adjustment.
        EXPECT_EQ(Targets(d, seq).size(), 3u);
      }
      if (std::string(row.handler) == "Audio") {
        std::vector<std::string> updates;
        for (const auto& t : Targets(d, seq))
          if (t.ends_with("&action=update")) updates.push_back(t.substr(26, t.size() - 26 - 14));
        std::vector<std::string> want = {"AudioSource.A0.AudioSupport=no", "Audio.A0.Enabled=no"};
        if (d == kSpeaker) {
          for (int i = 1; i < 8; ++i) want.push_back("Audio.A" + std::to_string(i) + ".Enabled=no");
          want.push_back("Audio.DuplexMode=get");
        }
        EXPECT_EQ(updates, want);
        EXPECT_EQ(Param(d, "Audio.DuplexMode"), d == kSpeaker ? "get" : "<absent>");
      }
      if (std::string(row.handler) == "Root Password") {
        // The nodeward logs in as root: the record follows the device.
        Device stored = Read<Device>(Serial(d));
        EXPECT_EQ(stored.Password, "n3w-Secret");
        EXPECT_EQ(stored.HasDefaultPassword, false);
      }
    }
  }
}

// A device that answers nothing: 11 attempts 1 s apart on the fake clock,
// then status 5; HTTP authentication asks once.
TEST_F(CoreSim, OfflineAndFailingDevices) {
  Put(Record(kOffline));
  auto p = Pol("p", {nwtest::vs::SSH, nwtest::vs::HTTPAuthentication}, {});
  auto c = Check("SSH", kOffline, p);
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingDeviceNotAvailable);
  EXPECT_EQ(c.Error, "");
  EXPECT_EQ(waits, 11);
  c = Check("HTTPAuthentication", kOffline, p);
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingDeviceNotAvailable);
  EXPECT_EQ(waits, 0);
  auto a = Adjust("SSH", kOffline, p);
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustDeviceNotAvailable);
  EXPECT_FALSE(a.Error.empty());

  // A device that answers with an error: 11 recorded requests.
  Put(Record(kFailing));
  uint64_t seq = Seq(kFailing);
  c = Check("SSH", kFailing, p);
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_THAT(c.Error, HasSubstr("500"));
  EXPECT_EQ(waits, 11);
  DeviceSim::WaitFor([&] { return Targets(kFailing, seq).size() >= 11; }, 5s);
  EXPECT_EQ(Targets(kFailing, seq), std::vector<std::string>(11, kList + "Network.SSH.Enabled"));
}

// curl with Digest sends the nodeward's target byte for byte and reads
// what the nodeward wrote.
TEST_F(CoreSim, CurlReadsTheSameParameter) {
  if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  Put(Record(kCurl));
  auto p = Pol("p", {nwtest::vs::SSH}, {});
  p.Settings->SSH = true;
  uint64_t seq = Seq(kCurl);
  ASSERT_EQ(Check("SSH", kCurl, p).Status, deviceCheckStatus::DeviceSettingMismatchAdjust);
  auto curl = [&] {
    return nwtest::Run("curl -s --digest -u root:pass " +
                       nwtest::ShellQuote(Sim(kCurl).HttpURL() +
                                          "vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=Network.SSH.Enabled"));
  };
  EXPECT_EQ(curl(), "Network.SSH.Enabled=no\n");
  DeviceSim::WaitFor([&] { return Targets(kCurl, seq).size() >= 2; }, 5s);
  auto targets = Targets(kCurl, seq);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], targets[1]);
  ASSERT_EQ(Adjust("SSH", kCurl, p).Status, deviceAdjustStatus::DeviceAdjustSuccess);
  EXPECT_EQ(curl(), "Network.SSH.Enabled=yes\n");
}

// What a client is asked for once the nodeward changed the policy.
TEST_F(CoreSim, AuthenticationPolicyDrivesTheChallenges) {
  if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  Put(Record(kAuth));
  auto challenges = [&] {
    std::string out = nwtest::Run("curl -s -o /dev/null -D - " +
                                  nwtest::ShellQuote(Sim(kAuth).HttpURL() + "vexo-cgi/admin/param.cgi?action=list"));
    std::vector<std::string> schemes;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (nw::EqualFold(line.substr(0, 17), "WWW-Authenticate:")) schemes.push_back(line.substr(18, line.find(' ', 18) - 18));
    return schemes;
  };
  using H = nw::types::HTTPAuthentication;
  struct Case {
    H value;
    std::vector<std::string> schemes;
  } cases[] = {{H::Basic, {"Basic"}}, {H::BasicDigest, {"Digest", "Basic"}}, {H::Digest, {"Digest"}}};
  for (const auto& c : cases) {
    auto p = Pol("p", {}, {});
    p.Settings->HTTPAuthentication = c.value;
    auto a = Adjust("HTTPAuthentication", kAuth, p);
    ASSERT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustSuccess) << a.Error;
    EXPECT_EQ(challenges(), c.schemes);
    // The nodeward still gets in, whichever scheme it is asked for.
    EXPECT_EQ(Check("HTTPAuthentication", kAuth, p).Status, deviceCheckStatus::DeviceSettingMatch);
  }
}

// The engine end to end: Bonjour off turns the device's switch to "no" and
// the connection ends Applied; a refused root password change on an older
// device ends in error without the password anywhere in the stored row.
TEST_F(CoreSim, EngineAppliesAndStoresStatuses) {
  if (!nwtest::HaveTool("sqlite3") || !nwtest::HaveTool("/usr/bin/python3"))
    NW_PEER_MISSING("sqlite3 or /usr/bin/python3 missing");
  nwtest::LogCapture logs;
  Put(Record(kE2E));
  Put(Record(kOlder));
  auto bonjour = Pol("B", {nwtest::vs::Bonjour}, {Serial(kE2E)});
  bonjour.Settings->Bonjour = false;
  Put(bonjour);
  auto root = Pol("R", {nwtest::vs::RootPassword}, {Serial(kOlder)});
  root.Settings->RootPassword = "n3w-Secret";
  Put(root);
  Make();
  core->RegisterHandlers(*engine);
  ASSERT_TRUE(engine->Start(ctx));
  engine->CheckPolicies({}, {});
  // The refused change's detail is stored with its connection's row, which
  // may be written after the status reads as settled.
  auto refusal_stored = [&] {
    auto rows = Rows("Policy");
    if (rows.count("R") == 0) return false;
    auto& conns = rows["R"]["DeviceConnections"];
    return conns.is_array() && !conns.empty() && conns[0]["DetailedStatus"].size() == 1;
  };
  ASSERT_TRUE(Settle([&] {
    return StatusOf("B", Serial(kE2E)) == nwtest::PolicyStatus::Applied &&
           (StatusOf("R", Serial(kOlder)) == nwtest::PolicyStatus::AppliedWithError ||
            StatusOf("R", Serial(kOlder)) == nwtest::PolicyStatus::Unsatisfied) &&
           refusal_stored();
  })) << int(StatusOf("R", Serial(kOlder)));
  EXPECT_EQ(Param(kE2E, "Network.Bonjour.Enabled"), "no");

  auto rows = Rows("Policy");
  ASSERT_EQ(rows.count("R"), 1u);
  EXPECT_THAT(rows["R"].dump(), Not(HasSubstr("n3w-Secret")));
  const auto& conn = rows["R"]["DeviceConnections"][0];
  ASSERT_EQ(conn["DetailedStatus"].size(), 1u);
  EXPECT_EQ(conn["DetailedStatus"][0]["Setting"], "RootPassword");
  EXPECT_NE(conn["DetailedStatus"][0]["Status"], 0);
  EXPECT_THAT(conn["DetailedStatus"][0]["StatusText"].get<std::string>(), HasSubstr("account locked"));
  EXPECT_THAT(conn["StatusText"].get<std::string>(), ::testing::StartsWith("RootPassword: "));
  EXPECT_EQ(rows["B"]["DeviceConnections"][0]["Status"], 3);
  EXPECT_EQ(rows["B"]["DeviceConnections"][0]["DetailedStatus"][0],
            (json{{"Setting", "Bonjour"}, {"Status", 0}, {"StatusText", ""}}));
  // The older device's request carried the password; no log line does.
  bool sawPassword = false;
  for (const auto& r : sim_->Requests(Serial(kOlder)))
    if (r["target"].get<std::string>().find("pwd=n3w-Secret") != std::string::npos) sawPassword = true;
  EXPECT_TRUE(sawPassword);
  for (const auto& m : logs.Messages()) EXPECT_THAT(m, Not(HasSubstr("n3w-Secret")));
  EXPECT_EQ(Read<Device>(Serial(kOlder)).Password, "pass");
  ASSERT_TRUE(engine->Stop());
}

}  // namespace
