// The twelve handlers against a scripted device transport: registration,
// the parameter access and its retries on the fake clock, the result
// mapping, the list, Korvi and HTTP authentication rules, and the root
// password with its store, its restore and its secrets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deviceapi/quira/device.hpp"
#include "policies/coresettings/fixture.hpp"
#include "policies/coresettings/retryer.hpp"

namespace cstest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kList = "vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=";
// An update as the client sends it: the pairs sorted by name.
std::string Update(const std::string& pair) { return "vexo-cgi/admin/param.cgi?" + pair + "&action=update"; }

TEST_F(CoreSettingsTest, TwelveHandlersInTableOrder) {
  std::vector<std::string> names, fields;
  for (auto& r : core->Handlers()) {
    names.push_back(r.handler->String());
    auto o = r.handler->Options();
    EXPECT_EQ(o.MaxParallelJobs, 10u);
    EXPECT_FALSE(o.UtilizePolicyExecutionCategories);
    EXPECT_FALSE(o.ExtraTriggerCondition);
    // The template sets exactly the served field.
    std::vector<std::string> set;
    for (const auto& f : nw::record::DescribeRecord<VexoSettings>().fields)
      if (f.type->has(f.In(&r.tmpl))) set.push_back(std::string(f.name));
    ASSERT_EQ(set.size(), 1u) << r.handler->String();
    fields.push_back(set[0]);
    // Overlap: both blocks set the field, whatever the values.
    VexoSettings other, none;
    for (const auto& f : nw::record::DescribeRecord<VexoSettings>().fields)
      if (f.name == set[0]) f.type->emplace(f.In(&other));
    EXPECT_TRUE(r.handler->SettingsHasOverlap(r.tmpl, other)) << set[0];
    EXPECT_FALSE(r.handler->SettingsHasOverlap(r.tmpl, none)) << set[0];
    EXPECT_FALSE(r.handler->SettingsHasOverlap(none, r.tmpl)) << set[0];
  }
  EXPECT_THAT(names, ElementsAre("Bonjour", "Ftp", "SSH", "Korvi", "Upnp", "UpnpNatTraversal", "ZeroConf",
                                 "HTTPAuthentication", "AnonymousLogin", "SystemLog", "Audio", "Root Password"));
  EXPECT_THAT(fields, ElementsAre("Bonjour", "Ftp", "SSH", "KorviV2", "Upnp", "UpnpNatTraversal", "ZeroConf",
                                  "HTTPAuthentication", "AnonymousLogin", "SystemLog", "Audio", "RootPassword"));
}

// Each boolean kind reads and writes its parameter with its two texts.
TEST_F(CoreSettingsTest, BooleanSettingsAndTheirTexts) {
  struct Case {
    const char* handler;
    std::optional<bool> VexoSettings::*field;
    const char* param;
    const char* yes;
    const char* no;
  } cases[] = {
      {"Bonjour", &VexoSettings::Bonjour, "Network.Bonjour.Enabled", "yes", "no"},
      {"Ftp", &VexoSettings::Ftp, "Network.FTP.Enabled", "yes", "no"},
      {"SSH", &VexoSettings::SSH, "Network.SSH.Enabled", "yes", "no"},
      {"Upnp", &VexoSettings::Upnp, "Network.UPnP.Enabled", "yes", "no"},
      {"UpnpNatTraversal", &VexoSettings::UpnpNatTraversal, "Network.UPnP.NATTraversal.Enabled", "yes", "no"},
      {"ZeroConf", &VexoSettings::ZeroConf, "Network.ZeroConf.Enabled", "yes", "no"},
      {"AnonymousLogin", &VexoSettings::AnonymousLogin, "System.BoaProtViewer", "anonymous", "password"},
      {"SystemLog", &VexoSettings::SystemLog, "System.AccessLog", "On", "Off"},
  };
  Put(Dev("D1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    for (bool want : {true, false}) {
      const std::string mine = want ? c.yes : c.no, other = want ? c.no : c.yes;
      auto p = With(c.field, want);
      ServeParams({{c.param, mine}});
      EXPECT_EQ(Check(c.handler, "D1", p).Status, deviceCheckStatus::DeviceSettingMatch);
      // Case matters, and an empty value is wrong too.
      for (std::string v : {other, nw::ToUpper(mine), std::string()}) {
        ServeParams({{c.param, v}});
        EXPECT_EQ(Check(c.handler, "D1", p).Status, deviceCheckStatus::DeviceSettingMismatchAdjust) << v;
      }
      ServeParams({});
      EXPECT_EQ(Check(c.handler, "D1", p).Status, deviceCheckStatus::DeviceSettingDeviceNotSupported);

      ServeParams({{c.param, other}});
      auto before = transport->Requests().size();
      EXPECT_EQ(Adjust(c.handler, "D1", p).Status, deviceAdjustStatus::DeviceAdjustSuccess);
      // One update and no read first.
      auto paths = Paths();
      ASSERT_EQ(paths.size(), before + 1);
      EXPECT_EQ(paths.back(), Update(std::string(c.param) + "=" + mine));
      EXPECT_EQ(params[c.param], mine);
    }
  }
}

