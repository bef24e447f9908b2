// The two API hosts as a client on the LAN sees them: curl and openssl
// s_client against the provisioning host's layers and the local host's,
// served with TLS on loopback.

#include <fstream>

#include <gtest/gtest.h>

#include "api/server/server.hpp"
#include "api/userconnection/userconnection.hpp"
#include "app/apihost.hpp"
#include "jose/jwt.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

namespace {

using nw::apiserver::Host;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveTool("curl") || !nwtest::HaveTool("openssl")) NW_PEER_MISSING("curl and openssl are needed");
    int st = 0;
    nwtest::Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir.File("key.pem") + " -out " +
                    dir.File("cert.pem") + " -subj /CN=localhost -days 2 2>&1",
                &st);
    ASSERT_EQ(st, 0);
    tls.CertificateChainPEM = Slurp(dir.File("cert.pem"));
    tls.PrivateKeyPEM = Slurp(dir.File("key.pem"));
  }

  // Reads the whole body; answers its size, or 400 when the read failed.
  static void Echo(nw::http::ResponseWriter& w, nw::http::Request& r) {
    std::string body;
    char buf[65536];
    for (;;) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n) {
        nw::http::WriteError(w, 400, n.error().Message());
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write("{\"read\":" + std::to_string(body.size()) + ",\"pad\":\"" + std::string(180, 'x') + "\"}");
  }

  std::unique_ptr<Host> Serve(std::vector<nw::http::Middleware> layers, bool* failed = nullptr) {
    nw::apiserver::Options o;
    o.OnServeError = [failed](const nw::Error&) {
      if (failed) *failed = true;
    };
    auto h = nw::apiserver::ServeTLSRandomPort(tls, {{"/", Echo}}, layers, o);
    EXPECT_TRUE(h) << h.error().Message();
    return h ? std::move(*h) : nullptr;
  }

  std::string Url(const Host& h, const std::string& path = "/info") {
    return "https://127.0.0.1:" + std::to_string(h.Port()) + path;
  }
  // curl -k with `args`: the head (-i) and body.
  std::string Curl(const std::string& args) {
    return nwtest::Run("curl -sk -i --max-time 10 " + args + " 2>&1");
  }
  static std::string Status(const std::string& out) { return out.substr(0, out.find("\r\n")); }
  static std::string Body(const std::string& out) {
    auto p = out.find("\r\n\r\n");
    return p == std::string::npos ? "" : out.substr(p + 4);
  }

  nwtest::TempDir dir;
  nw::http::TLSConfig tls;
};

}  // namespace

