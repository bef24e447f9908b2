// The server against real peers: curl, openssl s_client, wrk.

#include <gtest/gtest.h>

#include <mutex>

#include "http/gzip.hpp"
#include "http/router.hpp"
#include "support/support.hpp"
#include "test_util.hpp"

namespace nw::http {
namespace {

using namespace std::chrono_literals;
using test::Cert;
test::CommandResult Sh(const std::string& cmd, int timeout = 30) { return test::Run(cmd, timeout); }
using test::ShellQuote;
using test::TestServer;

// Builds the TLS settings from the test certificate with the given index. Certificate and key come
// from the same index, so they form a matching pair; CertificateReplacedAtRunTime mixes two
// indexes to get a pair that must be refused.
TLSConfig TLS(int which = 0) {
  TLSConfig t;
  t.CertificateChainPEM = Cert(which).CertPEM;
  t.PrivateKeyPEM = Cert(which).KeyPEM;
  return t;
}

std::string Curl(uint16_t port, const std::string& args, const std::string& path = "/") {
  return "curl -sS --max-time 10 --resolve localhost:" + std::to_string(port) + ":127.0.0.1 " + args + " " +
         ShellQuote("https://localhost:" + std::to_string(port) + path);
}

// The subject of the certificate the server presents.
std::string PresentedSubject(uint16_t port) {
  // Input from /dev/null ends s_client once the handshake is done, and the second openssl picks
  // the PEM block out of its output. Each call makes a new connection, so it shows the certificate
  // used for new handshakes. If the connection fails there is no subject in the result, and the
  // callers' searches fail.
  auto r = Sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
               " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -subject");
  return r.Output;
}

TEST(Peers, CurlPlainHTTP11) {
  TestServer s([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(r.Method + " " + r.Target + " " + std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor));
  });
  // Two URLs in one curl run, with -D - writing the response heads to the same output as the
  // bodies. That is why the checks below search in the output instead of comparing it whole.
  auto r = Sh("curl -sS --http1.1 -D - " + ShellQuote(s.URL("/a?b=1")) + " " + ShellQuote(s.URL("/c")));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_NE(r.Output.find("HTTP/1.1 200 OK"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("GET /a?b=1 1.1"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("GET /c 1.1"), std::string::npos) << r.Output;
  // Without -D the output is the body alone, so it can be compared exactly. The handler leaves the
  // request body unread, and the answer must still arrive.
  auto post = Sh("curl -sS --data-binary @- " + ShellQuote(s.URL("/up")) + " <<'EOF'\nsome body\nEOF");
  EXPECT_EQ(post.Output, "POST /up 1.1");
}

TEST(Peers, CurlTLSAndRequestState) {
  // The mutex and the state are declared before the server, so they outlive the handler that
  // refers to them.
  std::mutex mu;
  std::optional<TLSState> seen;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        std::lock_guard l(mu);
        seen = r.TLS;
        (void)w.Write("secure");
      },
      {}, TLS());
  auto r = Sh(Curl(s.Port(), "--cacert " + Cert().CertPath));
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  EXPECT_EQ(r.Output, "secure");
  {
    // The lock must be released before the second curl run: the handler takes the same mutex, and
    // holding it here would block that request until curl gives up.
    std::lock_guard l(mu);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Version, "TLSv1.3");
    EXPECT_EQ(seen->ServerName, "localhost");
    EXPECT_FALSE(seen->CipherSuite.empty());
  }
  // Both ends of the version range are set: --tlsv1.2 is a minimum, so without --tls-max the two
  // sides would agree on TLS 1.3 again.
  auto v12 = Sh(Curl(s.Port(), "--cacert " + Cert().CertPath + " --tlsv1.2 --tls-max 1.2"));
  ASSERT_EQ(v12.ExitCode, 0) << v12.Output;
  std::lock_guard l(mu);
  EXPECT_EQ(seen->Version, "TLSv1.2");
}

TEST(Peers, OpenSSLOldProtocolsRefused) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, {}, TLS());
  std::string base = "openssl s_client -connect 127.0.0.1:" + std::to_string(s.Port()) + " </dev/null";
  // The client is told to allow the old protocols, so the refusal is ours.
  for (std::string old : {"-tls1_1", "-tls1"}) {
    auto r = Sh(base + " " + old + " -cipher 'DEFAULT:@SECLEVEL=0'");
    EXPECT_NE(r.ExitCode, 0) << old << r.Output;
    // A nonzero exit code could also come from a client that fails locally. The alert text shows
    // that the peer turned the version down.
    EXPECT_NE(r.Output.find("alert protocol version"), std::string::npos) << old << r.Output;
  }
  for (std::string ok : {"-tls1_2", "-tls1_3"}) {
    auto r = Sh(base + " " + ok);
    EXPECT_EQ(r.ExitCode, 0) << ok << r.Output;
    // The 1.2 case looks for the session line of s_client, with its two spaces before the colon;
    // for 1.3 the version name anywhere in the output is enough.
    EXPECT_NE(r.Output.find(ok == "-tls1_2" ? "Protocol  : TLSv1.2" : "TLSv1.3"), std::string::npos) << r.Output;
  }
}

