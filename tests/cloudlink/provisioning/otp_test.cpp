// One-time-token provisioning against the simulated cloud: the nodeward
// reads the settings file cloudsim writes (endpoints, API keys, its CA as
// trust anchor), and every failure row of the flow is provoked at the
// cloud. tinyproxy stands between them for the proxy rows.

#include <fstream>
#include <regex>

#include "cloudlink/provisioning/api.hpp"
#include "flows.hpp"
#include "support/tinyproxy.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::provisioning::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class OTP : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    auto t = cloudenv::LoadFile(cloud.SettingsFile());
    ASSERT_TRUE(t) << t.error().Message();
    table = std::make_shared<cloudenv::Table>(*t);
    proxies = httpproxy::Handler::New(cfg);
  }
  std::shared_ptr<Handler> MakeOTP(std::chrono::milliseconds cloudTimeout = 3s) {
    return Make(SystemTime(), {.Cloud = table, .CloudTimeout = cloudTimeout, .CheckTimeout = 2s}, proxies);
  }
  otpProvisioningRequest Request(const json& minted) {
    otpProvisioningRequest r;
    r.OTP = minted["token"];
    return r;
  }
  // The flow's failure as the API answers it.
  struct Answer {
    int status;
    std::string code, policy, details;
  };
  Answer Fail(Handler& h, const otpProvisioningRequest& r) {
    auto res = h.handleProvisionOTPRequest(Context::Background(), r);
    if (res) return {200, "", "", ""};
    auto m = createErrorResponse(res.error());
    return {errorToHTTPStatusCode(res.error()), otp::ErrorCode_Name(m.error().code()),
            otp::RetryPolicy_Name(m.error().retry_policy()), m.error().details()};
  }
  // A 200 answer of the cloud with the given body, once.
  void CloudAnswers(const json& body) {
    cloud.SetFault("hostprovisioning", {{"status", 200}, {"body", body.is_string() ? body.get<std::string>() : body.dump()},
                                        {"times", 1}});
  }

  nw::testing::CloudSim cloud;
  std::shared_ptr<cloudenv::Table> table;
  std::shared_ptr<httpproxy::Handler> proxies;
};

