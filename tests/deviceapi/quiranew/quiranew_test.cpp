// The serial-verifying device client against simulated devices and a
// scriptable server: credentials only for the device whose challenge's
// realm names the expected serial, the Basic permission, restart,
// reachability and the serial read without credentials.
#include <gtest/gtest.h>

#include "deviceapi/quiranew/quiranew.hpp"
#include "lib/httpclient/test_server.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace qn = nw::quiranew;
namespace hc = nw::httpclient;
using nlohmann::json;
using nw::testing::DeviceSim;

namespace {

const nw::Context ctx = nw::Context::Background();

// Waits until a restarted device listens again.
bool BackOnline(const DeviceSim& sim, const std::string& serial) {
  return DeviceSim::WaitFor([&] {
    for (const auto& d : sim.Control("GET", "/devices"))
      if (d["serial"] == serial) return d["online"] == true;
    return false;
  });
}

bool HasHeader(const json& rec, std::string_view name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return true;
  return false;
}

}  // namespace

class QuiraNew : public ::testing::Test {
 protected:
  enum { kDigest, kBasic, kOther, kBusy, kNoRestart, kOpen, kRestart, kCount };
  static void SetUpTestSuite() {
    // Only kRestart really restarts (and is used by one test): the others
    // answer the restart CGI and stay on the network.
    json fakeRestart = {{"answers", {{{"path", "vexo-cgi/restart.cgi"}, {"body", "Restarting.\n"}}}}};
    json devices = json::array();
    devices.push_back({{"index", kRestart}, {"variants", {{"answers", json::array()}, {"restartMs", 300}}}});
    devices.push_back({{"index", kBasic}, {"variants", {{"auth", "basic"}}}});
    devices.push_back(
        {{"index", kBusy},
         {"variants", {{"answers", {{{"path", "vexo-cgi/admin/pwdgrp.cgi"}, {"status", 500}, {"body", "busy"}}}}}}});
    devices.push_back({{"index", kNoRestart}, {"variants", {{"missing", {"vexo-cgi/restart.cgi"}}}}});
    devices.push_back({{"index", kOpen},
                       {"variants",
                        {{"answers", {{{"path", "vexo-cgi/admin/pwdgrp.cgi"}, {"status", 200}, {"beforeAuth", true}}}}}}});
    sim_ = new DeviceSim(
        {.fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"variants", fakeRestart}, {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  const nw::testing::SimDevice& Dev(int i) const { return sim_->Device(static_cast<size_t>(i)); }
  qn::Device Handle(int i, bool tls = false, std::string serial = "", std::string password = "pass") {
    const auto& d = Dev(i);
    return quira_.Device(tls ? d.HttpsURL() : d.HttpURL(), serial.empty() ? d.serial : serial, "root", password, {11, 11, 73});
  }
  static DeviceSim* sim_;
  qn::Quira quira_{qn::NewProductionClient()};
};
DeviceSim* QuiraNew::sim_ = nullptr;

TEST_F(QuiraNew, RestartProbesFirstThenSendsCredentialsAndTheMarker) {
  const auto& d = Dev(kRestart);
  sim_->ClearRequests(d.serial);
  auto dev = Handle(kRestart);
  EXPECT_EQ(dev.VexoOS(), (qn::VexoOS{11, 11, 73}));
  auto ok = dev.Restart(ctx);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto recorded = sim_->Requests(d.serial);
  ASSERT_EQ(recorded.size(), 2u) << recorded.dump();
  EXPECT_EQ(recorded[0]["target"], "/vexo-cgi/admin/pwdgrp.cgi?action=get");
  EXPECT_EQ(recorded[0]["status"], 401);
  EXPECT_FALSE(HasHeader(recorded[0], "Authorization"));
  EXPECT_FALSE(HasHeader(recorded[0], "Vexo-Orig-sw"));
  EXPECT_EQ(recorded[1]["target"], "/vexo-cgi/restart.cgi");
  EXPECT_EQ(recorded[1]["status"], 200);
  EXPECT_TRUE(HasHeader(recorded[1], "Authorization"));
  EXPECT_TRUE(HasHeader(recorded[1], "Vexo-Orig-sw"));
  // The device really went off the network and came back.
  EXPECT_TRUE(DeviceSim::WaitFor([&] { return !dev.Reachable(ctx).value_or(false); }, std::chrono::seconds(5)));
  EXPECT_TRUE(BackOnline(*sim_, d.serial));
}

TEST_F(QuiraNew, SerialChecks) {
  // A serial in lower case matches.
  auto lower = Handle(kDigest, false, nw::ToLower(Dev(kDigest).serial));
  auto reachable = lower.Reachable(ctx);
  ASSERT_TRUE(reachable) << reachable.error().Message();
  EXPECT_TRUE(*reachable);

  // Another device's serial: nothing with credentials reaches this device.
  sim_->ClearRequests(Dev(kOther).serial);
  auto wrong = Handle(kOther, false, Dev(kDigest).serial);
  reachable = wrong.Reachable(ctx);
  ASSERT_FALSE(reachable);
  EXPECT_NE(reachable.error().Message().find("device serial did not match expected"), std::string::npos)
      << reachable.error().Message();
  EXPECT_NE(reachable.error().As<qn::AddingAuthToRequestError>(), nullptr);
  for (const auto& r : sim_->Requests(Dev(kOther).serial)) EXPECT_FALSE(HasHeader(r, "Authorization"));

  // An empty expected serial matches no device.
  hc::Request req{.URL = Dev(kDigest).HttpURL() + "vexo-cgi/param.cgi"};
  auto added = quira_.AddAuth(req, "", "root", "pass");
  ASSERT_FALSE(added);
  EXPECT_FALSE(req.Header.Has("Authorization"));
  added = quira_.AddAuth(req, Dev(kDigest).serial, "root", "pass");
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_TRUE(req.Header.Get("Authorization").starts_with("Digest "));
}

TEST_F(QuiraNew, BasicPermission) {
  auto plain = Handle(kBasic);
  auto r = plain.Reachable(ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Device is using HTTP Basic, which is disabled for this request"), std::string::npos)
      << r.error().Message();
  // Over https Basic is always permitted.
  r = Handle(kBasic, true).Reachable(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  // Handles made after the site allows it may use it over http; older
  // handles keep the permission they were made with.
  quira_.AllowBasicAuth(true);
  r = Handle(kBasic).Reachable(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(plain.Reachable(ctx));
  quira_.AllowBasicAuth(false);
}

TEST_F(QuiraNew, AnswersAndFailures) {
  // Any answer means reachable, even a 500.
  auto r = Handle(kBusy).Reachable(ctx);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);

  auto restart = Handle(kNoRestart).Restart(ctx);
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().Message(), "status code not ok, 404");
  ASSERT_NE(restart.error().As<qn::StatusCodeNotOKError>(), nullptr);
  EXPECT_EQ(restart.error().As<qn::StatusCodeNotOKError>()->StatusCode, 404);

  // A device that lets anyone in gets no request built.
  auto req = Handle(kOpen).NewRequestWithContext(ctx, "GET", "vexo-cgi/param.cgi");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Message(), "error adding auth headers to request, unauth request was successful");
  EXPECT_NE(req.error().As<qn::AddingAuthToRequestError>(), nullptr);
  auto serial = Handle(kOpen).FetchSerial();
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().Message(), "response does not contain serial number");

  // A context that ended before sending: nothing is sent.
  auto [c, cancel] = nw::WithCancel(ctx);
  auto dev = Handle(kDigest);
  auto built = dev.NewRequestWithContext(c, "GET", "/vexo-cgi/param.cgi?action=list");
  ASSERT_TRUE(built) << built.error().Message();
  sim_->ClearRequests(Dev(kDigest).serial);
  cancel();
  auto sent = dev.Do(std::move(*built));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(nw::ErrCanceled));
  EXPECT_TRUE(sim_->Requests(Dev(kDigest).serial).empty());

  // A wrong password is the device's answer; new credentials fix it.
  auto bad = Handle(kDigest, false, "", "wrong");
  auto resp = bad.NewRequestWithContext(ctx, "GET", "vexo-cgi/param.cgi?action=list&group=Brand.Brand");
  ASSERT_TRUE(resp);
  auto answer = bad.Do(std::move(*resp));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->StatusCode, 401);
  bad.UpdateHandlerAuth(std::nullopt, "pass");
  EXPECT_TRUE(bad.Restart(ctx));
}

