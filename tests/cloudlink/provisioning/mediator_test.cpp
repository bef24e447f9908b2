// Mediator provisioning with an independent mediator: curl speaks to the
// provisioning API, the openssl command line is the organisation's CA that
// signs the four requests.

#include <fstream>

#include "cloudlink/provisioning/api.hpp"
#include "flows.hpp"

namespace nw::provisioning::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Mediator : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    for (const char* t : {"openssl", "curl"})
      if (!nwtest::HaveTool(t)) NW_PEER_MISSING(std::string(t) + " is not installed");
    probe = std::make_unique<SilentListener>();
    h = Make(time, {.Cloud = TableWithProbe(probe->URL()), .CheckTimeout = 500ms});
    api = std::make_unique<ServedRoutes>(*h);
    // The organisation's CA, and another one.
    SSL("req -x509 -newkey rsa:2048 -nodes -keyout org.key -out org.pem -days 30 -subj '/O=org1/CN=Org One CA'");
    SSL("req -x509 -newkey rsa:2048 -nodes -keyout evil.key -out evil.pem -days 30 -subj '/O=evil/CN=Evil CA'");
    Write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,digitalSignature\n");
  }
  std::string SSL(const std::string& args) {
    int st = 0;
    std::string out = Shell("openssl " + args, &st);
    EXPECT_EQ(st, 0) << args << "\n" << out;
    return out;
  }
  int Curl(const std::string& args, std::string* body) {
    int st = 0;
    std::string code =
        nwtest::Run("curl -sk -o " + nwtest::ShellQuote(dir.File("answer")) + " -w '%{http_code}' " + args, &st);
    *body = Read("answer");
    return std::atoi(code.c_str());
  }
  // GET "/csr" and the four requests signed by a CA (openssl x509 -req keeps
  // the requests' subjects); the members of POST "/provision".
  json SignedRequest(const std::string& ca, const std::string& org = "org1", const std::string& site = "site1") {
    std::string body;
    EXPECT_EQ(Curl(api->Arg("/csr?orgId=" + org + "&siteId=" + site), &body), 200) << body;
    auto csrs = json::parse(body);
    struct {
      const char* csr;
      const char* member;
      bool isCA;
    } parts[] = {{"serverCSRPem", "nwServerCertPem", false},
                 {"mqttCSRPem", "nwMqttCertPem", false},
                 {"caCSRPem", "nwCaCertPem", true},
                 {"cloudCSRPem", "nwCloudCertPem", false}};
    json req = {{"orgCaCertPem", Base64Encode(Read(ca + ".pem"))}, {"orgName", "Org One"}, {"cloudEnv", "stage"},
                {"siteName", "Warehouse"}, {"deviceUsername", "root"}, {"devicePassword", "dev-secret"}};
    for (auto& p : parts) {
      std::string name = std::string(p.member);
      Write(name + ".csr", *Base64Decode(csrs[p.csr].get<std::string>()));
      SSL("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 10 -out " +
          name + ".pem" + (p.isCA ? " -extfile ca.ext" : ""));
      req[p.member] = Base64Encode(Read(name + ".pem"));
    }
    return req;
  }
  struct Answer {
    int status;
    json body;
  };
  Answer Provision(const json& req) {
    time->Advance(10s);  // a token of the route's rate limit for each call
    Write("req.json", req.dump());
    std::string body;
    int st = Curl("-X POST -H 'Content-Type: application/json' --data-binary @" + nwtest::ShellQuote(dir.File("req.json")) +
                      " " + api->Arg("/provision"),
                  &body);
    return {st, json::parse(body, nullptr, false)};
  }
  void ExpectNothingStored() {
    EXPECT_FALSE(h->GetState()->IsProvisioned());
    for (CertID id : {CertID::Cloud, CertID::MQTT, CertID::OrgCA, CertID::Server, CertID::SiteCA})
      EXPECT_FALSE(h->HasCertificate(id)) << EnumName(id);
  }

  std::shared_ptr<nwtest::FakeTime> time = std::make_shared<nwtest::FakeTime>(Clock::now());
  std::unique_ptr<SilentListener> probe;
  std::shared_ptr<Handler> h;
  std::unique_ptr<ServedRoutes> api;
};

