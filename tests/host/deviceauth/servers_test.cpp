// Device authentication against real servers: lighttpd's mod_auth (Digest
// and Basic, plain and TLS) and apache2's mod_auth_digest with a nonce
// lifetime of one second.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "host/deviceauth/auth.hpp"
#include "lib/httpclient/peers.hpp"
#include "lib/httpclient/test_server.hpp"

namespace da = nw::deviceauth;
namespace hc = nw::httpclient;
using namespace std::chrono_literals;
using nwtest::Lighttpd;

namespace {

// Notes the status of every exchange that passes.
struct Recorder {
  std::mutex mu;
  std::vector<int> statuses;
  std::function<void()> betweenProbeAndRequest;
  std::shared_ptr<hc::RoundTripper> Wrap(std::shared_ptr<hc::RoundTripper> inner) {
    return hc::RoundTripperFunc([this, inner](hc::Request& r) {
      bool probe = r.URL.find("pwdgrp.cgi") != std::string::npos;
      if (!probe && betweenProbeAndRequest) std::exchange(betweenProbeAndRequest, nullptr)();
      auto resp = inner->RoundTrip(r);
      std::lock_guard l(mu);
      if (resp) statuses.push_back(resp->StatusCode);
      return resp;
    });
  }
};

std::shared_ptr<hc::RoundTripper> DeviceTransport() {
  return hc::MustNewCurlTransport({.DisableKeepAlives = true, .TLS = {.InsecureSkipVerify = true}});
}

nw::Result<hc::Response> Send(Recorder& rec, const std::string& url, const std::string& password, bool basicAllowed) {
  hc::Client c(da::NewAuthTransport(rec.Wrap(DeviceTransport()), Lighttpd::kUser, password,
                                    [=] { return basicAllowed; }),
               10s);
  hc::Request r{.URL = url};
  da::AddMorvaneLineHeader(r);
  return c.Do(std::move(r));
}

}  // namespace

class LighttpdAuth : public nwtest::LighttpdSuite<LighttpdAuth> {};

TEST_F(LighttpdAuth, OneChallengeThenSuccess) {
  struct Case {
    const char* name;
    int port;
    bool tls;
    bool basicAllowed;
  } cases[] = {
      {"digest", srv_->digest, false, false},
      {"digest over TLS", srv_->digestTLS, true, false},
      {"basic allowed", srv_->basic, false, true},
      {"basic over TLS, always allowed", srv_->basicTLS, true, false},
  };
  for (auto& tc : cases) {
    Recorder rec;
    auto r = Send(rec, Lighttpd::URL(tc.port, "/vexo-cgi/param.cgi?action=list", tc.tls), Lighttpd::kPassword,
                  tc.basicAllowed);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200) << tc.name;
    EXPECT_EQ(r->Body->ReadAll().value_or(""), "root.Brand.Brand=Vexo\n") << tc.name;
    EXPECT_EQ(rec.statuses, (std::vector<int>{401, 200})) << tc.name;
  }
}

TEST_F(LighttpdAuth, WrongPasswordIsTheDevicesAnswer) {
  for (int port : {srv_->digest, srv_->basic}) {
    Recorder rec;
    auto r = Send(rec, Lighttpd::URL(port, "/vexo-cgi/param.cgi"), "wrong", true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 401);
  }
}

TEST_F(LighttpdAuth, BasicOverPlainHTTPRefusedWhenTheSiteForbidsIt) {
  Recorder rec;
  auto r = Send(rec, Lighttpd::URL(srv_->basic, "/vexo-cgi/param.cgi"), Lighttpd::kPassword, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Device is using HTTP Basic, which is disabled for this request"),
            std::string::npos);
  EXPECT_EQ(rec.statuses, (std::vector<int>{401}));
}