TEST_F(QuiraNew, FetchSerialAndTheJoinsWithTheBaseURL) {
  const auto& d = Dev(kDigest);
  for (std::string base : {d.HttpURL(), d.HttpURL().substr(0, d.HttpURL().size() - 1), d.HttpsURL() + "/"}) {
    auto dev = quira_.Device(base, d.serial, "root", "pass", {});
    auto serial = dev.FetchSerial();
    ASSERT_TRUE(serial) << base << ": " << serial.error().Message();
    EXPECT_EQ(*serial, d.serial);
    sim_->ClearRequests(d.serial);
    auto r = dev.Reachable(ctx);
    EXPECT_TRUE(r && *r) << base;
    EXPECT_TRUE(dev.Restart(ctx)) << base;
    std::vector<std::string> targets;
    for (const auto& rec : sim_->Requests(d.serial)) targets.push_back(rec["target"]);
    const std::string pwdgrp = "/vexo-cgi/admin/pwdgrp.cgi?action=get";
    EXPECT_EQ(targets, (std::vector<std::string>{pwdgrp, pwdgrp, pwdgrp, "/vexo-cgi/restart.cgi"})) << base;
  }
}

// Challenges no simulated device sends.
TEST(QuiraNewChallenges, TheSerialMustStandInTheRealm) {
  std::string challenge;
  nwtest::TestServer srv(nwtest::Serve([&](const auto& req) {
    if (req[boost::beast::http::field::authorization].empty())
      return nwtest::Answer(401, "", "WWW-Authenticate: " + challenge + "\r\n");
    return nwtest::Answer(200, "ok");
  }));
  qn::Quira q(qn::NewProductionClient());
  struct Case {
    std::string challenge;
    bool credentials;
    std::string error;
  } cases[] = {
      {"Digest realm=\"VEXO_ACCC8E012345\", nonce=\"n\", qop=\"auth\"", true, ""},
      {"digest realm=\"vexo_accc8e012345\", nonce=\"n\"", true, ""},
      {"Digest realm=\"VEXO_ACCC8E999999\", nonce=\"ACCC8E012345\"", false,
       "device serial did not match expected \"ACCC8E012345\" got auth header \"Digest realm=\\\"VEXO_ACCC8E999999\\\", "
       "nonce=\\\"ACCC8E012345\\\"\""},
      {"Negotiate realm=\"ACCC8E012345\"", false, "device serial did not match expected"},
      // Realms that merely contain the serial name another device or none.
      {"Digest realm=\"VEXO_ACCC8E0123456\", nonce=\"n\"", false, "device serial did not match expected"},
      {"Digest realm=\"VEXO_FFACCC8E012345\", nonce=\"n\"", false, "device serial did not match expected"},
      {"Digest realm=\"any ACCC8E012345 host\", nonce=\"n\"", false, "device serial did not match expected"},
  };
  for (const auto& c : cases) {
    challenge = c.challenge;
    auto dev = q.Device(srv.URL("/"), "ACCC8E012345", "root", "pass", {});
    auto req = dev.NewRequestWithContext(ctx, "GET", "vexo-cgi/param.cgi");
    if (c.credentials) {
      ASSERT_TRUE(req) << c.challenge << ": " << req.error().Message();
      EXPECT_TRUE(req->Header.Get("Authorization").starts_with("Digest ")) << c.challenge;
      continue;
    }
    ASSERT_FALSE(req) << c.challenge;
    EXPECT_NE(req.error().Message().find(c.error), std::string::npos) << req.error().Message();
  }
  challenge = "Digest realm=\"Device\", nonce=\"n\"";
  auto serial = q.Device(srv.URL("/"), "ACCC8E012345", "root", "pass", {}).FetchSerial();
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().Message(),
            "the expected prefix was not found in the auth header. If VEXO is missing from the header, this likely\n"
            "means BRAND has not been set in HW and one alternative is to replace the device.\n"
            "Header has the value: DIGEST REALM=\"DEVICE\", NONCE=\"N\"");
}
