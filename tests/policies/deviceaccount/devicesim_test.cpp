// The device-account policy against simulated devices: check and adjust of
// one account on a device whose password is valid, one whose password
// differs, one without the user and a device that is not stored; and the
// hidden policy's row as sqlite3 and Python's msgpack read it.

#include <gtest/gtest.h>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/users.hpp"
#include "inventory/devices/fixture.hpp"
#include "inventory/devices/quira_device.hpp"
#include "policies/deviceaccount/handler.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace da = nw::deviceaccount;
using nlohmann::json;
using nw::policy::deviceAdjustStatus;
using nw::policy::deviceCheckStatus;
using nw::testing::DeviceSim;
using namespace std::chrono_literals;

namespace {

struct NoNodewardSerial : nw::policy::nodewardConfig {
  bool IsNodewardSerialNumber(const std::string&) const override { return false; }
};

// The values are indexes into the simulated fleet, 0 to 2, and kCount is the fleet's size. A new
// device goes before kCount.
enum Dev { kValid, kDifferent, kMissingUser, kCount };

// One simulator serves the whole suite, while the store, engine and handlers are built anew for
// each test. A password changed on a simulated device therefore stays changed for the tests that
// run after it.
class AccountsOnDevices : public nwtest::RegistryStore {
 protected:
  static void SetUpTestSuite() {
    json devices = json::array();
    // Each device gets a model, then two of them get an operator account. kMissingUser is given no
    // state, which is what leaves it without that user.
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}});
    devices[kValid]["state"] = {
        {"accounts", json::array({{{"user", "operator"}, {"password", "op-pass"}, {"groups", "admin"}}})}};
    devices[kDifferent]["state"] = {
        {"accounts", json::array({{{"user", "operator"}, {"password", "old-pass"}, {"groups", "admin"}}})}};
    sim_ = new DeviceSim({.fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    RegistryStore::SetUp();
    // Requests go through the HTTP client to the simulator, so checks and adjusts exercise the
    // device calls themselves.
    auto cgi = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(), auth);
    users = std::make_shared<nw::quira::users::Handler>(cgi);
    for (int i = 0; i < kCount; ++i) {
      // Serial, address and URL are taken from the simulator, so the stored record leads to the
      // matching simulated device.
      const auto& s = sim_->Device(i);
      auto d = nwtest::Dev(s.serial, s.address);
      d.PresentationURL = s.HttpURL();
      d.Username = "root";
      // Must equal the fleet's rootPassword. This is the login used to reach the device, not the
      // account the policy manages.
      d.Password = "pass";
      d.IsPartOfSite = true;
      Put(d);
    }
    engine = nw::policy::Handler::New(store, nullptr, nullptr, std::make_shared<NoNodewardSerial>(), "quaybox");
    // The handler is neither registered with the engine nor started: the tests call it directly,
    // and no observer runs.
    accounts = da::Handler::New(store, engine, registry, users);
  }
  static const std::string& Serial(Dev d) { return sim_->Device(d).serial; }
  // Builds the policy in memory only; ExecuteCheck and ExecuteAdjust take it as an argument, so it
  // need not be stored.
  static nw::types::Policy WithAccount(const std::string& user, const std::string& password) {
    auto p = da::NewDeviceAccountPolicy();
    p.Settings->DeviceAccounts->AccountPasswords[user] = password;
    return p;
  }

  std::shared_ptr<nw::quira::users::Handler> users;
  std::shared_ptr<nw::policy::Handler> engine;
  std::shared_ptr<da::Handler> accounts;
  const nw::Context ctx = nw::Context::Background();
  static DeviceSim* sim_;
};

// A static member that isn't inline needs this one definition outside the class.
DeviceSim* AccountsOnDevices::sim_ = nullptr;

