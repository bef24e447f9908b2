// The cloud clients against openssl: `openssl req` and `openssl x509 -req`
// check and sign the certificate request the renewer sends, s_server
// -Verify 1 asks for the client certificate the renewer then stores, and
// s_server with a certificate of a CA the nodeward does not trust.

#include <fstream>

#include "cloudlink/cloud/renewer.hpp"
#include "fixture.hpp"
#include "support/peer.hpp"
#include "support/ready_process.hpp"
#include "util/strings.hpp"

namespace nw::cloud::testing {
namespace {

using nw::testing::CloudSim;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// openssl s_server -www on a free loopback port: a GET gets a page that
// shows the client certificate the server got. What it prints (its
// handshake failures among it) goes to a file.
class SServer {
 public:
  bool Start(const std::string& dir, const std::string& name, const std::string& args) {
    out_ = dir + "/" + name + ".out";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = nwtest::FreeTCPPort();
      std::string cmd = "cd " + nwtest::ShellQuote(dir) + " && echo ready && exec openssl s_server -www -accept 127.0.0.1:" + std::to_string(port_) + " " +
                        args + " </dev/null >" + nwtest::ShellQuote(out_) + " 2>&1";
      if (!proc_.Start({"/bin/sh", "-c", cmd}, dir + "/" + name + ".err", std::chrono::seconds(10), nullptr)) continue;
      if (CloudSim::WaitFor([&] { return Count("ACCEPT") > 0; }, std::chrono::seconds(5))) return true;
      proc_.Stop();
    }
    return false;
  }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Output() const { return ReadText(out_); }
  size_t Count(const std::string& text) const { return nwtest::Occurrences(Output(), text); }

 private:
  nwtest::ReadyProcess proc_;
  std::string out_;
  int port_ = 0;
};

// Two CAs of the test's own: "ca", which the clients trust beside the
// simulated cloud's CA and which signs the server certificate "server",
// and "other", which signs "foreign" and which nobody trusts.
class OpensslPeers : public SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!nwtest::HaveTool("openssl") || !nwtest::HaveTool("gzip")) NW_PEER_MISSING("openssl or gzip is missing");
    for (const char* ca : {"ca", "other"})
      ASSERT_TRUE(Openssl(std::string("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-") + ca + " -keyout " +
                          ca + ".key -out " + ca + ".pem"));
    for (auto [name, ca] : {std::pair{"server", "ca"}, std::pair{"foreign", "other"}}) {
      ASSERT_TRUE(Openssl(std::string("req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout ") + name + ".key -out " +
                          name + ".csr"));
      ASSERT_TRUE(Sign(std::string(name) + ".csr", ca, std::string(name) + ".pem",
                       "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"));
    }
    trusted = std::make_shared<cloudenv::Table>(*table);
    auto r = trusted->Apply({{"trustAnchors", json::array({table->TrustAnchorsPEM(), ReadText(dir.File("ca.pem"))})}});
    ASSERT_TRUE(r) << r.error().Message();
  }

  // openssl in the test's folder; its output (both streams) in `out`.
  bool Openssl(const std::string& args, std::string* out = nullptr) {
    int status = -1;
    std::string text = nwtest::Run("cd " + nwtest::ShellQuote(dir.path) + " && openssl " + args + " 2>&1", &status);
    if (out) *out = text;
    if (status != 0) ADD_FAILURE() << "openssl " << args << ":\n" << text;
    return status == 0;
  }
  // `openssl x509 -req`: the request signed by a CA with the extensions.
  bool Sign(const std::string& csr, const std::string& ca, const std::string& cert, const std::string& extensions) {
    std::ofstream(dir.File(cert + ".ext")) << extensions;
    return Openssl("x509 -req -in " + csr + " -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial " +
                   std::to_string(++serial) + " -days 30 -extfile " + cert + ".ext -out " + cert);
  }
  std::shared_ptr<Publisher> Make(httpclient::Client client) {
    return Publisher::New("beta", "", env, signer, "org1", siteID, "quaybox", "3.272.0", proxies, prov,
                          std::move(client), {.Cloud = trusted});
  }
  httpclient::Client Shared() {
    return httpclient::NewCloudClient(proxies->ProxyFunc(), {.ExtraRootCAsPEM = trusted->TrustAnchorsPEM()});
  }

  std::shared_ptr<cloudenv::Table> trusted;
  int serial = 0;
};