TEST_F(OTP, ProvisionsAgainstTheCloud) {
  nwtest::LogCapture cap;
  auto h = MakeOTP();
  auto minted = cloud.MintOTP("org1", "prod", {{"site", "site9"}, {"hostID", "host9"}});
  auto r = Request(minted);
  r.SiteName = "Lobby";
  r.SiteComment = "first floor";
  r.Track = "beta";
  r.DevicePassword = "device-secret";
  auto res = h->handleProvisionOTPRequest(Context::Background(), r);
  ASSERT_TRUE(res) << res.error().Message() << "\n" << cloud.Log();
  // The organisation and site come from the host resource name.
  EXPECT_EQ(*h->GetState(), (State{"org1", "site9", "prod"}));
  auto tx = es->MustBegin(false);
  types::Site s;
  Must(tx.Get("site9", &s));
  tx.MustRollback();
  EXPECT_EQ(s.Name, "Lobby");
  EXPECT_EQ(s.Comment, "first floor");
  EXPECT_EQ(s.OrganizationName, "");  // the token flow has no organisation name
  EXPECT_EQ(h->Track().String(), "beta");
  for (CertID id : {CertID::Cloud, CertID::MQTT, CertID::OrgCA, CertID::Server, CertID::SiteCA})
    EXPECT_TRUE(h->HasCertificate(id)) << EnumName(id);
  EXPECT_EQ(h->X509Certificate(CertID::OrgCA)->PEM(), cloud.Control("GET", "/control/orgs")["organizations"][0]["caPem"].get<std::string>());

  // The probe first, then one call with the environment's key.
  auto probes = cloud.Requests("connectivity");
  ASSERT_EQ(probes.size(), 1u);
  auto calls = cloud.Requests("hostprovisioning");
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c["method"], "POST");
  EXPECT_EQ(c["environment"], "prod");
  EXPECT_EQ(c["path"], "/hosts/provision");
  std::map<std::string, std::string> hdr;
  for (const auto& f : c["headers"]) hdr[ToLower(f[0].get<std::string>())] = f[1];
  EXPECT_EQ(hdr["content-type"], "application/json");
  std::string key = cloud.State("hostprovisioning")["apiKeys"]["prod"];
  EXPECT_EQ(hdr["x-vexo-api-key"], key);
  EXPECT_TRUE(std::regex_match(hdr["x-vexo-correlation-id"],
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The token unchanged; the requests name the token's organisation and host.
  EXPECT_EQ(c["body"]["provisionKey"], minted["token"]);
  std::vector<std::string> members;
  for (auto& [k, v] : c["body"].items()) members.push_back(k);
  EXPECT_EQ(members.size(), 5u);
  auto caReq = Must(crypto::ParseCertificateRequestPEM(*Base64Decode(c["body"]["nwCaCertificateCsr"].get<std::string>())));
  EXPECT_EQ(caReq.Subject().String(), "CN=Pallor NW CA:host9,O=org1");
  // The cloud keeps the site's MQTT key, the nodeward's own.
  auto sites = cloud.State("hostprovisioning")["sites"];
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_TRUE(Must(crypto::ParsePublicKeyPEM(sites[0]["mqttPublicKeyPem"].get<std::string>()))
                  .Equal(h->RSAPrivateKey(CertID::MQTT)->Public()));
  // No secret in any log line.
  for (const auto& m : cap.Messages()) {
    EXPECT_EQ(m.find(minted["token"].get<std::string>()), std::string::npos) << m;
    EXPECT_EQ(m.find(minted["provisionKey"].get<std::string>()), std::string::npos) << m;
    EXPECT_EQ(m.find(key), std::string::npos) << m;
    EXPECT_EQ(m.find("device-secret"), std::string::npos) << m;
  }
  // The token is spent.
  EXPECT_TRUE(cloud.State("hostprovisioning")["tokens"][0]["used"]);
}

TEST_F(OTP, EnvironmentChoosesEndpointAndKey) {
  struct {
    const char* requested;
    const char* env;
  } cases[] = {{"", "prod"}, {"dev", "dev"}, {"stage", "stage"}, {"qa", "prod"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Close();
    std::filesystem::remove(dir.File("nodeward.sqlite3"));
    Open();
    cloud.ClearRequests();
    auto h = MakeOTP();
    auto r = Request(cloud.MintOTP("org1", c.env));
    r.CloudEnv = c.requested;
    ASSERT_TRUE(h->handleProvisionOTPRequest(Context::Background(), r));
    EXPECT_EQ(h->GetState()->CloudEnv, c.env);
    auto calls = cloud.Requests("hostprovisioning");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["environment"], c.env);
  }
}

TEST_F(OTP, FailureRowsStoreNothing) {
  auto h = MakeOTP(1s);
  auto minted = cloud.MintOTP("org1");
  auto good = Request(minted);
  std::string big(5000, 'b');
  struct Row {
    const char* name;
    std::function<void(otpProvisioningRequest&)> prepare;
    int status;
    const char* code;
    const char* policy;
    std::string details;  // part of the details
  } rows[] = {
      {"token the cloud does not know",
       [&](auto& r) { r.OTP = Base64Encode(R"({"otp":"unknown","hostID":"h","organizationID":"org1"})"); }, 401,
       "ERROR_CODE_AUTHENTICATION_FAILED", "RETRY_POLICY_NO_RETRY",
       "cloud cert signing failed: unauthorized, check the OTP token"},
      {"cloud answers 500 with a body",
       [&](auto&) { cloud.SetFault("hostprovisioning", {{"status", 500}, {"body", big}, {"times", 1}}); }, 500,
       "ERROR_CODE_INTERNAL", "RETRY_POLICY_BACKOFF_RETRY",
       "internal error, something went wrong: unexpected response: status 500, body: " + std::string(1024, 'b')},
      {"cloud answers 403 (wrong API key)", [&](auto&) { cloud.SetFault("hostprovisioning", {{"status", 403}, {"times", 1}}); },
       500, "ERROR_CODE_INTERNAL", "RETRY_POLICY_BACKOFF_RETRY", "unexpected response: status 403"},
      {"answer not JSON", [&](auto&) { CloudAnswers("<html>"); }, 500, "ERROR_CODE_INTERNAL",
       "RETRY_POLICY_BACKOFF_RETRY", "failed to decode response body: parse error"},
      {"answer over 1 MiB", [&](auto&) { CloudAnswers(json{{"hostArn", std::string(1100000, 'a')}}); }, 500,
       "ERROR_CODE_INTERNAL", "RETRY_POLICY_BACKOFF_RETRY", "failed to decode response body: "},
      {"bad host resource name", [&](auto&) { CloudAnswers(json{{"hostArn", "arn:host:org1:site1"}}); }, 500,
       "ERROR_CODE_INTERNAL", "RETRY_POLICY_BACKOFF_RETRY",
       "parse host ARN \"arn:host:org1:site1\": expected 4 ':' separators, got 3"},
      {"certificates not Base64",
       [&](auto&) { CloudAnswers(json{{"hostArn", "arn:host:org1:x:s1"}, {"serverCertificate", "%%"}}); }, 500,
       "ERROR_CODE_INTERNAL", "RETRY_POLICY_BACKOFF_RETRY", "failed to convert DM response to certs: decode base64"},
      {"empty certificates", [&](auto&) { CloudAnswers(json{{"hostArn", "arn:host:org1:x:s1"}}); }, 500,
       "ERROR_CODE_INTERNAL", "RETRY_POLICY_BACKOFF_RETRY", "provision failed: verify certificates: PEM decode cert"},
      {"no answer in time", [&](auto&) { cloud.SetFault("hostprovisioning", {{"stallMs", 4000}, {"times", 1}}); }, 503,
       "ERROR_CODE_CONNECTIVITY", "RETRY_POLICY_NOT_APPLICABLE",
       "cloud cert signing failed: connectivity error, could not connect to the cloud: request failed: "},
      {"connection closed", [&](auto&) { cloud.SetFault("hostprovisioning", {{"close", true}, {"times", 1}}); }, 503,
       "ERROR_CODE_CONNECTIVITY", "RETRY_POLICY_NOT_APPLICABLE", "request failed: "},
      {"probe answers 500", [&](auto&) { cloud.SetFault("connectivity", {{"status", 500}, {"times", 1}}); }, 503,
       "ERROR_CODE_CONNECTIVITY", "RETRY_POLICY_NOT_APPLICABLE",
       "network check failed: connectivity error, could not connect to the cloud: network URLs check failed: couldn't "
       "connect to " + cloud.BaseURL() + "/fixed/connectivity (proxy: <nil>), unexpected status code (500), expected (200)"},
      {"an extra URL unreachable", [&](auto& r) { r.NetworkValidation = networkValidation{{}, {"http://127.0.0.1:1/"}}; },
       503, "ERROR_CODE_CONNECTIVITY", "RETRY_POLICY_NOT_APPLICABLE", "couldn't connect to http://127.0.0.1:1/ (proxy: <nil>), "},
      {"untrusted server certificate", [&](auto&) { cloud.SetUntrustedTLS(true); }, 503, "ERROR_CODE_CONNECTIVITY",
       "RETRY_POLICY_NOT_APPLICABLE", "network URLs check failed"},
      {"a proxy that does not parse", [&](auto& r) { r.Proxy = "http://u:pw-secret@[::1"; }, 400,
       "ERROR_CODE_INVALID_REQUEST", "RETRY_POLICY_NO_RETRY", "failed to parse proxy URL: "},
      {"invalid requested track", [&](auto& r) { r.Track = "weekly"; }, 400, "ERROR_CODE_INVALID_REQUEST",
       "RETRY_POLICY_NO_RETRY", "resolve track \"weekly\": invalid parameters, check the request: invalid track"},
  };
  nwtest::LogCapture cap;
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    cloud.ClearRequests();
    auto r = good;
    row.prepare(r);
    auto a = Fail(*h, r);
    cloud.Control("DELETE", "/control/faults");
    EXPECT_EQ(a.status, row.status) << a.details;
    EXPECT_EQ(a.code, row.code) << a.details;
    EXPECT_EQ(a.policy, row.policy) << a.details;
    EXPECT_NE(a.details.find(row.details), std::string::npos) << a.details;
    EXPECT_EQ(a.details.find(std::string(1025, 'b')), std::string::npos);  // at most 1 KiB of a body
    EXPECT_EQ(a.details.find("pw-secret"), std::string::npos) << a.details;
    // Nothing stored.
    EXPECT_FALSE(h->GetState()->IsProvisioned());
    EXPECT_FALSE(h->HasCertificate(CertID::OrgCA));
    // Refused before the token is sent: the cloud never spends it.
    if (std::string(row.name) == "invalid requested track") {
      EXPECT_TRUE(cloud.Requests("hostprovisioning").empty());
      EXPECT_TRUE(cloud.Requests("connectivity").empty());
    }
  }
  // A failing connectivity probe makes no cloud call.
  cloud.ClearRequests();
  cloud.SetFault("connectivity", {{"status", 503}, {"times", 1}});
  EXPECT_EQ(Fail(*h, good).status, 503);
  EXPECT_TRUE(cloud.Requests("hostprovisioning").empty());
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("pw-secret"), std::string::npos) << m;
  // The same request, corrected, succeeds.
  ASSERT_TRUE(h->handleProvisionOTPRequest(Context::Background(), good));
  EXPECT_TRUE(h->GetState()->IsProvisioned());
}