// A registry that says the device is off the network: 11 attempts, 1 s
// apart, none of which reaches the device.
TEST_F(CoreSettingsTest, UnreachableDeviceIsRetriedElevenTimes) {
  nwtest::LogCapture logs;
  for (auto mark : {0, 1, 2}) {
    Device d = Dev("D1");
    if (mark == 0) d.NetworkStatus = nw::types::NetworkStatus::NotReachable;
    if (mark == 1) d.IsPartOfSite = false;
    if (mark == 2) d.CredentialsStatus = false;
    Put(d);
    ServeParams({{"Network.SSH.Enabled", "no"}});
    auto r = Check("SSH", "D1", With(&VexoSettings::SSH, false));
    EXPECT_EQ(r.Status, deviceCheckStatus::DeviceSettingCheckFailed);
    EXPECT_EQ(r.Error, "device access is not OK, e.g. credential, connection or not part of site, D1");
    EXPECT_EQ(lastWaits, 11);
    EXPECT_TRUE(transport->Requests().empty());
    Put(Dev("D1"));
  }
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Debug, "RETRY: making call nbr: ").size(), 33u);
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "RETRY: The policy job failed on device: D1").size(), 3u);

  auto missing = Adjust("SSH", "nope", With(&VexoSettings::SSH, false));
  EXPECT_EQ(missing.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_EQ(missing.Error, "unknown device nope");
  EXPECT_EQ(lastWaits, 11);
}

// A call that fails once and then works ends at the second call.
TEST_F(CoreSettingsTest, RetryEndsAtTheFirstSuccess) {
  Put(Dev("D1"));
  std::atomic<int> calls{0};
  transport->SetAnswer([&](const quiratest::Recorded&) -> nw::Result<http::Response> {
    if (calls++ == 0) return quiratest::Reply(503, "");
    return quiratest::Reply(200, "Network.FTP.Enabled=no\n");
  });
  EXPECT_EQ(Check("Ftp", "D1", With(&VexoSettings::Ftp, false)).Status, deviceCheckStatus::DeviceSettingMatch);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lastWaits, 1);
}

// No answer at all: check status 5 without text, adjust status 2 with it.
// An error answer is a refusal: 3 and 1 with the text.
TEST_F(CoreSettingsTest, NoAnswerAndRefusalMapApart) {
  Put(Dev("D1"));
  transport->SetAnswer(
      [](const quiratest::Recorded&) -> nw::Result<http::Response> { return nw::Err("connection refused"); });
  auto c = Check("Bonjour", "D1", With(&VexoSettings::Bonjour, false));
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingDeviceNotAvailable);
  EXPECT_EQ(c.Error, "");
  EXPECT_EQ(transport->Requests().size(), 11u);
  auto a = Adjust("Bonjour", "D1", With(&VexoSettings::Bonjour, false));
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustDeviceNotAvailable);
  EXPECT_THAT(a.Error, HasSubstr("connection refused"));

  ServeParams({{"Network.Bonjour.Enabled", "yes"}});
  refuse = {"Network.Bonjour.Enabled"};
  a = Adjust("Bonjour", "D1", With(&VexoSettings::Bonjour, false));
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_EQ(a.Error,
            "at least one parameter could not be set # Error: Error setting 'root.Network.Bonjour.Enabled' to 'no'!\n");
  EXPECT_EQ(lastWaits, 11);

  transport->SetAnswer([](const quiratest::Recorded&) { return quiratest::Reply(500, "boom"); });
  c = Check("Bonjour", "D1", With(&VexoSettings::Bonjour, false));
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_THAT(c.Error, HasSubstr("status 500"));

  // Only a device error that is itself the error counts as no answer.
  auto none = nw::quira::NewError("http://10.0.0.9/", 0, "dial");
  EXPECT_TRUE(cs::deviceDidNotAnswer(none));
  EXPECT_FALSE(cs::deviceDidNotAnswer(nw::Errorf("step: %w", none)));
  EXPECT_FALSE(cs::deviceDidNotAnswer(nw::quira::NewError("http://10.0.0.9/", 401, "no")));
  EXPECT_FALSE(cs::deviceDidNotAnswer(nw::Error("plain")));
  EXPECT_EQ(cs::checkFailure(nw::Errorf("step: %w", none)).Status, deviceCheckStatus::DeviceSettingCheckFailed);
}

