// The device API client's requests through the process's device
// authentication to real servers that check the credentials: lighttpd's
// mod_auth (Digest and Basic) and apache2's mod_auth_digest. A wrong Digest
// answer would be refused with 401.
#include <gtest/gtest.h>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/image.hpp"
#include "deviceapi/quira/param.hpp"
#include "deviceapi/quira/snapshot.hpp"
#include "deviceapi/quira/users.hpp"
#include "lib/httpclient/peers.hpp"

namespace quira = nw::quira;
using namespace std::chrono_literals;
using nwtest::Lighttpd;

namespace {

struct Permission : quira::cgi::IAuthenticationObserver {
  bool allowed = false;
  bool IsBasicAllowed() const override { return allowed; }
  void AddChangeCallback(std::function<void(bool)>) override {}
};

const nw::Context ctx = nw::Context::Background();

std::string Base(int port, bool tls = false) { return Lighttpd::URL(port, "/", tls); }

// What the servers serve beside the probe target.
void WriteCGIs(const nwtest::PeerDir& dir) {
  dir.Write("www/vexo-cgi/admin/param.cgi", "root.Brand.Brand=Vexo\nroot.Network.Bonjour.Enabled=yes\n");
  nw::quira::Image img{640, 480, 3, std::vector<uint8_t>(640 * 480 * 3, 90)};
  dir.Write("www/vexo-cgi/jpg/image.cgi", *nw::quira::EncodeJPEG(img, 80));
}

}  // namespace

class QuiraLighttpd : public nwtest::LighttpdSuite<QuiraLighttpd> {
 public:
  static void Prepare(const nwtest::PeerDir& dir) { WriteCGIs(dir); }
  // The account list in the form devices answer it.
  static void Started(const nwtest::PeerDir& dir) {
    dir.Write("www/vexo-cgi/admin/pwdgrp.cgi", "admin=\"root\"\ndigusers=\"root\"\n");
  }

 protected:
  void SetUp() override {
    LighttpdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cgi_ = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), permission_);
  }
  quira::Device Dev(int port, bool tls = false, std::string password = Lighttpd::kPassword) {
    return {Base(port, tls), Lighttpd::kUser, password};
  }

  std::shared_ptr<Permission> permission_ = std::make_shared<Permission>();
  std::shared_ptr<quira::cgi::Handler> cgi_;
};

TEST_F(QuiraLighttpd, DigestGetWithQuery) {
  quira::param::Handler params(cgi_);
  for (bool tls : {false, true}) {
    auto v = params.GetParameters(ctx, Dev(tls ? srv_->digestTLS : srv_->digest, tls),
                                  {"Brand.Brand", "Network.Bonjour.Enabled"});
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, (quira::param::ParameterMap{{"Brand.Brand", "Vexo"}, {"Network.Bonjour.Enabled", "yes"}}));
  }
}

TEST_F(QuiraLighttpd, DigestPostIsAccepted) {
  // The newer account form is missing here: the POST passes the Digest check
  // and meets 404, then the older form's GET reads the list.
  quira::users::Handler users(cgi_);
  auto g = users.GetUsersPerGroup(ctx, Dev(srv_->digest));
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->at("admin"), std::vector<std::string>{"root"});
}

TEST_F(QuiraLighttpd, SnapshotThroughDigest) {
  quira::snapshot::Handler snap(cgi_);
  auto img = snap.GetThumbnailSnapshot(ctx, Dev(srv_->digest));
  ASSERT_TRUE(img) << img.error().Message();
  auto decoded = quira::DecodeJPEG(*img);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Width, 80);
  EXPECT_EQ(decoded->Height, 60);
}

TEST_F(QuiraLighttpd, WrongPasswordIsAnUnauthorizedDeviceError) {
  auto r = cgi_->GetTextRequest(ctx, 10s, Dev(srv_->digest, false, "wrong"), "vexo-cgi/admin/param.cgi");
  ASSERT_FALSE(r);
  ASSERT_NE(quira::AsError(r.error()), nullptr);
  EXPECT_EQ(quira::AsError(r.error())->StatusCode(), 401);
  EXPECT_TRUE(r.error().Message().starts_with("status 401 unauthorized, failed to GET: ")) << r.error().Message();
}

TEST_F(QuiraLighttpd, BasicOverPlainHTTPFollowsTheSitesPermission) {
  auto dev = Dev(srv_->basic);
  permission_->allowed = false;
  auto r = cgi_->GetTextRequest(ctx, 10s, dev, "vexo-cgi/admin/param.cgi");
  ASSERT_FALSE(r);
  EXPECT_EQ(quira::AsError(r.error())->StatusCode(), 0);
  EXPECT_NE(r.error().Message().find("Device is using HTTP Basic, which is disabled for this request"),
            std::string::npos)
      << r.error().Message();

  permission_->allowed = true;
  r = cgi_->GetTextRequest(ctx, 10s, dev, "vexo-cgi/admin/param.cgi");
  ASSERT_TRUE(r) << r.error().Message();

  // Over TLS Basic goes whatever the permission.
  permission_->allowed = false;
  r = cgi_->GetTextRequest(ctx, 10s, Dev(srv_->basicTLS, true), "vexo-cgi/admin/param.cgi");
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(QuiraApache, DigestGetAndPost) {
  if (!nwtest::HaveProgram("apache2")) NW_PEER_MISSING("apache2 is not installed (scripts/install-deps)");
  nwtest::PeerDir dir;
  WriteCGIs(dir);
  nwtest::Apache srv;
  ASSERT_TRUE(srv.Start(dir, nwtest::HtdigestLine(Lighttpd::kUser, Lighttpd::kRealm, Lighttpd::kPassword))) << nwtest::ReadText(dir / "apache-error.log");
  auto cgi = quira::cgi::Handler::New(std::make_shared<quira::cgi::HTTPClientProd>(), std::make_shared<Permission>());
  quira::Device dev{Base(srv.port), Lighttpd::kUser, Lighttpd::kPassword};
  quira::param::Handler params(cgi);
  auto v = params.GetParameter(ctx, dev, "Brand.Brand");
  ASSERT_TRUE(v) << v.error().Message() << nwtest::ReadText(dir / "apache-error.log");
  EXPECT_EQ(*v, "Vexo");
  // A POST passes the check too (apache then refuses the method on a file,
  // which is not 401).
  auto p = cgi->PostTextRequest(ctx, 10s, dev, "vexo-cgi/admin/param.cgi", "action=list");
  if (!p) {
    ASSERT_NE(quira::AsError(p.error()), nullptr) << p.error().Message();
    EXPECT_NE(quira::AsError(p.error())->StatusCode(), 401) << p.error().Message();
  }
}