TEST_F(OTP, CommandLineEntry) {
  auto h = MakeOTP();
  auto minted = cloud.MintOTP("org1", "stage", {{"site", "cli-site"}});
  SetRaw(track::kTrackKey, "alpha");  // stored earlier by the start-up's SetTrack
  ASSERT_TRUE(h->ProvisionWithOTP(Context::Background(), minted["token"], "stage", "", "From CLI"));
  EXPECT_EQ(*h->GetState(), (State{"org1", "cli-site", "stage"}));
  EXPECT_EQ(h->Track().String(), "alpha");
  EXPECT_TRUE(h->EnsureProvisioned(Context::Background()));
  // Provisioned: refused, nothing sent.
  cloud.ClearRequests();
  auto again = h->ProvisionWithOTP(Context::Background(), cloud.MintOTP("org1")["token"], "", "", "");
  EXPECT_TRUE(again.error().SameIdentity(ErrAlreadyProvisioned));
  EXPECT_TRUE(cloud.Requests().empty());
}

TEST_F(OTP, ThroughTheRequestsProxy) {
  if (!nwtest::HaveTool("tinyproxy")) NW_PEER_MISSING("tinyproxy is not installed");
  nwtest::Tinyproxy proxy(dir.path, "Timeout 10\n");
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  auto h = MakeOTP();
  nwtest::LogCapture cap;
  // A proxy with a password that goes nowhere: masked everywhere.
  auto r = Request(cloud.MintOTP("org1"));
  r.Proxy = "http://user:pw-secret@127.0.0.1:1";
  auto a = Fail(*h, r);
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.details.find("(proxy: http://user:xxxxx@127.0.0.1:1)"), std::string::npos) << a.details;
  // The request's proxy: the checks and the cloud call go through it, and it
  // stays the nodeward's proxy even when the cloud call then fails.
  r.Proxy = proxy.URL();
  cloud.SetFault("hostprovisioning", {{"status", 500}, {"times", 1}});
  EXPECT_EQ(Fail(*h, r).status, 500);
  EXPECT_EQ(cfg->GetFileConfig().ProxyURL, proxy.URL());
  std::string cloudHost = "127.0.0.1:" + std::to_string(cloud.Port());
  auto tunnels = [&] { return proxy.Count("CONNECT " + cloudHost); };
  // One tunnel for the probe, one for the cloud call.
  EXPECT_TRUE(WaitUntil([&] { return tunnels() == 2; })) << proxy.Log();
  // Without a proxy in the request the configured one is used (the cloud
  // call may reuse its tunnel).
  r.Proxy = "";
  ASSERT_TRUE(h->handleProvisionOTPRequest(Context::Background(), r));
  EXPECT_TRUE(WaitUntil([&] { return tunnels() >= 3; })) << proxy.Log();
  std::ifstream f(dir.File("nodeward.json"));
  std::string file((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(file.find("\"ProxyURL\": \"" + proxy.URL() + "\""), std::string::npos) << file;
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("pw-secret"), std::string::npos) << m;
}

}  // namespace
}  // namespace nw::provisioning::testing
