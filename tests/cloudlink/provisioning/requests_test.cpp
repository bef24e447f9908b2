// The parsers of what reaches provisioning from outside: request bodies,
// the one-time token, the cloud's answer and host resource name. Errors
// name the place, never the content (bodies carry device credentials).

#include "cloudlink/provisioning/requests.hpp"

#include <gtest/gtest.h>

#include "cloudlink/provisioning/errors.hpp"
#include "util/strings.hpp"

namespace nw::provisioning {
namespace {

TEST(Requests, OTPRequestMembers) {
  auto r = DecodeOTPRequest(R"({"otp":"t","cloudEnv":"dev","track":"beta","proxy":"http://p:3128",
    "deviceUsername":"u","devicePassword":"p","siteName":"n","siteComment":"c","extra":{"ignored":1},
    "networkValidation":{"ntps":["127.0.0.5"],"urls":["https://a/","https://b/"]}})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->OTP, "t");
  EXPECT_EQ(r->CloudEnv, "dev");
  EXPECT_EQ(r->Track, "beta");
  EXPECT_EQ(r->Proxy, "http://p:3128");
  EXPECT_EQ(r->SiteName, "n");
  EXPECT_EQ(r->SiteComment, "c");
  ASSERT_TRUE(r->NetworkValidation);
  EXPECT_EQ(r->NetworkValidation->NTPs, std::vector<std::string>{"127.0.0.5"});
  EXPECT_EQ(r->NetworkValidation->URLs.size(), 2u);
  // Absent and null members keep their zero values.
  auto empty = DecodeOTPRequest(R"({"otp":null,"networkValidation":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->OTP, "");
  EXPECT_FALSE(empty->NetworkValidation);
}

TEST(Requests, ProvisionRequestMembers) {
  auto r = DecodeProvisionRequest(R"({"orgCaCertPem":"a","nwMqttCertPem":"m","useTrackedVexoOs":false,
    "probeCEP":true,"recommendedFirmwareRule":"LATEST","devicePassword":"secret"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->OrgCaCertPem, "a");
  EXPECT_EQ(r->NwMQTTCertPem, "m");
  ASSERT_TRUE(r->UseTrackedVexoOs);
  EXPECT_FALSE(*r->UseTrackedVexoOs);
  EXPECT_TRUE(r->ProbeCEP);
  auto n = DecodeProvisionRequest(R"({"useTrackedVexoOs":null})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->UseTrackedVexoOs);
  EXPECT_FALSE(n->ProbeCEP);
}

TEST(Requests, MalformedBodiesNeverQuoteTheirContent) {
  const char* secret = "hunter2-secret";
  struct {
    std::string body;
    const char* want;
  } cases[] = {
      {"not json hunter2-secret", "parse error"},
      {R"({"devicePassword":"hunter2-secret")", "parse error"},
      {R"(["hunter2-secret"])", "a JSON object was expected, got array"},
      {R"({"devicePassword":["hunter2-secret"]})", "member \"devicePassword\": a string was expected, got array"},
      {R"({"useTrackedVexoOs":"hunter2-secret"})", "member \"useTrackedVexoOs\": a boolean was expected, got string"},
      {R"({"probeCEP":1})", "member \"probeCEP\": a boolean was expected, got number"},
      {"", "parse error"},
  };
  for (auto& c : cases) {
    auto r = DecodeProvisionRequest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find(secret), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("json.exception"), std::string::npos) << r.error().Message();
  }
  auto nv = DecodeOTPRequest(R"({"networkValidation":{"ntps":[1]}})");
  ASSERT_FALSE(nv);
  EXPECT_EQ(nv.error().Message(), "member \"ntps\": strings were expected, got number");
  EXPECT_FALSE(DecodeOTPRequest(std::string(kMaxRequestBodyBytes + 1, ' ')));
}

TEST(Requests, DecodeOTP) {
  auto token = [](const std::string& json) { return Base64Encode(json); };
  auto t = decodeOTP(token(R"({"otp":"k","hostID":"h","organizationID":"o"})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ProvisionKey, "k");
  EXPECT_EQ(t->HostID, "h");
  EXPECT_EQ(t->OrganizationID, "o");
  // An empty host ID still goes on.
  EXPECT_TRUE(decodeOTP(token(R"({"otp":"k","hostID":""})")));
  struct {
    std::string text;
    const char* prefix;
  } bad[] = {
      {"not base64!", "invalid OTP, could not decode or parse the OTP: can not base64 decode the OTP string: "},
      {token("secret-not-json"), "invalid OTP, could not decode or parse the OTP: can not parse the OTP json string: "},
      {token(R"({"hostID":"h"})"), "invalid OTP, could not decode or parse the OTP: missing provisioning key"},
      {token(R"({"otp":""})"), "invalid OTP, could not decode or parse the OTP: missing provisioning key"},
      {token(R"({"otp":5})"), "invalid OTP, could not decode or parse the OTP: can not parse the OTP json string: "},
  };
  for (auto& b : bad) {
    auto r = decodeOTP(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().Is(ErrInvalidOTP));
    EXPECT_EQ(r.error().Message().rfind(b.prefix, 0), 0u) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
  }
}

TEST(Requests, HostARN) {
  auto ok = parseHostARN("arn:host:org1:x:site1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "org1");
  EXPECT_EQ(ok->second, "site1");
  struct {
    const char* arn;
    const char* err;
  } bad[] = {
      {"arn:host:org1:site1", "expected 4 ':' separators, got 3"},
      {"", "expected 4 ':' separators, got 0"},
      {"a:b:c:d:e:f", "expected 4 ':' separators, got 5"},
      {"nar:host:o:x:s", "expected prefix 'arn', got \"nar\""},
      {"arn:site:o:x:s", "expected resource 'host', got \"site\""},
      {"arn:host::x:s", "empty organization ID"},
      {"arn:host:o:x:", "empty resource ID"},
  };
  for (auto& b : bad) {
    auto r = parseHostARN(b.arn);
    ASSERT_FALSE(r) << b.arn;
    EXPECT_EQ(r.error().Message(), b.err);
  }
}

TEST(Requests, CloudExchangeForms) {
  PEMByID csrs{{CertID::Server, "S"}, {CertID::SiteCA, "C"}, {CertID::MQTT, "M"}, {CertID::Cloud, "L"}};
  EXPECT_EQ(EncodeDMRequest(dmReqFromCSR("tok==", csrs)),
            R"({"provisionKey":"tok==","nwServerCertificateCsr":"Uw==","nwCaCertificateCsr":"Qw==",)"
            R"("nwMqttCertificateCsr":"TQ==","nwCloudCertificateCsr":"TA=="})");
  EXPECT_EQ(EncodeCSRResponse({"a", "b", "c", "d"}),
            R"({"serverCSRPem":"a","mqttCSRPem":"b","caCSRPem":"c","cloudCSRPem":"d"})");
  dmHostsProvisionResp resp{"arn", Base64Encode("srv\r\n"), Base64Encode("ca"), Base64Encode("mq"), Base64Encode("cl"),
                            Base64Encode("org")};
  auto certs = certsFromDMResp(resp);
  ASSERT_TRUE(certs);
  EXPECT_EQ((*certs)[CertID::Server], "srv\n");  // carriage returns removed
  EXPECT_EQ((*certs)[CertID::OrgCA], "org");
  EXPECT_EQ(certs->size(), 5u);
  // Every bad member is named, all at once; an empty one gives an empty entry.
  resp.MqttCertificate = "%%%";
  resp.CloudCertificate = "x";
  resp.SiteCaCertificate = "";
  auto bad = certsFromDMResp(resp);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode base64 certificates: ", 0), 0u);
  EXPECT_NE(bad.error().Message().find("\"MQTT\""), std::string::npos) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("\"Cloud\""), std::string::npos) << bad.error().Message();
  resp.MqttCertificate = resp.CloudCertificate = "";
  EXPECT_EQ((*certsFromDMResp(resp))[CertID::SiteCA], "");
  auto d = DecodeDMResponse(R"({"hostArn":"a","serverCertificate":"b","x":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->HostArn, "a");
  EXPECT_EQ(d->ServerCertificate, "b");
  EXPECT_FALSE(DecodeDMResponse(R"({"hostArn":1})"));
}

TEST(Requests, MediatorCertificates) {
  provisionRequest r;
  r.OrgCaCertPem = Base64Encode("org\r\n");
  r.NwMQTTCertPem = "not base64";
  auto bad = parseCerts(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("decode base64 PEM for \"MQTT\": ", 0), 0u) << bad.error().Message();
  r.NwMQTTCertPem = "";
  auto ok = parseCerts(r);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);  // empty members give no entry
  EXPECT_EQ(ok->at(CertID::OrgCA), "org\n");
}

TEST(Requests, FieldsMetricNamesWhatWasSetNeverAValue) {
  provisionRequest r;
  EXPECT_EQ(*createFieldsMetric(r),
            R"({"CloudEnv":0,"DeploymentMode":0,"DeviceIAMID":0,"DevicePassword":0,"DeviceUsername":0,)"
            R"("NwCaCertPem":0,"NwCloudCertPem":0,"NwMQTTCertPem":0,"NwServerCertPem":0,"OrgCaCertPem":0,)"
            R"("OrgName":0,"ProbeCEP":0,"RecommendedFirmwareRule":0,"SiteComment":0,"SiteName":0,"Track":0,)"
            R"("UseTrackedVexoOs":0})");
  r.DevicePassword = "secret";
  r.UseTrackedVexoOs = false;  // present counts, even false
  r.OrgName = "o";
  std::string m = *createFieldsMetric(r);
  EXPECT_NE(m.find(R"("DevicePassword":1)"), std::string::npos);
  EXPECT_NE(m.find(R"("UseTrackedVexoOs":1)"), std::string::npos);
  EXPECT_NE(m.find(R"("OrgName":1)"), std::string::npos);
  EXPECT_EQ(m.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace nw::provisioning