// The audio list: required entries decide support, optional ones are
// passed over, only wrong values are written, and a failed write ends it.
TEST_F(CoreSettingsTest, AudioList) {
  Put(Dev("D1"));
  auto off = With(&VexoSettings::Audio, false), on = With(&VexoSettings::Audio, true);
  const std::map<std::string, std::string> camera = {{"AudioSource.A0.AudioSupport", "yes"},
                                                     {"Audio.A0.Enabled", "yes"}};
  ServeParams(camera);
  EXPECT_EQ(Check("Audio", "D1", on).Status, deviceCheckStatus::DeviceSettingMatch);
  EXPECT_EQ(Check("Audio", "D1", off).Status, deviceCheckStatus::DeviceSettingMismatchAdjust);
  // The first wrong entry ends the check.
  EXPECT_EQ(Paths().back(), kList + "AudioSource.A0.AudioSupport");

  auto before = Paths().size();
  EXPECT_EQ(Adjust("Audio", "D1", off).Status, deviceAdjustStatus::DeviceAdjustSuccess);
  auto paths = Paths();
  std::vector<std::string> updates;
  for (size_t i = before; i < paths.size(); ++i)
    if (paths[i].ends_with("&action=update")) updates.push_back(paths[i].substr(25, paths[i].size() - 25 - 14));
  EXPECT_THAT(updates, ElementsAre("AudioSource.A0.AudioSupport=no", "Audio.A0.Enabled=no"));
  // Every entry was read once: the ten of the list, no retries for the
  // missing ones.
  EXPECT_EQ(paths.size() - before, 12u);
  EXPECT_EQ(Check("Audio", "D1", off).Status, deviceCheckStatus::DeviceSettingMatch);

  // A speaker: eight channels and the duplex mode, which turns to "get".
  std::map<std::string, std::string> speaker = camera;
  for (int i = 1; i < 8; ++i) speaker["Audio.A" + std::to_string(i) + ".Enabled"] = "yes";
  speaker["Audio.DuplexMode"] = "full";
  speaker["Audio.A3.Enabled"] = "no";
  ServeParams(speaker);
  EXPECT_EQ(Check("Audio", "D1", on).Status, deviceCheckStatus::DeviceSettingMismatchAdjust);
  EXPECT_EQ(Adjust("Audio", "D1", off).Status, deviceAdjustStatus::DeviceAdjustSuccess);
  for (const auto& [k, v] : params) EXPECT_EQ(v, k == "Audio.DuplexMode" ? "get" : "no") << k;
  EXPECT_EQ(Adjust("Audio", "D1", on).Status, deviceAdjustStatus::DeviceAdjustSuccess);
  for (const auto& [k, v] : params) EXPECT_EQ(v, k == "Audio.DuplexMode" ? "full" : "yes") << k;

  // A refused write ends the adjustment: later entries stay.
  ServeParams(speaker);
  refuse = {"Audio.A2.Enabled"};
  auto a = Adjust("Audio", "D1", off);
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_THAT(a.Error, HasSubstr("Audio.A2.Enabled"));
  EXPECT_EQ(params["Audio.A1.Enabled"], "no");
  EXPECT_EQ(params["Audio.A4.Enabled"], "yes");
  EXPECT_EQ(params["Audio.DuplexMode"], "full");
  refuse.clear();

  // Without the audio-support parameter the setting does not apply; a wrong
  // entry before a missing required one is reported first.
  ServeParams({{"Audio.A0.Enabled", "yes"}});
  EXPECT_EQ(Check("Audio", "D1", on).Status, deviceCheckStatus::DeviceSettingDeviceNotSupported);
  ServeParams({{"AudioSource.A0.AudioSupport", "no"}});
  EXPECT_EQ(Check("Audio", "D1", on).Status, deviceCheckStatus::DeviceSettingMismatchAdjust);
  ServeParams({{"AudioSource.A0.AudioSupport", "yes"}});
  EXPECT_EQ(Check("Audio", "D1", on).Status, deviceCheckStatus::DeviceSettingDeviceNotSupported);
}