TEST(Peers, CertificateReplacedAtRunTime) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, {}, TLS(0));
  EXPECT_NE(PresentedSubject(s.Port()).find("O = nw-test-0"), std::string::npos);
  ASSERT_TRUE(s.Srv().SetCertificate(TLS(1)));
  EXPECT_NE(PresentedSubject(s.Port()).find("O = nw-test-1"), std::string::npos);
  // A bad pair is refused and the old certificate stays.
  TLSConfig bad = TLS(0);
  bad.PrivateKeyPEM = Cert(1).KeyPEM;
  auto r = s.Srv().SetCertificate(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("private key"), std::string::npos) << r.error().Message();
  // The failed call must leave certificate 1 in use, not fall back to certificate 0, whose chain
  // was in the refused pair.
  EXPECT_NE(PresentedSubject(s.Port()).find("O = nw-test-1"), std::string::npos);
  EXPECT_FALSE(CheckCertificate("garbage", "garbage"));
  EXPECT_TRUE(CheckCertificate(Cert(0).CertPEM, Cert(0).KeyPEM));
}

TEST(Peers, TLSListenerWithoutCertificateKeepsRunning) {
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write("x"); }, {}, TLSConfig{});
  // With -k curl does not verify the certificate, so the failure cannot come from a lack of trust:
  // the handshake itself has to fail. The same port must then work once a certificate is set.
  auto r = Sh(Curl(s.Port(), "-k"));
  EXPECT_NE(r.ExitCode, 0);
  ASSERT_TRUE(s.Srv().SetCertificate(TLS()));
  auto ok = Sh(Curl(s.Port(), "--cacert " + Cert().CertPath));
  EXPECT_EQ(ok.Output, "x");
}

TEST(Peers, CurlCompressed) {
  const std::string body = std::string(20000, 'a') + "end";
  Router rt;
  // The type list holds the bare media type, while /text sends it with a charset parameter; the
  // match has to ignore the parameter. /json is not in the list and must go out unencoded.
  rt.Use(Gzip(GzipOptions{5, {"text/plain"}}));
  rt.Handle("GET", "/text", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(body);
  });
  rt.Handle("GET", "/json", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(body);
  });
  TestServer s(rt.AsHandler());
  auto r = Sh("curl -sS --compressed " + ShellQuote(s.URL("/text")));
  EXPECT_EQ(r.Output, body);
  auto head = Sh("curl -sS -o /dev/null -D - --compressed " + ShellQuote(s.URL("/text")));
  EXPECT_NE(head.Output.find("Content-Encoding: gzip"), std::string::npos) << head.Output;
  // The header is set by hand instead of with --compressed, and size_download counts the bytes of
  // the body as transferred. The 20003 bytes of mostly equal letters must shrink to fewer than
  // 1000.
  auto size = Sh("curl -sS -H 'Accept-Encoding: gzip' -o /dev/null -w '%{size_download}' " + ShellQuote(s.URL("/text")));
  EXPECT_LT(std::stoul(size.Output), 1000u);
  auto json = Sh("curl -sS -o /dev/null -D - --compressed " + ShellQuote(s.URL("/json")));
  EXPECT_EQ(json.Output.find("Content-Encoding"), std::string::npos) << json.Output;
}

TEST(Peers, WrkLoad) {
  if (Sh("command -v wrk").ExitCode != 0) NW_PEER_MISSING("wrk is not installed (scripts/install-deps)");
  TestServer s([](ResponseWriter& w, Request&) { (void)w.Write(std::string(1024, 'x')); });
  auto r = Sh("wrk -t2 -c64 -d1s " + ShellQuote(s.URL("/")), 30);
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
  // wrk prints the "Socket errors" and "Non-2xx" lines when it has such failures to report, so
  // their absence is the check. The "requests in" summary shows that the load really ran.
  EXPECT_EQ(r.Output.find("Socket errors"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find("Non-2xx"), std::string::npos) << r.Output;
  EXPECT_NE(r.Output.find("requests in"), std::string::npos) << r.Output;
  EXPECT_EQ(s.Srv().OpenConnections() <= 64, true);
}

}  // namespace
}  // namespace nw::http