TEST_F(AccountsOnDevices, CheckAndAdjustTable) {
  const auto policy = WithAccount("operator", "op-pass");
  const auto& trig = nw::policy::trigger::Schedule;
  struct Case {
    const char* name;
    std::string serial;
    deviceCheckStatus check;
    std::string checkText;
    deviceAdjustStatus adjust;
    deviceCheckStatus after;  // the check after the adjust
  };
  const Case cases[] = {
      {"password valid", Serial(kValid), deviceCheckStatus::DeviceSettingMatch, "", deviceAdjustStatus::DeviceAdjustSuccess,
       deviceCheckStatus::DeviceSettingMatch},
      {"password different", Serial(kDifferent), deviceCheckStatus::DeviceSettingMismatchAdjust, "",
       deviceAdjustStatus::DeviceAdjustSuccess, deviceCheckStatus::DeviceSettingMatch},
      // Nothing to adjust on a device without the account: check and adjust
      // agree that it is in order.
      {"user missing", Serial(kMissingUser), deviceCheckStatus::DeviceSettingMatch, "",
       deviceAdjustStatus::DeviceAdjustSuccess, deviceCheckStatus::DeviceSettingMatch},
      {"device missing", "ACCC8E00FFFF", deviceCheckStatus::DeviceSettingCheckFailed, "Could not find device ACCC8E00FFFF",
       deviceAdjustStatus::DeviceAdjustFailed, deviceCheckStatus::DeviceSettingCheckFailed},
  };
  // Each row runs check, adjust and check again on its own device, so no row changes another's
  // start. For kDifferent the first check finds old-pass and reports a mismatch, the adjust sets
  // op-pass, and the second check matches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = accounts->ExecuteCheck(ctx, c.serial, policy, trig);
    EXPECT_EQ(check.Status, c.check) << check.Error;
    EXPECT_EQ(check.Error, c.checkText);
    auto adjust = accounts->ExecuteAdjust(ctx, c.serial, policy, check, trig);
    EXPECT_EQ(adjust.Status, c.adjust) << adjust.Error;
    EXPECT_EQ(accounts->ExecuteCheck(ctx, c.serial, policy, trig).Status, c.after);
  }
  // The adjust changed the password on the device, and created no account
  // on the device that lacked it.
  auto works = registry->CheckDeviceCredentials(ctx, "operator", "op-pass", registry->GetDevice(Serial(kDifferent)).first);
  // The outer result says whether the question could be asked, the inner bool is the answer. The
  // first must hold before the second is read.
  ASSERT_TRUE(works);
  EXPECT_TRUE(*works);
  auto has = users->DoesDeviceHaveUser(ctx, nw::devices::ToQuiraDevice(registry->GetDevice(Serial(kMissingUser)).first),
                                       "operator");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

TEST_F(AccountsOnDevices, AnUnreachableDeviceFailsTheCheckWithTheCause) {
  // Unlike the missing device in the table, this one is stored, so the lookup succeeds and the
  // failure comes from the connection to port 1.
  auto d = nwtest::Dev("ACCC8E00EEEE", "127.0.0.1");
  d.PresentationURL = "http://127.0.0.1:1/";
  d.Username = "root";
  d.Password = "pass";
  Put(d);
  auto check = accounts->ExecuteCheck(ctx, "ACCC8E00EEEE", WithAccount("operator", "x"), nw::policy::trigger::API);
  EXPECT_EQ(check.Status, deviceCheckStatus::DeviceSettingCheckFailed);
  // Only a non-empty text is asked for, as the wording depends on how the connection fails.
  EXPECT_FALSE(check.Error.empty());
  auto adjust = accounts->ExecuteAdjust(ctx, "ACCC8E00EEEE", WithAccount("operator", "x"), check, nw::policy::trigger::API);
  EXPECT_EQ(adjust.Status, deviceAdjustStatus::DeviceAdjustFailed);
  // The adjust puts the serial and the failed step first; the cause that follows is left open.
  EXPECT_TRUE(adjust.Error.starts_with("[ACCC8E00EEEE] DoesDeviceHaveUser failed. ")) << adjust.Error;
}

TEST_F(AccountsOnDevices, TheHiddenPolicyRowAsPeersReadIt) {
  if (!nwtest::HaveTool("sqlite3")) NW_PEER_MISSING("sqlite3 is not installed");
  int st = 0;
  nwtest::Run("/usr/bin/python3 -c 'import msgpack' 2>&1", &st);
  if (st != 0) NW_PEER_MISSING("python3 with msgpack is not installed");
  // Goes through the handler so that the row in the file is written the way the program itself
  // writes it.
  ASSERT_TRUE(accounts->SetAccountInPasswordPolicy(ctx, "operator", "plain-secret-1"));
  const std::string file = dir.File("nodeward.sqlite3");
  // The object is binary, so hex() turns it into text that survives the pipe. The blanks split the
  // line into id, deleted flag and object.
  std::string sql = "SELECT id || ' ' || deleted || ' ' || hex(serializedObj) FROM \"Policy\" WHERE id = '" +
                    std::string(da::kPolicyID) + "'";
  // The status in st is that of the Python script, the last command in the pipe.
  std::string out = nwtest::Run("sqlite3 " + nwtest::ShellQuote(file) + " " + nwtest::ShellQuote(sql) +
                                    " | /usr/bin/python3 " NW_SOURCE_DIR "/tests/storage/types/rows.py 2>&1",
                                &st);
  ASSERT_EQ(st, 0) << out;
  // Finds the second blank. In "p 0 {}" the first is at 1, the search resumes at 2 and stops at 3,
  // so the JSON starts at 4.
  auto space = out.find(' ', out.find(' ') + 1);
  ASSERT_NE(space, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, out.find(' ')), da::kPolicyID);
  json row = json::parse(out.substr(space + 1));
  EXPECT_EQ(row["Name"], "Device account policy for all devices");
  EXPECT_EQ(row["Hidden"], true);
  EXPECT_EQ(row["Manual"], false);
  // The passwords are sealed at rest: the file never holds them in the clear.
  EXPECT_EQ(out.find("plain-secret-1"), std::string::npos);
  // With no match grep prints 0 but exits with 1; "|| true" hides that status, so the test judges
  // the printed count alone.
  EXPECT_EQ(nwtest::Run("grep -c plain-secret-1 " + nwtest::ShellQuote(file) + " || true", &st), "0\n");
}

}  // namespace