TEST_F(CoreSettingsTest, KorviValuesAndExemptModels) {
  Put(Dev("D1"));
  using K = nw::types::KorviSetting;
  for (auto [v, text] : {std::pair{K::Off, "no"}, {K::Sarplet, "sarplet"}, {K::Always, "yes"}}) {
    auto p = With(&VexoSettings::KorviV2, v);
    ServeParams({{"RemoteService.Enabled", text}});
    EXPECT_EQ(Check("Korvi", "D1", p).Status, deviceCheckStatus::DeviceSettingMatch);
    ServeParams({{"RemoteService.Enabled", "maybe"}});
    EXPECT_EQ(Check("Korvi", "D1", p).Status, deviceCheckStatus::DeviceSettingMismatchAdjust);
    EXPECT_EQ(Adjust("Korvi", "D1", p).Status, deviceAdjustStatus::DeviceAdjustSuccess);
    EXPECT_EQ(params["RemoteService.Enabled"], text);
  }
  ServeParams({});
  EXPECT_EQ(Check("Korvi", "D1", With(&VexoSettings::KorviV2, K::Off)).Status,
            deviceCheckStatus::DeviceSettingDeviceNotSupported);

  // The exempt models match without a request; a device without a model
  // name is not one of them.
  for (const auto& model : core->Options().Settings.KorviExemptModels) {
    EXPECT_EQ(model.size(), 10u);
    Put(Dev("X1", "root", model));
    auto n = transport->Requests().size();
    EXPECT_EQ(Check("Korvi", "X1", With(&VexoSettings::KorviV2, K::Always)).Status,
              deviceCheckStatus::DeviceSettingMatch);
    EXPECT_EQ(transport->Requests().size(), n);
  }
  Device unnamed = Dev("X2");
  unnamed.ModelName.reset();
  Put(unnamed);
  ServeParams({{"RemoteService.Enabled", "no"}});
  EXPECT_EQ(Check("Korvi", "X2", With(&VexoSettings::KorviV2, K::Always)).Status,
            deviceCheckStatus::DeviceSettingMismatchAdjust);

  auto missing = Check("Korvi", "nope", With(&VexoSettings::KorviV2, K::Off));
  EXPECT_EQ(missing.Status, deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_EQ(missing.Error, "Could not find device nope");
}

// A stored number outside the table fails the setting instead of ending
// the process, and asks the device nothing.
TEST_F(CoreSettingsTest, UnknownStoredNumbersFailTheSetting) {
  Put(Dev("D1"));
  ServeParams({{"RemoteService.Enabled", "no"}, {"Network.HTTP.AuthenticationPolicy", "basic"}});
  for (int v : {3, -1, 77}) {
    auto korvi = With(&VexoSettings::KorviV2, static_cast<nw::types::KorviSetting>(v));
    auto http = With(&VexoSettings::HTTPAuthentication, static_cast<nw::types::HTTPAuthentication>(v));
    auto c = Check("Korvi", "D1", korvi);
    EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingCheckFailed);
    EXPECT_EQ(c.Error, nw::Sprintf("Unknown value for Korvi encountered: %d", v));
    auto a = Adjust("Korvi", "D1", korvi);
    EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
    EXPECT_EQ(a.Error, c.Error);
    c = Check("HTTPAuthentication", "D1", http);
    EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingCheckFailed);
    EXPECT_EQ(c.Error, nw::Sprintf("Unknown value for HTTPAuthentication encountered: %d", v));
    a = Adjust("HTTPAuthentication", "D1", http);
    EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
    EXPECT_EQ(a.Error, c.Error);
  }
  EXPECT_TRUE(transport->Requests().empty());
}

