// The proxy handler against a real proxy (tinyproxy) and loopback HTTP and
// HTTPS servers (Python's http.server).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "host/httpproxy/handler.hpp"
#include "host/platform/process.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

using namespace std::chrono_literals;
using nw::httpproxy::Handler;

namespace {

int FreePort() {
  auto out = nwtest::Run("/usr/bin/python3 -c 'import socket;s=socket.socket();s.bind((\"127.0.0.1\",0));print(s.getsockname()[1])'");
  return std::atoi(out.c_str());
}

// A background process, killed at the end of the test.
struct Proc {
  explicit Proc(const std::vector<std::string>& argv) {
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Proc() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
};

bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    if (!nwtest::Run("/usr/bin/python3 -c 'import socket;socket.create_connection((\"127.0.0.1\"," + std::to_string(port) +
                     "),0.2)' 2>&1")
             .size())
      return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

struct Peers {
  Peers() {
    if (!nw::platform::LookPath("tinyproxy")) return;
    // Certificate of the HTTPS endpoint.
    nwtest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir.File("key.pem") + " -out " + dir.File("cert.pem") +
                " 2>/dev/null");
    // One server answering 200 on "/" and 204 on "/empty", plain and TLS.
    std::string server = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(204 if self.path.endswith('/empty') else 200)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H)
if sys.argv[2] == 'tls':
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = c.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
)";
    EXPECT_TRUE(nw::WriteFile(dir.File("server.py"), server, 0600));
    http_port = FreePort();
    https_port = FreePort();
    proxy_port = FreePort();
    std::string conf = "Port " + std::to_string(proxy_port) + "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\n"
                       "LogFile \"" + dir.File("tinyproxy.log") + "\"\nLogLevel Connect\n"
                       "BasicAuth user pass\n";
    EXPECT_TRUE(nw::WriteFile(dir.File("tinyproxy.conf"), conf, 0600));
    http_ = std::make_unique<Proc>(std::vector<std::string>{"/usr/bin/python3", dir.File("server.py"), std::to_string(http_port), "plain"});
    https_ = std::make_unique<Proc>(std::vector<std::string>{"/usr/bin/python3", dir.File("server.py"), std::to_string(https_port), "tls",
                                                             dir.File("cert.pem"), dir.File("key.pem")});
    proxy_ = std::make_unique<Proc>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")});
    ok = WaitForPort(http_port) && WaitForPort(https_port) && WaitForPort(proxy_port);
  }
  std::string ProxyLog() { return nw::ReadFile(dir.File("tinyproxy.log")).value_or(""); }
  nwtest::TempDir dir;
  int http_port = 0, https_port = 0, proxy_port = 0;
  bool ok = false;
  std::unique_ptr<Proc> http_, https_, proxy_;
};

}  // namespace

TEST(ProxyPeers, CloudRequestsGoThroughTheProxyAndChecksReportStatus) {
  Peers p;
  if (!nw::platform::LookPath("tinyproxy")) NW_PEER_MISSING("tinyproxy is not installed (scripts/install-deps)");
  ASSERT_TRUE(p.ok);
  nwtest::TempDir d;
  auto cfg = nw::config::Handler::NewWith("AABBCCDDEEFF", "host", {}, d.path);
  std::string base = "http://127.0.0.1:" + std::to_string(p.http_port);
  std::string tls = "https://127.0.0.1:" + std::to_string(p.https_port);
  nw::httpproxy::Options o;
  o.CheckURLs = {base + "/", base + "/empty"};
  auto h = Handler::New(cfg, o);
  auto events = h->Observe();
  std::string proxy = "http://user:pass@127.0.0.1:" + std::to_string(p.proxy_port);
  nwtest::LogCapture cap;
  ASSERT_TRUE(h->SetProxy(proxy));
  ASSERT_TRUE(events.WaitChangeFor(5s));
  EXPECT_EQ(events.Next().NewProxyURL, std::optional<std::string>(proxy));

  // A cloud client built on the handler's proxy function reaches the HTTPS
  // endpoint through the proxy (CONNECT).
  auto t = nw::httpclient::NewCurlTransport(
      {.Proxy = h->ProxyFunc(), .TLS = {.RootCAsPEM = nw::ReadFile(p.dir.File("cert.pem")).value_or("")}});
  ASSERT_TRUE(t);
  nw::httpclient::Client client(*t, 10s);
  auto resp = client.Get(tls + "/");
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  resp->Body->Close();
  EXPECT_NE(p.ProxyLog().find("CONNECT"), std::string::npos);

  // The network check through the proxy: 200 is reachable, 204 is not.
  auto st = h->CheckNetworkStatusWithProxy(proxy);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[0].Reachable);
  EXPECT_FALSE(st[1].Reachable);
  ASSERT_TRUE(st[1].Err);
  EXPECT_EQ(st[1].Err->Message(), "unexpected status code (204), expected (200)");

  // Without a proxy (no proxy in the environment) the servers answer directly.
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("http_proxy");
  auto direct = h->CheckNetworkStatus();
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_TRUE(direct[0].Reachable);

  // Wrong proxy credentials: the proxy refuses, the check says why.
  auto refused = h->CheckNetworkStatusWithProxy("http://user:wrong@127.0.0.1:" + std::to_string(p.proxy_port));
  EXPECT_FALSE(refused[0].Reachable);

  for (const auto& m : cap.Messages()) EXPECT_EQ(m.find(":pass@"), std::string::npos) << m;
}