TEST_F(Hosts, ProvisioningHostLayers) {
  auto h = Serve(nw::app::ProvisioningHostLayers("7395", {"https://ui.example"}));
  ASSERT_TRUE(h);
  // OPTIONS without credentials: 200, the five CORS fields, no body.
  auto out = Curl("-X OPTIONS -H 'Origin: https://ui.example' " + Url(*h));
  EXPECT_EQ(Status(out), "HTTP/1.1 200 OK");
  for (const char* f : {"Access-Control-Allow-Origin: https://ui.example",
                        "Access-Control-Allow-Methods: POST, GET, OPTIONS, DELETE",
                        "Access-Control-Allow-Headers: Content-Type, X-Vexo-User-Permission, Traceparent",
                        "Access-Control-Allow-Credentials: true", "Access-Control-Max-Age: 86400"})
    EXPECT_NE(out.find(f), std::string::npos) << f << "\n" << out;
  EXPECT_EQ(Body(out), "");

  EXPECT_EQ(Status(Curl("-u root:7395 " + Url(*h))), "HTTP/1.1 200 OK");
  for (const char* creds : {"'root:7395 '", "admin:7395"}) {
    out = Curl(std::string("-u ") + creds + " " + Url(*h));
    EXPECT_EQ(Status(out), "HTTP/1.1 401 Unauthorized") << creds;
    EXPECT_EQ(Body(out), "Unauthorized\n") << creds;
  }

  // The body limit: 1 MiB is read whole, one byte more is refused.
  for (auto [size, want] : std::vector<std::pair<size_t, std::string>>{{1048576, "200"}, {1048577, "400"}}) {
    std::string f = dir.File("body");
    std::ofstream(f) << std::string(size, 'b');
    out = Curl("-u root:7395 -H 'Content-Type: application/json' --data-binary @" + f + " " + Url(*h, "/provision"));
    EXPECT_NE(Status(out).find(want), std::string::npos) << size << ": " << Status(out);
    if (want == "200") {
      EXPECT_NE(Body(out).find("\"read\":1048576"), std::string::npos);
    }
  }

  // Eight more wrong PINs (two were counted above): the eleventh wrong one
  // is answered 429, and so is then the right PIN.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Status(Curl("-u root:0000 " + Url(*h))), "HTTP/1.1 401 Unauthorized") << i;
  out = Curl("-u root:0002 " + Url(*h));
  EXPECT_EQ(Status(out), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(Body(out), "too many failed attempts\n");
  EXPECT_EQ(Status(Curl("-u root:7395 " + Url(*h))), "HTTP/1.1 429 Too Many Requests");
  EXPECT_TRUE(h->Shutdown());
}

// Basic credentials are as ambient as cookies: no other site's page can
// read an answer or send a state-changing request with them, while the
// mediator (no browser, no "Origin") and the allowed origin go on.
TEST_F(Hosts, ProvisioningHostAnswersOnlyItsOwnOrigins) {
  auto h = Serve(nw::app::ProvisioningHostLayers("7395", {"https://ui.example"}));
  ASSERT_TRUE(h);
  auto out = Curl("-X OPTIONS -H 'Origin: https://evil.example' " + Url(*h, "/provision"));
  EXPECT_EQ(out.find("evil.example"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: \r\n"), std::string::npos) << out;
  struct Case {
    std::string args;
    std::string status;
  } cases[] = {
      // The cross-site simple requests: a form, a text body, a foreign origin.
      {"-H 'Origin: https://evil.example' -H 'Content-Type: application/json' -d '{}'", "HTTP/1.1 403 Forbidden"},
      {"-H 'Origin: https://evil.example' -d 'a=b'", "HTTP/1.1 403 Forbidden"},
      {"-H 'Content-Type: text/plain' -d '{}'", "HTTP/1.1 415 Unsupported Media Type"},
      {"-d '{}'", "HTTP/1.1 415 Unsupported Media Type"},
      {"-H 'Origin: null' -H 'Content-Type: application/json' -d '{}'", "HTTP/1.1 403 Forbidden"},
      // The mediator and the allowed origin.
      {"-H 'Content-Type: application/json' -d '{}'", "HTTP/1.1 200 OK"},
      {"-H 'Content-Type: Application/JSON; charset=utf-8' -d '{}'", "HTTP/1.1 200 OK"},
      {"-H 'Origin: https://ui.example' -H 'Content-Type: application/json' -d '{}'", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    out = Curl("-u root:7395 " + c.args + " " + Url(*h, "/provision"));
    EXPECT_EQ(Status(out), c.status) << c.args << "\n" << out;
  }
  // GET /info from a foreign page: answered, but no browser lets the page
  // read it.
  out = Curl("-u root:7395 -H 'Origin: https://evil.example' " + Url(*h));
  EXPECT_EQ(Status(out), "HTTP/1.1 200 OK");
  EXPECT_EQ(out.find("Access-Control-Allow-Origin: https://evil.example"), std::string::npos) << out;
  EXPECT_TRUE(h->Shutdown());
}

TEST_F(Hosts, LocalHostLayersCompressNothingAndAskForAToken) {
  auto key = nw::crypto::GenerateEC(nw::crypto::Curve::P256);
  ASSERT_TRUE(key);
  nw::crypto::CertificateTemplate t;
  t.SerialNumber = "1";
  t.Subject.Add("CN", "Org CA");
  t.NotBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  t.NotAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  t.BasicConstraints = nw::crypto::BasicConstraints{true, std::nullopt};
  auto ca = nw::crypto::CreateCertificate(t, key->Public(), *key);
  ASSERT_TRUE(ca) << ca.error().Message();
  auto token = nw::jose::SignJWT(nw::jose::Algorithm::ES256, *key, {{"typ", "JWT"}},
                                 {{"iss", "JWTSigner"},
                                  {"organizationId", "org"},
                                  {"operations", {"orl_viewer"}},
                                  {"sub", "u"}});
  ASSERT_TRUE(token);
  auto tracker = nw::userconnection::New(std::make_shared<nw::userconnection::LogOnlyLogger>());
  ASSERT_TRUE(tracker->Start(nw::Context::Background()));
  auto h = Serve(nw::app::LocalHostLayers(std::make_shared<const nw::crypto::Certificate>(*ca), "org", tracker));
  ASSERT_TRUE(h);
  auto out = Curl("--compressed -H 'x-vexo-user-permission: " + *token + "' " + Url(*h, "/query"));
  EXPECT_EQ(Status(out), "HTTP/1.1 200 OK") << out;
  EXPECT_EQ(out.find("Content-Encoding"), std::string::npos) << out;
  EXPECT_NE(Body(out).find("\"read\":0"), std::string::npos);
  EXPECT_TRUE(tracker->WaitForReports(nw::Context::Background()));
  EXPECT_EQ(tracker->Count(), 1u);
  out = Curl(Url(*h, "/query"));
  EXPECT_EQ(Status(out), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(Body(out), "");
  out = Curl("-X OPTIONS " + Url(*h, "/query"));
  EXPECT_EQ(Status(out), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(out), "");
}

TEST_F(Hosts, TLSOneOneIsRefusedAndNoALPNIsOffered) {
  auto h = Serve({});
  ASSERT_TRUE(h);
  std::string addr = "127.0.0.1:" + std::to_string(h->Port());
  auto old = nwtest::Run("echo | timeout 10 openssl s_client -connect " + addr + " -tls1_1 2>&1");
  EXPECT_EQ(old.find("Cipher is ECDHE"), std::string::npos) << old;
  EXPECT_NE(old.find("alert"), std::string::npos) << old;
  auto alpn = nwtest::Run("echo | timeout 10 openssl s_client -connect " + addr + " -alpn h2,http/1.1 2>&1");
  EXPECT_NE(alpn.find("No ALPN negotiated"), std::string::npos) << alpn;
}

TEST_F(Hosts, ShutdownStopsWithinItsBoundAndLogsTheEnd) {
  nwtest::LogCapture logs;
  bool failed = false;
  auto h = Serve({}, &failed);
  ASSERT_TRUE(h);
  std::string port = std::to_string(h->Port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(h->Shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(h->Shutdown());  // again: at once
  EXPECT_TRUE(logs.Has("Stopped serving TLS connections on :" + port));
  EXPECT_TRUE(logs.Has("tls server is using :" + port));
  EXPECT_FALSE(failed);
  EXPECT_NE(Status(Curl(Url(*h))).find("HTTP"), 0u);  // nothing answers any more
}

TEST_F(Hosts, APortInUseIsTheOnlyFailure) {
  auto h = Serve({});
  ASSERT_TRUE(h);
  auto again = nw::apiserver::ServeTLS(h->Port(), tls, {{"/", Echo}}, {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos) << again.error().Message();
}

TEST(ProvisioningPin, FromTheSettingsFile) {
  nwtest::TempDir dir;
  std::string f = dir.File("settings.json");
  EXPECT_EQ(*nw::app::ReadProvisioningPin(f), "7395");
  std::ofstream(f) << R"({"cloud": {}})";
  EXPECT_EQ(*nw::app::ReadProvisioningPin(f), "7395");
  std::ofstream(f) << R"({"provisioningPin": "0412"})";
  EXPECT_EQ(*nw::app::ReadProvisioningPin(f), "0412");
  for (const char* bad :
       {R"({"provisioningPin": "412"})", R"({"provisioningPin": 4120})", R"({"provisioningPin": "04a2"})", "[1"}) {
    std::ofstream(f) << bad;
    auto r = nw::app::ReadProvisioningPin(f);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().find("settings file \"" + f + "\": "), 0u) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("412"), std::string::npos) << r.error().Message();
  }
}

TEST(SettingsFile, FactoryCredentialsAndProvisioningOrigins) {
  nwtest::TempDir dir;
  std::string f = dir.File("settings.json");
  auto factory = nw::app::ReadFactoryCredentials(f);
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->Username, "root");
  EXPECT_EQ(factory->Password, "wolk");
  EXPECT_TRUE(nw::app::ReadProvisioningOrigins(f)->empty());
  std::ofstream(f) << R"({"factoryCredentials": {"password": "Fact0ry"}, "provisioningAllowedOrigins": ["https://ui.example"]})";
  factory = nw::app::ReadFactoryCredentials(f);
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->Username, "root");
  EXPECT_EQ(factory->Password, "Fact0ry");
  EXPECT_EQ(*nw::app::ReadProvisioningOrigins(f), std::vector<std::string>{"https://ui.example"});
  for (const char* bad : {R"({"factoryCredentials": {"password": ""}})", R"({"factoryCredentials": {"pw": "Fact0ry"}})",
                          R"({"factoryCredentials": "Fact0ry"})", R"({"factoryCredentials": {"username": 5}})"}) {
    std::ofstream(f) << bad;
    auto r = nw::app::ReadFactoryCredentials(f);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().find("Fact0ry"), std::string::npos) << r.error().Message();
  }
  for (const char* bad : {R"({"provisioningAllowedOrigins": "https://ui.example"})", R"({"provisioningAllowedOrigins": [""]})"}) {
    std::ofstream(f) << bad;
    EXPECT_FALSE(nw::app::ReadProvisioningOrigins(f)) << bad;
  }
}

TEST(CountSettings, FromTheSettingsFileWithinTheirBounds) {
  nwtest::TempDir dir;
  std::string f = dir.File("settings.json");
  using nw::app::kPolicyJobsSetting;
  auto read = [&] { return nw::app::ReadCountSetting(f, kPolicyJobsSetting, nw::app::kMinPolicyJobs, 4096); };
  ASSERT_TRUE(read());
  EXPECT_FALSE(*read()) << "no file";
  std::ofstream(f) << R"({"cloud": {}})";
  EXPECT_FALSE(*read()) << "no member";
  std::ofstream(f) << R"({"policyJobs": 200})";
  EXPECT_EQ(read()->value_or(0), 200);
  for (const char* bad : {R"({"policyJobs": 32})", R"({"policyJobs": 5000})", R"({"policyJobs": "200"})",
                          R"({"policyJobs": 150.5})", R"({"policyJobs": -1})", "[1"}) {
    std::ofstream(f) << bad;
    auto r = read();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message().find("settings file \"" + f + "\": "), 0u) << r.error().Message();
  }
  std::ofstream(f) << R"({"policyJobs": 32})";
  EXPECT_EQ(read().error().Message(),
            "settings file \"" + f + "\": \"policyJobs\" must be a whole number from 115 to 4096");
}

TEST(CrashDelay, IsBelowTheBoundAndRefusesWhatIsNoPositiveNumber) {
  for (int i = 0; i < 20; ++i) EXPECT_LT(nw::app::CrashDelay("3"), std::chrono::seconds(3));
  EXPECT_EQ(nw::app::CrashDelay("1"), std::chrono::seconds(0));
  for (const char* bad : {"", "x", "0", "-4", "5s"}) EXPECT_THROW(nw::app::CrashDelay(bad), nw::MustError) << bad;
}