// One request per check and per adjustment, never a retry.
TEST_F(CoreSettingsTest, HTTPAuthenticationOneRequest) {
  Put(Dev("D1"));
  using H = nw::types::HTTPAuthentication;
  for (auto [v, text] : {std::pair{H::Basic, "basic"}, {H::Digest, "digest"}, {H::BasicDigest, "basic_digest"}}) {
    auto p = With(&VexoSettings::HTTPAuthentication, v);
    ServeParams({{"Network.HTTP.AuthenticationPolicy", "none"}});
    EXPECT_EQ(Check("HTTPAuthentication", "D1", p).Status, deviceCheckStatus::DeviceSettingMismatchAdjust);
    EXPECT_EQ(Adjust("HTTPAuthentication", "D1", p).Status, deviceAdjustStatus::DeviceAdjustSuccess);
    EXPECT_EQ(params["Network.HTTP.AuthenticationPolicy"], text);
    EXPECT_EQ(Check("HTTPAuthentication", "D1", p).Status, deviceCheckStatus::DeviceSettingMatch);
  }
  ServeParams({});
  auto p = With(&VexoSettings::HTTPAuthentication, H::Digest);
  EXPECT_EQ(Check("HTTPAuthentication", "D1", p).Status, deviceCheckStatus::DeviceSettingDeviceNotSupported);

  auto n = transport->Requests().size();
  transport->SetAnswer([](const quiratest::Recorded&) -> nw::Result<http::Response> { return nw::Err("refused"); });
  auto c = Check("HTTPAuthentication", "D1", p);
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingDeviceNotAvailable);
  EXPECT_EQ(lastWaits, 0);
  auto a = Adjust("HTTPAuthentication", "D1", p);
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustDeviceNotAvailable);
  EXPECT_EQ(lastWaits, 0);
  EXPECT_EQ(transport->Requests().size(), n + 2);
}

class RootPassword : public CoreSettingsTest {
 protected:
  Policy Pw(const std::string& pw) { return With(&VexoSettings::RootPassword, pw); }
  // Stores of device records fail until the test lifts it.
  void FailStores(bool on) {
    if (on)
      nw::Must(db->Exec("CREATE TRIGGER fail_device BEFORE UPDATE ON Device BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    else
      nw::Must(db->Exec("DROP TRIGGER fail_device"));
  }
};

TEST_F(RootPassword, CheckLogsInAsRoot) {
  Put(Dev("D1", "service"));
  registry->rootPassword = "s3cret";
  EXPECT_EQ(Check("Root Password", "D1", Pw("s3cret")).Status, deviceCheckStatus::DeviceSettingMatch);
  EXPECT_EQ(Check("Root Password", "D1", Pw("other")).Status, deviceCheckStatus::DeviceSettingMismatchAdjust);
  EXPECT_THAT(registry->checks, ElementsAre("root:s3cret", "root:other"));
  registry->checkError = nw::Errorf("GET http://root:other@10.0.0.9/: timeout other");
  auto c = Check("Root Password", "D1", Pw("other"));
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_THAT(c.Error, Not(HasSubstr("other")));
  EXPECT_THAT(c.Error, HasSubstr("timeout"));
  c = Check("Root Password", "nope", Pw("other"));
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingCheckFailed);
  EXPECT_EQ(c.Error, "Device could not be found in the database");
}

// An empty policy password is never written.
TEST_F(RootPassword, EmptyPasswordIsNeverWritten) {
  Put(Dev("D1"));
  ServeParams({});
  auto c = Check("Root Password", "D1", Pw(""));
  EXPECT_EQ(c.Status, deviceCheckStatus::DeviceSettingMismatchNoAdjust);
  EXPECT_EQ(c.Error, "policy root password is empty");
  auto a = Adjust("Root Password", "D1", Pw(""));
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_EQ(a.Error, "policy root password is empty");
  EXPECT_TRUE(transport->Requests().empty());
  EXPECT_TRUE(registry->checks.empty());
}

TEST_F(RootPassword, AdjustKeepsTheStoredCredentialsInStep) {
  ServeParams({});
  struct Case {
    std::string user, password;
    bool storesPassword, isDefault;
  } cases[] = {{"root", "n3w", true, false}, {"root", "wolk", true, true}, {"service", "n3w", false, false},
               {"service", "wolk", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + " " + c.password);
    Device d = Dev("D1", c.user);
    d.HasDefaultPassword = !c.isDefault;
    Put(d);
    accountChanges.clear();
    auto a = Adjust("Root Password", "D1", Pw(c.password));
    EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustSuccess) << a.Error;
    ASSERT_EQ(accountChanges.size(), 1u);
    EXPECT_EQ(accountChanges[0], c.user + ":pass action=update&user=root&pwd=" + c.password);
    Device stored = Read("D1");
    EXPECT_EQ(stored.Password, c.storesPassword ? c.password : "pass");
    EXPECT_EQ(stored.HasDefaultPassword, c.isDefault);
  }
  // A refused change stores nothing, and its text carries no password.
  refuseAccounts = true;
  Device d = Dev("D1");
  Put(d);
  auto a = Adjust("Root Password", "D1", Pw("n3wer"));
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_THAT(a.Error, Not(HasSubstr("n3wer")));
  EXPECT_THAT(a.Error, Not(HasSubstr(":pass")));
  EXPECT_EQ(Read("D1").Password, "pass");