TEST_F(Mediator, OpensslSignedCertificatesProvision) {
  nwtest::LogCapture cap;
  auto a = Provision(SignedRequest("org"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, json::parse(R"({"message":"Provisioning completed successfully"})"));
  EXPECT_EQ(*h->GetState(), (State{"org1", "site1", "stage"}));
  // What is stored verifies against the organisation's CA with openssl too.
  Write("stored_server.pem", h->X509Certificate(CertID::Server)->PEM());
  EXPECT_NE(SSL("verify -CAfile org.pem stored_server.pem").find("OK"), std::string::npos);
  EXPECT_EQ(h->X509Certificate(CertID::OrgCA)->PEM(), crypto::ParseCertificatePEM(Read("org.pem"))->PEM());
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("dev-secret"), std::string::npos) << m;
}

TEST_F(Mediator, FailureRowsStoreNothing) {
  nwtest::LogCapture cap;
  json good = SignedRequest("org");
  // A Server certificate of another CA.
  json foreign = good;
  Write("evil_server.csr", Read("nwServerCertPem.csr"));
  SSL("x509 -req -in evil_server.csr -CA evil.pem -CAkey evil.key -CAcreateserial -days 10 -out evil_server.pem");
  foreign["nwServerCertPem"] = Base64Encode(Read("evil_server.pem"));
  auto a = Provision(foreign);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"]["code"], "ERROR_CODE_INTERNAL");
  EXPECT_EQ(a.body["error"]["retryPolicy"], "RETRY_POLICY_BACKOFF_RETRY");
  EXPECT_NE(a.body["error"]["details"].get<std::string>().find("provision failed: verify certificates: "),
            std::string::npos)
      << a.body;
  ExpectNothingStored();
  // No organisation CA: nothing to check the chains against.
  json noOrg = good;
  noOrg.erase("orgCaCertPem");
  a = Provision(noOrg);
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body["error"]["details"].get<std::string>().find("no \"Org CA\" certificate"), std::string::npos) << a.body;
  ExpectNothingStored();
  // A malformed MQTT certificate member.
  json badMQTT = good;
  badMQTT["nwMqttCertPem"] = "not*base64";
  a = Provision(badMQTT);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"]["code"], "ERROR_CODE_INVALID_REQUEST");
  EXPECT_EQ(a.body["error"]["retryPolicy"], "RETRY_POLICY_NO_RETRY");
  std::string details = a.body["error"]["details"];
  EXPECT_NE(details.find("decode base64 PEM for"), std::string::npos) << details;
  EXPECT_NE(details.find("MQTT"), std::string::npos) << details;
  ExpectNothingStored();
  // The cloud probe fails: 412, nothing stored, the metric logged.
  json probed = good;
  probed["probeCEP"] = true;
  a = Provision(probed);
  EXPECT_EQ(a.status, 412);
  EXPECT_EQ(a.body["error"]["code"], "ERROR_CODE_CONNECTIVITY");
  EXPECT_EQ(a.body["error"]["retryPolicy"], "RETRY_POLICY_NO_RETRY");
  ExpectNothingStored();
  EXPECT_FALSE(cap.Find(log::LogLevel::Metric, "\\\"ProbeCEP\\\":1").empty());
  // A Site CA certificate without organisation: 500 of no class, after the
  // device identity was stored.
  json noO = good;
  Write("noo.csr", Read("nwCaCertPem.csr"));
  SSL("x509 -req -in noo.csr -CA org.pem -CAkey org.key -CAcreateserial -days 10 -out noo.pem -extfile ca.ext "
      "-subj '/CN=Pallor NW CA:site1'");
  EXPECT_EQ(SSL("x509 -in noo.pem -noout -subject").find("O = "), std::string::npos);
  noO["nwCaCertPem"] = Base64Encode(Read("noo.pem"));
  noO["deviceIAMID"] = "iam-7";
  a = Provision(noO);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"]["code"], "ERROR_CODE_INTERNAL");
  EXPECT_EQ(a.body["error"]["details"], "parse IDs from site CA: Subject.Organization is missing");
  EXPECT_EQ(*h->DeviceIAMID(), "iam-7");
  ExpectNothingStored();
  // The corrected request succeeds.
  a = Provision(good);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(*h->GetState(), (State{"org1", "site1", "stage"}));
  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find("dev-secret"), std::string::npos) << m;
}

}  // namespace
}  // namespace nw::provisioning::testing
