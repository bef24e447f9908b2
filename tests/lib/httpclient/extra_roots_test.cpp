// Extra trust anchors: roots trusted beside the transport's own, checked on
// every new handshake, against lighttpd with certificates of its own.

#include <gtest/gtest.h>

#include "httpclient/curl_transport.hpp"
#include "lib/httpclient/peers.hpp"

namespace hc = nw::httpclient;

namespace {

class ExtraRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveProgram("lighttpd")) NW_PEER_MISSING("lighttpd is not installed (scripts/install-deps)");
    ASSERT_TRUE(srv_.Start(dir_)) << nwtest::ReadText(dir_ / "lighttpd-error.log");
    other_ = nwtest::MakeCert(dir_, "other", "another-root");
    ASSERT_TRUE(other_);
  }
  // 401 from the basic port proves that the TLS exchange succeeded.
  int Status(hc::TLSConfig tls) {
    hc::Client c(hc::MustNewCurlTransport({.DisableKeepAlives = true, .TLS = std::move(tls)}));
    auto r = c.Get(nwtest::Lighttpd::URL(srv_.basicTLS, "/index.html", true));
    return r ? r->StatusCode : 0;
  }
  nwtest::PeerDir dir_;
  nwtest::Lighttpd srv_;
  std::optional<nwtest::CertFiles> other_;
};

TEST_F(ExtraRoots, TrustedBesideTheOtherRoots) {
  const std::string& server = srv_.cert->certPEM;
  struct Case {
    const char* name;
    hc::TLSConfig tls;
    int want;
  } cases[] = {
      {"system roots only", {}, 0},
      {"the server's root as extra anchor", {.ExtraRootCAsPEM = server}, 401},
      {"among several anchors", {.ExtraRootCAsPEM = other_->certPEM + server}, 401},
      {"beside replaced roots", {.RootCAsPEM = other_->certPEM, .ExtraRootCAsPEM = server}, 401},
      {"an unrelated anchor only", {.ExtraRootCAsPEM = other_->certPEM}, 0},
      {"not PEM at all", {.ExtraRootCAsPEM = "not a certificate"}, 0},
  };
  for (auto& c : cases) {
    // Twice: each request makes a handshake of its own.
    EXPECT_EQ(Status(c.tls), c.want) << c.name;
    EXPECT_EQ(Status(c.tls), c.want) << c.name << " (second handshake)";
  }
}

TEST_F(ExtraRoots, HostNameIsStillChecked) {
  // The anchor makes the chain trusted; the name must still match (the
  // certificate names 127.0.0.1, the request asks for localhost).
  hc::Client c(hc::MustNewCurlTransport({.TLS = {.ExtraRootCAsPEM = srv_.cert->certPEM}}));
  auto r = c.Get("https://localhost:" + std::to_string(srv_.basicTLS) + "/index.html");
  EXPECT_FALSE(r);
}

}  // namespace