  auto missing = Adjust("Root Password", "nope", Pw("x"));
  EXPECT_EQ(missing.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_EQ(missing.Error, "Device could not be found in the database");
}

// The device took the new password but the record cannot be stored: three
// attempts 1 s apart, then the device gets the stored password back, logging
// in with the new one, and the setting fails.
TEST_F(RootPassword, FailedStoreSetsTheDeviceBack) {
  nwtest::LogCapture logs;
  ServeParams({});
  Put(Dev("D1", "root"));
  FailStores(true);
  auto a = Adjust("Root Password", "D1", Pw("n3w-secret"));
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_THAT(a.Error, ::testing::StartsWith("could not store the new root password: "));
  EXPECT_THAT(a.Error, HasSubstr("disk is full"));
  EXPECT_EQ(lastWaits, 2);
  EXPECT_THAT(accountChanges, ElementsAre("root:pass action=update&user=root&pwd=n3w-secret",
                                          "root:n3w-secret action=update&user=root&pwd=pass"));
  FailStores(false);
  EXPECT_EQ(Read("D1").Password, "pass");
  EXPECT_EQ(logs.Find(nw::log::LogLevel::Error, "could not store the new root password").size(), 1u);
  for (const auto& m : logs.Messages()) EXPECT_THAT(m, Not(HasSubstr("n3w-secret")));

  // Another user: nothing to set back with, the stored password still
  // works; the failure is reported all the same.
  Put(Dev("D2", "service"));
  accountChanges.clear();
  FailStores(true);
  a = Adjust("Root Password", "D2", Pw("n3w-secret"));
  FailStores(false);
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustFailed);
  EXPECT_EQ(accountChanges.size(), 1u);
}

// A store that works at the second attempt ends the adjustment well.
TEST_F(RootPassword, StoreRetried) {
  ServeParams({});
  Put(Dev("D1", "root"));
  FailStores(true);
  nw::policy::AdjustResult a;
  auto fut = std::async(std::launch::async,
                        [&] { a = handlers.at("Root Password")->ExecuteAdjust(ctx, "D1", Pw("n3w"), {}, {}); });
  ASSERT_TRUE(time->WaitForTimers(1));
  FailStores(false);
  time->Advance(1s);
  fut.get();
  EXPECT_EQ(a.Status, deviceAdjustStatus::DeviceAdjustSuccess) << a.Error;
  EXPECT_EQ(Read("D1").Password, "n3w");
  EXPECT_EQ(accountChanges.size(), 1u);
}

TEST(CoreSettingsConfig, FromJSON) {
  auto d = cs::SettingsFromJSON(nlohmann::json::object());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->FactoryDefaultRootPassword, "wolk");
  EXPECT_EQ(d->KorviExemptModels.size(), 2u);
  auto s = cs::SettingsFromJSON({{"korviExemptModels", {"VEXO A7109"}}, {"factoryDefaultRootPassword", "x"}});
  ASSERT_TRUE(s);
  EXPECT_THAT(s->KorviExemptModels, ElementsAre("VEXO A7109"));
  EXPECT_EQ(s->FactoryDefaultRootPassword, "x");
  for (auto bad : {nlohmann::json::array(), nlohmann::json{{"korviExemptModels", "x"}},
                   nlohmann::json{{"korviExemptModels", {1}}}, nlohmann::json{{"factoryDefaultRootPassword", ""}},
                   nlohmann::json{{"other", 1}}})
    EXPECT_FALSE(cs::SettingsFromJSON(bad)) << bad.dump();
}

}  // namespace
}  // namespace cstest
