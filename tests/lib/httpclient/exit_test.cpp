// A transport kept in a function-local static until the process exits, the
// static made before the process's first transport, as a process-wide cache
// of transports is. The transport's engine thread must end, and its
// connections and TLS sessions go, while OpenSSL is still whole: OpenSSL
// frees a thread's own state (random generators, error queue) only then, and
// its exit clean-up would leave the rest to be freed into a torn-down
// library. The static's destructor checks the order and ends the process with
// status 1 when it is wrong; the asan build's leak check at exit sees the
// rest.

#include <openssl/crypto.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>

#include "httpclient/curl_transport.hpp"
#include "lib/httpclient/peers.hpp"
#include "lib/httpclient/threads.hpp"
#include "support/peer.hpp"

namespace hc = nw::httpclient;

namespace {

struct Kept {
  std::map<int, std::shared_ptr<hc::RoundTripper>> transports;
  ~Kept() {
    // Once OpenSSL's clean-up has run, initialising answers 0.
    bool whole = OPENSSL_init_crypto(0, nullptr) == 1;
    transports.clear();
    if (!whole) {
      std::fputs("OpenSSL was torn down before a transport kept until exit\n", stderr);
      ::_exit(1);
    }
  }
};

Kept& KeptTransports() {
  static Kept k;
  return k;
}

TEST(Exit, ATransportKeptUntilExitGoesBeforeOpenSSL) {
  if (!nwtest::HaveTool("lighttpd") || !nwtest::HaveTool("openssl")) {
    NW_PEER_MISSING("lighttpd and openssl are not installed (scripts/install-deps)");
  }
  nwtest::PeerDir dir;
  nwtest::Lighttpd srv;
  ASSERT_TRUE(srv.Start(dir)) << nwtest::ReadText(dir / "lighttpd-error.log");
  auto& kept = KeptTransports();
  ASSERT_EQ(nwtest::EngineThreads(), 0) << "a transport was made before the static";
  auto& t = kept.transports[0] = hc::MustNewCurlTransport({.TLS = {.InsecureSkipVerify = true}});
  hc::Client c(t);
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get(nwtest::Lighttpd::URL(srv.basicTLS, "/index.html", true));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 401);
    ASSERT_TRUE(r->Body->ReadAll());
  }
  EXPECT_EQ(nwtest::EngineThreads(), 1);
}

}  // namespace