TEST_F(LighttpdAuth, DoAuthAndCurlAgree) {
  auto r = da::DoAuth(hc::Request{.URL = Lighttpd::URL(srv_->digest, "/index.html")}, 10s, Lighttpd::kUser,
                      Lighttpd::kPassword, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  // curl's own Digest against the same server, as a cross-check of the
  // credentials in the test set-up.
  std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --digest -u '" + std::string(Lighttpd::kUser) +
                    ":pa:ss w\"rd' " + Lighttpd::URL(srv_->digest, "/index.html") + " > " + (*dir_ / "curl.out");
  ASSERT_EQ(nwtest::Run(cmd), 0);
  EXPECT_EQ(nwtest::ReadText(*dir_ / "curl.out"), "200");
}

// The shape of our Digest header against curl's: the same parameters in the
// same response (curl quotes neither nc nor qop, and leaves out algorithm
// when the challenge names none).
TEST(CurlDigestShape, SameParameters) {
  // Written on the server's thread; curl, another process, is no
  // synchronisation between that thread and this one.
  std::mutex mu;
  std::string seen;
  nwtest::TestServer srv(nwtest::Serve([&](const auto& req) {
    std::string a(req["Authorization"]);
    if (a.empty())
      return nwtest::Answer(401, "", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"o\"\r\n");
    std::lock_guard l(mu);
    seen = a;
    return nwtest::Answer(200, "ok");
  }));
  ASSERT_EQ(nwtest::Run("curl -s -o /dev/null --digest -u u:p " + srv.URL("/x?y=1")), 0);
  const std::string curlAuth = [&] {
    std::lock_guard l(mu);
    return seen;
  }();
  ASSERT_FALSE(curlAuth.empty());
  auto theirs = da::ParseChallenges(curlAuth);
  ASSERT_TRUE(theirs) << curlAuth;
  da::DigestComponents c{{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}, {"opaque", "o"}};
  da::AddRequestDigestComponents(c, hc::Request{.URL = srv.URL("/x?y=1")}, "u", "p");
  auto ours = da::BuildAuthHeaderDigest(c);
  ASSERT_TRUE(ours);
  auto mine = da::ParseChallenges(*ours);
  ASSERT_TRUE(mine);
  auto names = [](const da::Challenge& ch) {
    std::vector<std::string> n;
    for (auto& [k, v] : ch.Params)
      if (k != "algorithm") n.push_back(k);
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_EQ(names((*mine)[0]), names((*theirs)[0])) << "curl: " << curlAuth << "\nours: " << *ours;
  EXPECT_EQ(*(*mine)[0].Param("uri"), *(*theirs)[0].Param("uri"));
  // With curl's cnonce and nc, our response equals curl's.
  c["qop"] = *(*theirs)[0].Param("qop");
  EXPECT_EQ(da::DigestResponse(c, *(*theirs)[0].Param("nc"), *(*theirs)[0].Param("cnonce")),
            *(*theirs)[0].Param("response"));
}

class ApacheDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveProgram("apache2")) NW_PEER_MISSING("apache2 is not installed (scripts/install-deps)");
    ASSERT_TRUE(srv_.Start(dir_, nwtest::HtdigestLine(Lighttpd::kUser, Lighttpd::kRealm, Lighttpd::kPassword)))
        << nwtest::ReadText(dir_ / "apache-error.log");
  }
  nwtest::PeerDir dir_;
  nwtest::Apache srv_;
};

TEST_F(ApacheDigest, Succeeds) {
  Recorder rec;
  auto r = Send(rec, Lighttpd::URL(srv_.port, "/vexo-cgi/param.cgi?action=list"), Lighttpd::kPassword, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200) << nwtest::ReadText(dir_ / "apache-error.log");
  EXPECT_EQ(r->Body->ReadAll().value_or(""), "root.Brand.Brand=Vexo\n");
  EXPECT_EQ(rec.statuses, (std::vector<int>{401, 200}));
}

TEST_F(ApacheDigest, StaleNonceIsAnsweredOnce) {
  Recorder rec;
  // The nonce of the probe outlives its one second before the request goes.
  rec.betweenProbeAndRequest = [] { std::this_thread::sleep_for(2100ms); };
  auto r = Send(rec, Lighttpd::URL(srv_.port, "/index.html"), Lighttpd::kPassword, false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200) << nwtest::ReadText(dir_ / "apache-error.log");
  EXPECT_EQ(rec.statuses, (std::vector<int>{401, 401, 200}));
}
