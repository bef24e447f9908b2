// Digest callers through the Kel proxy to a real origin: apache2 with
// mod_auth_digest as the local origin on a free port, curl --digest as the
// caller. The first request, without credentials, must reach the origin's
// challenge; the origin checks the password; the user name picks the role.

#include <cstdio>

#include <gtest/gtest.h>

#include "accessproxy/deviceaccess/authorization.hpp"
#include "lib/httpclient/peers.hpp"

namespace da = nw::deviceaccess;
namespace hc = nw::httpclient;

namespace {

struct Out {
  int status = 0;
  std::string text;
};
// curl with `args`; the last line of its output is the status.
Out CurlRun(const std::string& args) {
  std::string cmd = "curl -s -w '\\n%{http_code}' " + args + " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  Out o;
  size_t nl = out.rfind('\n');
  o.status = std::atoi(out.substr(nl + 1).c_str());
  o.text = out.substr(0, nl);
  return o;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class KelOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveProgram("apache2")) NW_PEER_MISSING("apache2 is not installed (scripts/install-deps)");
    if (!nwtest::HaveProgram("curl")) NW_PEER_MISSING("curl is not installed");
    ASSERT_TRUE(apache.Start(dir, nwtest::HtdigestLine(nwtest::Lighttpd::kUser, "nw-test", nwtest::Lighttpd::kPassword)))
        << nwtest::ReadText(dir / "apache-error.log");
    std::string local = "http://127.0.0.1:" + std::to_string(apache.port);
    proxy = da::Proxy::New("6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "B8A44F000001", "prod", "", "0", {"MandatoryDeviceSoftwareUpdate"},
                           nullptr, nullptr, {[local](da::ProxyOptions& p) {
                             p.LocalOrigin = local;
                             p.ProductionAuthorizer = "http://authorizer.invalid";
                             p.Authorization = da::NewAuthorizationFactory();
                           }});
    proxy->SetDefaultRoundTripper(hc::RoundTripperFunc(
        [](hc::Request&) -> nw::Result<hc::Response> { return hc::MakeResponse(200, R"({"keys":[]})"); }));
    auto [c, cancel] = nw::WithCancel(nw::Context::Background());
    stop = cancel;
    serve = std::thread([p = proxy, c = c] { p->Run(c); });
    for (int i = 0; i < 500 && proxy->ListeningPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(proxy->ListeningPort(), 0);
    base = "http://127.0.0.1:" + std::to_string(proxy->ListeningPort());
  }
  void TearDown() override {
    stop();
    if (serve.joinable()) serve.join();
  }
  nwtest::PeerDir dir;
  nwtest::Apache apache;
  std::shared_ptr<da::Proxy> proxy;
  nw::CancelFunc stop;
  std::thread serve;
  std::string base;
};

}  // namespace

TEST_F(KelOrigin, DigestCallersReachTheOriginAndItsChallenge) {
  std::string user = std::string(nwtest::Lighttpd::kUser);
  // Without credentials: the origin's own challenge comes back.
  auto none = CurlRun("-i " + Quote(base + "/vexo-cgi/param.cgi"));
  EXPECT_EQ(none.status, 401);
  std::string lower = none.text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("www-authenticate: digest"), std::string::npos) << none.text;
  // curl answers it; the user name picks the role, the origin checks the password.
  auto ok = CurlRun("--digest -u " + Quote(user + ":" + nwtest::Lighttpd::kPassword) + " " + Quote(base + "/vexo-cgi/param.cgi"));
  EXPECT_EQ(ok.status, 200) << ok.text << nwtest::ReadText(dir / "apache-error.log");
  EXPECT_EQ(ok.text, "root.Brand.Brand=Vexo\n");
  auto wrong = CurlRun("--digest -u " + Quote(user + ":wrong") + " " + Quote(base + "/vexo-cgi/param.cgi"));
  EXPECT_EQ(wrong.status, 401) << "a wrong password never gets a 2xx";
  // A path the role blocks is refused before the origin sees it.
  auto blocked = CurlRun("--digest -u " + Quote(user + ":" + nwtest::Lighttpd::kPassword) + " " +
                         Quote(base + "/vexo-cgi/firmwareupgrade.cgi"));
  EXPECT_EQ(blocked.status, 403) << blocked.text;
  EXPECT_EQ(blocked.text.rfind("Request /vexo-cgi/firmwareupgrade.cgi is restricted for role Default user", 0), 0u) << blocked.text;
}