// The renewer's request carries the Cloud key under the site's names;
// openssl's certificate of it is tried, stored and then presented to a
// server that demands one, where a client without it is refused.
TEST_F(OpensslPeers, TheRenewerTakesACertificateOpensslSignedAndPresentsItWhereOneIsRequired) {
  std::vector<Captured> got;
  auto capturing = Make(CapturingClient(got));
  (void)Renewer(*capturing).createCloudCert(bg);  // its empty answer holds no certificate
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].req.URL, capturing->ServiceURL(cloudenv::service::CertificateIssue) + "/issue");
  std::ofstream(dir.File("issue.gz"), std::ios::binary) << got[0].body;
  auto body = json::parse(nwtest::Run("gzip -dc " + dir.File("issue.gz")), nullptr, false);
  ASSERT_TRUE(body.is_object() && body.contains("csr") && body["csr"].is_string()) << body.dump();
  auto csr = Base64Decode(body["csr"].get<std::string>());
  ASSERT_TRUE(csr) << csr.error().Message();
  std::ofstream(dir.File("cloud.csr")) << *csr;

  std::string out;
  ASSERT_TRUE(Openssl("req -in cloud.csr -noout -verify -subject -nameopt RFC2253", &out));
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=CN=" + siteID + ",OU=Nodeward,O=org1"), std::string::npos) << out;
  ASSERT_TRUE(Openssl("req -in cloud.csr -noout -pubkey", &out));
  EXPECT_EQ(out, Must(prov->RSAPrivateKey(provisioning::CertID::Cloud)).Public().PEM());
  ASSERT_TRUE(Sign("cloud.csr", "ca", "cloud.pem", "extendedKeyUsage=clientAuth\n"));
  const std::string certPEM = ReadText(dir.File("cloud.pem"));

  // The issue service answers with it: the renewer tries it with a
  // heartbeat, stores it and rebuilds its mutual-TLS client on it.
  auto issuing = Make(httpclient::Client(httpclient::RoundTripperFunc([&](httpclient::Request&) -> Result<httpclient::Response> {
    return httpclient::MakeResponse(200, json{{"pem", certPEM}}.dump());
  })));
  cloud.ClearRequests();
  auto taken = Renewer(*issuing).createCloudCert(bg);
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_EQ(cloud.Requests("heartbeat").size(), 1u);
  EXPECT_FALSE(Last("heartbeat")["clientCertificateVerified"].get<bool>());  // the simulated cloud knows no "ca"
  EXPECT_EQ(Must(prov->X509Certificate(provisioning::CertID::Cloud)).PEM(), certPEM);

  SServer srv;
  ASSERT_TRUE(srv.Start(dir.path, "asking", "-cert server.pem -key server.key -CAfile ca.pem -Verify 1")) << srv.Output();
  PublishData d{.URL = srv.URL("/"), .HTTPRequestMethod = "GET", .Ctx = bg};
  auto resp = issuing->MTLSPublisher().PublishCachedJWTAndReturnBody(d);
  ASSERT_TRUE(resp) << resp.error().Message() << "\n" << srv.Output();
  EXPECT_EQ(resp->StatusCode, 200);
  auto page = ReadBodyPrefix(*resp);
  EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
  EXPECT_NE(page.find(certPEM), std::string::npos) << page;

  auto refused = Shared().Get(srv.URL("/"));
  ASSERT_FALSE(refused) << refused->StatusCode;
  EXPECT_NE(refused.error().Message().find("certificate required"), std::string::npos) << refused.error().Message();
  EXPECT_TRUE(CloudSim::WaitFor([&] { return srv.Count("peer did not return a certificate") == 1; })) << srv.Output();
}

// The same server certificate but of a CA that neither client trusts: both
// end the handshake at it with a certificate error, so no request leaves.
TEST_F(OpensslPeers, AServerCertificateOfAnotherCAIsRefusedByBothClients) {
  auto p = Make(Shared());
  ASSERT_TRUE(p->IsMTLSPublisherSet());
  SServer srv;
  ASSERT_TRUE(srv.Start(dir.path, "foreign", "-cert foreign.pem -key foreign.key")) << srv.Output();
  PublishData d = HeartbeatData(*p, cloudenv::service::Heartbeat, bg);
  d.URL = srv.URL("/heartbeat");
  struct Case {
    const char* client;
    Result<httpclient::Response> resp;
  } cases[] = {{"shared", p->TLSPublisher().PublishSignedRequestAndReturnBody(d)},
               {"mutual TLS", p->MTLSPublisher().PublishCachedJWTAndReturnBody(d)}};
  for (const auto& c : cases) {
    ASSERT_FALSE(c.resp) << c.client << ": " << c.resp->StatusCode;
    EXPECT_NE(c.resp.error().Message().find("certificate problem"), std::string::npos)
        << c.client << ": " << c.resp.error().Message();
  }
  EXPECT_TRUE(CloudSim::WaitFor([&] { return srv.Count("alert unknown ca") == 2; })) << srv.Output();
  // A certificate of the same name from the trusted CA is taken: the CA
  // alone made the difference.
  SServer trustedServer;
  ASSERT_TRUE(trustedServer.Start(dir.path, "trusted", "-cert server.pem -key server.key")) << trustedServer.Output();
  auto resp = Shared().Get(trustedServer.URL("/"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  resp->Body->Close();
}

}  // namespace
}  // namespace nw::cloud::testing
