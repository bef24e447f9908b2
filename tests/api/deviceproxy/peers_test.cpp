// The device proxy and onboarding on a TLS host behind the user
// authorization, driven by curl with permission tokens that npm jose mints,
// towards simulated devices (recorded requests; Digest and Basic over HTTP
// and HTTPS), lighttpd with mod_auth_digest and its access log, and small
// in-test devices for the streaming cases.

#include <poll.h>
#include <stdio.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/deviceproxy/deviceproxy.hpp"
#include "api/deviceproxy/support.hpp"
#include "api/onboarding/onboarding.hpp"
#include "api/server/server.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "crypto/x509.hpp"
#include "http/server.hpp"
#include "httpclient/curl_transport.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace dp = nw::deviceproxy;
namespace hc = nw::httpclient;
using json = nlohmann::json;
using dp::testing::Devices;

namespace {

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }
const char* kOrg = "7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d";

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The organisation CA, the host's certificate and the tokens, once.
struct Keys {
  nwtest::TempDir dir;
  std::shared_ptr<const nw::crypto::Certificate> ca;
  nw::http::TLSConfig tls;
  std::string admin, viewer;
  std::string error;

  Keys() {
    int st = 0;
    std::string key = dir.File("ca.key"), pem = dir.File("ca.pem");
    std::string out = nwtest::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key +
                                      " 2>&1 && openssl req -x509 -new -key " + key + " -subj '/O=" + kOrg +
                                      "/CN=Org CA' -days 2 -out " + pem + " 2>&1 && openssl req -x509 -newkey rsa:2048 -nodes"
                                      " -keyout " + dir.File("host.key") + " -out " + dir.File("host.pem") +
                                      " -subj /CN=127.0.0.1 -days 2 2>&1",
                                  &st);
    if (st != 0) {
      error = out;
      return;
    }
    auto c = nw::crypto::ParseCertificatePEM(ReadText(pem));
    if (!c) {
      error = "CA does not parse";
      return;
    }
    ca = std::make_shared<const nw::crypto::Certificate>(*c);
    tls = {ReadText(dir.File("host.pem")), ReadText(dir.File("host.key"))};
    int64_t now = std::time(nullptr);
    auto claims = [&](const char* op) {
      return json{{"iss", "JWTSigner"}, {"organizationId", kOrg}, {"operations", {op}},
                  {"sub", "user-1"},    {"exp", now + 3600},     {"iat", now - 10}};
    };
    json in = json::array({{{"alg", "ES256"}, {"key", key}, {"claims", claims("orl_admin")}},
                           {{"alg", "ES256"}, {"key", key}, {"claims", claims("orl_viewer")}}});
    std::ofstream(dir.File("in.json")) << in.dump();
    out = nwtest::Run("node " + nwtest::ShellQuote(Source("tests/api/apihost/mint.mjs")) + " < " + dir.File("in.json") + " 2>&1", &st);
    auto tokens = json::parse(out, nullptr, false);
    if (st != 0 || !tokens.is_array() || tokens.size() != 2) {
      error = "mint.mjs: " + out;
      return;
    }
    admin = tokens[0];
    viewer = tokens[1];
  }
};

bool HaveNodeJose() {
  return nwtest::HaveTool("node") && std::ifstream(Source("tests/node_modules/jose/package.json")).good();
}

class Host : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nwtest::HaveTool("openssl") || !nwtest::HaveTool("curl") || !HaveNodeJose()) return;
    keys_ = new Keys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    if (!keys_) NW_PEER_MISSING("openssl, curl and node with npm jose (tests/node_modules) are needed");
    ASSERT_TRUE(keys_->error.empty()) << keys_->error;
    auto proxy = dp::NewProxy(devices_, dp::NewCredentialTransport(), false);
    nw::apiserver::Mounts mounts{dp::Routes(nw::http::ReverseProxy::AsHandler(proxy))};
    if (onboarding_) mounts.push_back(onboarding_->Routes());
    std::vector<nw::http::Middleware> layers{nw::userauthorization::NewUserAuthorizationMiddleware(keys_->ca, kOrg, false)};
    auto host = nw::apiserver::ServeTLSRandomPort(keys_->tls, mounts, layers, {.Host = "127.0.0.1"});
    ASSERT_TRUE(host) << host.error().Message();
    host_ = std::move(*host);
  }
  void TearDown() override {
    if (host_) (void)host_->Shutdown();
  }

  struct Curl {
    int status = 0;
    std::string body;
  };
  Curl Get(const std::string& target, const std::string& token, const std::string& extra = "") {
    int st = 0;
    std::string out = nwtest::Run("curl -sk -H 'User-Agent:' -H 'x-vexo-user-permission: " + token + "' " + extra +
                                      " -w '\\n%{http_code}' " + nwtest::ShellQuote(URL(target)) + " 2>&1",
                                  &st);
    size_t nl = out.rfind('\n');
    return {std::atoi(out.substr(nl + 1).c_str()), out.substr(0, nl)};
  }
  std::string URL(const std::string& target) { return "https://127.0.0.1:" + std::to_string(host_->Port()) + target; }

  static inline Keys* keys_ = nullptr;
  std::shared_ptr<Devices> devices_ = std::make_shared<Devices>();
  std::shared_ptr<nw::onboarding::Handler> onboarding_;
  std::unique_ptr<nw::apiserver::Host> host_;
};

// The requests that the simulated device recorded.
std::vector<json> Recorded(const nw::testing::DeviceSim& sim, const std::string& serial) {
  std::vector<json> out;
  for (const auto& r : sim.Requests(serial)) out.push_back(r);
  return out;
}
std::string HeaderOf(const json& rec, const std::string& name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return h[1];
  return "";
}
bool HasHeader(const json& rec, const std::string& name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return true;
  return false;
}

TEST_F(Host, ThroughToSimulatedDevices) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 3},
                                        {"rootPassword", "pass"},
                                        {"devices", json::array({json::object(),
                                                                 {{"variants", {{"auth", "basic"}}}},
                                                                 {{"variants", {{"auth", "basic"}}}}})}}});
  const auto &digest = sim.Device(0), &basic = sim.Device(1), &basicPlain = sim.Device(2);
  devices_->Add("DIGEST", digest.HttpURL(), "root", "pass");
  devices_->Add("QUERY", "http://" + digest.address + ":" + std::to_string(digest.http_port) + "/?a=1", "root", "pass");
  devices_->Add("BASIC", basic.HttpsURL(), "root", "pass");
  devices_->Add("PLAINBASIC", basicPlain.HttpURL(), "root", "pass");
  devices_->Add("NOCREDS", digest.HttpURL(), std::nullopt, std::nullopt);
  devices_->Add("OUT", digest.HttpURL(), "root", "pass", false);
  devices_->Add("BADURL", "http://[::1", "root", "pass");

  struct Case {
    std::string name, target, token;
    int status;
    std::string serial, path, query;  // what the device must see (serial empty: nothing)
    std::string authScheme;           // of the last recorded request
  } cases[] = {
      {"digest", "/devices/DIGEST/vexo-cgi/param.cgi?action=list", keys_->admin, 200, digest.serial,
       "/vexo-cgi/param.cgi", "action=list", "Digest"},
      {"bare id", "/devices/DIGEST", keys_->admin, 0, digest.serial, "/", "", "Digest"},
      {"id and slash", "/devices/DIGEST/", keys_->admin, 0, digest.serial, "/", "", "Digest"},
      {"queries merged", "/devices/QUERY/vexo-cgi/param.cgi?b=2", keys_->admin, 0, digest.serial,
       "/vexo-cgi/param.cgi", "a=1&b=2", "Digest"},
      {"basic over https", "/devices/BASIC/vexo-cgi/param.cgi?action=list", keys_->admin, 200, basic.serial,
       "/vexo-cgi/param.cgi", "action=list", "Basic"},
      {"no credentials: the device's 401", "/devices/NOCREDS/vexo-cgi/param.cgi?action=list", keys_->admin, 401,
       digest.serial, "/vexo-cgi/param.cgi", "action=list", ""},
      {"basic over plain http", "/devices/PLAINBASIC/vexo-cgi/param.cgi?action=list", keys_->admin, 502,
       basicPlain.serial, "/vexo-cgi/param.cgi", "action=list", ""},
      {"viewer", "/devices/DIGEST/vexo-cgi/param.cgi?action=list", keys_->viewer, 502, "", "", "", ""},
      {"unknown id", "/devices/NOPE/vexo-cgi/param.cgi", keys_->admin, 502, "", "", "", ""},
      {"not in site", "/devices/OUT/vexo-cgi/param.cgi", keys_->admin, 502, "", "", "", ""},
      {"bad base URL", "/devices/BADURL/vexo-cgi/param.cgi", keys_->admin, 502, "", "", "", ""},
      {"no id", "/devices/", keys_->admin, 502, "", "", "", ""},
      {"no token", "/devices/DIGEST/", "", 401, "", "", "", ""},
  };
  for (const auto& c : cases) {
    for (const auto& d : sim.Devices()) sim.ClearRequests(d.serial);
    auto r = Get(c.target, c.token);
    if (c.status) {
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    }
    if (c.status == 502 || (c.status == 401 && c.serial.empty())) {
      EXPECT_EQ(r.body, "") << c.name;
    }
    if (c.serial.empty()) {
      for (const auto& d : sim.Devices()) EXPECT_TRUE(Recorded(sim, d.serial).empty()) << c.name;
      continue;
    }
    auto recs = Recorded(sim, c.serial);
    ASSERT_FALSE(recs.empty()) << c.name;
    for (const auto& rec : recs) {
      EXPECT_EQ(rec["method"], "GET") << c.name;
      EXPECT_EQ(rec["target"], c.query.empty() ? c.path : c.path + "?" + c.query) << c.name;
      EXPECT_FALSE(HasHeader(rec, "x-vexo-user-permission")) << c.name;
      EXPECT_FALSE(HasHeader(rec, "User-Agent")) << c.name;
      // Basic credentials never go in the clear.
      if (c.name == "basic over plain http") {
        EXPECT_FALSE(HasHeader(rec, "Authorization")) << c.name;
      }
    }
    std::string auth = HeaderOf(recs.back(), "Authorization");
    if (!c.authScheme.empty()) {
      EXPECT_TRUE(auth.starts_with(c.authScheme + " ")) << c.name << ": " << auth;
      EXPECT_NE(auth.find(c.authScheme == "Digest" ? "username=\"root\"" : "cm9vdDpwYXNz"), std::string::npos) << auth;
    } else {
      EXPECT_EQ(auth, "") << c.name;
    }
  }
}

// lighttpd with mod_auth_digest as two devices behind one address (two
// ports): each request carries its own device's password, concurrently and
// in turn, and the access log names the user and the plain target.
TEST_F(Host, TwoDevicesBehindOneAddress) {
  if (!nwtest::HaveTool("lighttpd")) NW_PEER_MISSING("lighttpd is not installed");
  nwtest::TempDir dir;
  std::filesystem::create_directories(dir.File("www/vexo-cgi"));
  std::ofstream(dir.File("www/vexo-cgi/param.cgi")) << "root.Brand.Brand=VEXO\n";
  std::ofstream(dir.File("users")) << "root:nw-test:" << nwtest::Run("printf 'root:nw-test:right' | md5sum | cut -c1-32");
  int a = nwtest::FreeTCPPort(), b = nwtest::FreeTCPPort();
  std::string conf = "server.modules = ( \"mod_auth\", \"mod_authn_file\", \"mod_accesslog\" )\n"
                     "server.document-root = \"" + dir.File("www") + "\"\n"
                     "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(a) + "\n"
                     "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(b) + "\" { }\n"
                     "server.errorlog = \"" + dir.File("error.log") + "\"\n"
                     "accesslog.filename = \"" + dir.File("access.log") + "\"\n"
                     "accesslog.format = \"%u %p \\\"%r\\\" %s \\\"%{User-Agent}i\\\" \\\"%{x-vexo-user-permission}i\\\"\"\n"
                     "mimetype.assign = ( \"\" => \"text/plain\" )\n"
                     "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" + dir.File("users") + "\"\n"
                     "auth.require = ( \"/\" => ( \"method\" => \"digest\", \"realm\" => \"nw-test\", \"require\" => \"valid-user\" ) )\n";
  std::ofstream(dir.File("lighttpd.conf")) << conf;
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", dir.File("lighttpd.conf").c_str(), (char*)nullptr);
    _exit(127);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor([&] {
    return nwtest::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(b) + "/") == "401";
  })) << ReadText(dir.File("error.log"));
  devices_->Add("RIGHT", "http://127.0.0.1:" + std::to_string(a) + "/", "root", "right");
  devices_->Add("WRONG", "http://127.0.0.1:" + std::to_string(b) + "/", "root", "wrong");

  // In turn, then eight at once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get("/devices/RIGHT/vexo-cgi/param.cgi", keys_->admin).status, 200);
    EXPECT_EQ(Get("/devices/WRONG/vexo-cgi/param.cgi", keys_->admin).status, 401);
  }
  std::string both;
  for (int i = 0; i < 4; ++i)
    both += " -H 'x-vexo-user-permission: " + keys_->admin + "' " + URL("/devices/RIGHT/vexo-cgi/param.cgi") + " " +
            URL("/devices/WRONG/vexo-cgi/param.cgi");
  std::string codes = nwtest::Run("curl -sk -Z -H 'User-Agent:' -o /dev/null -o /dev/null -o /dev/null -o /dev/null -o /dev/null "
                                  "-o /dev/null -o /dev/null -o /dev/null -w '%{url} %{http_code}\\n'" + both + " 2>/dev/null");
  int right = 0, wrong = 0;
  for (const auto& line : nw::Split(codes, "\n")) {
    if (line.find("/RIGHT/") != std::string::npos) right += line.ends_with(" 200");
    if (line.find("/WRONG/") != std::string::npos) wrong += line.ends_with(" 401");
  }
  EXPECT_EQ(right, 4) << codes;
  EXPECT_EQ(wrong, 4) << codes;

  std::string log = ReadText(dir.File("access.log"));
  EXPECT_NE(log.find("root " + std::to_string(a) + " \"GET /vexo-cgi/param.cgi HTTP/1.1\" 200 \"-\" \"-\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("/devices/"), std::string::npos) << log;
  EXPECT_EQ(log.find(keys_->admin.substr(0, 20)), std::string::npos) << log;
}

// An in-test device whose answer comes in two chunks: the second is written
// only once curl -N has shown the first, so a proxy that held the answer
// back would never finish.
TEST_F(Host, SlowChunkedAnswerStreams) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  nw::http::Server device([&](nw::http::ResponseWriter& w, nw::http::Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write("first\n");
    (void)w.Flush();
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    (void)w.Write("second\n");
  });
  auto l = nw::http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = l->Port();
  ASSERT_TRUE(device.Serve(std::move(*l)));
  devices_->Add("SLOW", "http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, std::nullopt);

  std::string cmd = "curl -skN -H 'x-vexo-user-permission: " + keys_->admin + "' " + URL("/devices/SLOW/stream");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char line[64] = {};
  ASSERT_TRUE(fgets(line, sizeof line, p));
  EXPECT_STREQ(line, "first\n");
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(fgets(line, sizeof line, p));
  EXPECT_STREQ(line, "second\n");
  pclose(p);
  (void)device.Shutdown(std::chrono::seconds(1));
}

// A tunnelled media POST through the round tripper reaches the device while
// the client is still sending: the device sees the first bytes before the
// rest exists.
// Uploads above what the proxy holds in memory go to a Digest device once,
// already answering its challenge (learnt by a HEAD): a declared length and
// a chunked one.
TEST_F(Host, LargeUploadsGoOnceWithTheDevicesChallengeAnswered) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  const auto& digest = sim.Device(0);
  devices_->Add("DIGEST", digest.HttpURL(), "root", "pass");
  nwtest::TempDir dir;
  const size_t size = 3u << 20;  // above the 1 MiB held
  std::ofstream(dir.File("upload.bin")) << std::string(size, 'u');
  for (std::string extra : {"", "-H 'Transfer-Encoding: chunked'"}) {
    sim.ClearRequests(digest.serial);
    auto r = Get("/devices/DIGEST/vexo-cgi/param.cgi", keys_->admin,
                 "-H 'Content-Type: application/octet-stream' --data-binary @" + dir.File("upload.bin") + " " + extra);
    EXPECT_NE(r.status, 502) << extra << ": " << r.body;
    EXPECT_NE(r.status, 401) << extra << ": " << r.body;
    int posts = 0, heads = 0;
    for (const auto& rec : Recorded(sim, digest.serial)) {
      if (rec["method"] == "HEAD") {
        ++heads;
        EXPECT_EQ(posts, 0) << extra << ": the probe comes first";
      }
      if (rec["method"] != "POST") continue;
      ++posts;
      EXPECT_TRUE(HeaderOf(rec, "Authorization").starts_with("Digest ")) << extra;
      EXPECT_EQ(rec["bodySize"], size) << extra;
    }
    EXPECT_EQ(posts, 1) << extra << ": the body went once";
    EXPECT_GE(heads, 1) << extra;
  }
}

TEST(RoundTripperStreams, TunnelledPostIsNotReadWhole) {
  std::mutex mu;
  std::condition_variable cv;
  bool deviceGotFirst = false;
  std::string received;
  nw::http::Server device([&](nw::http::ResponseWriter& w, nw::http::Request& r) {
    char buf[256];
    auto n = r.Body().Read(buf, sizeof buf);
    {
      std::lock_guard g(mu);
      if (n && *n) {
        received.append(buf, *n);
        deviceGotFirst = true;
      }
    }
    cv.notify_all();
    auto rest = nw::http::ReadAll(r.Body());
    std::lock_guard g(mu);
    if (rest) received += *rest;
    w.WriteHeader(200);
  });
  auto l = nw::http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int port = l->Port();
  ASSERT_TRUE(device.Serve(std::move(*l)));
  auto devices = std::make_shared<Devices>();
  devices->Add("CAM", "http://127.0.0.1:" + std::to_string(port) + "/", "root", "pass");

  // Gives "first", then waits until the device has it before giving "rest".
  class Client : public hc::BodyReader {
   public:
    Client(std::mutex& m, std::condition_variable& c, bool& got) : mu_(m), cv_(c), got_(got) {}
    nw::Result<size_t> Read(char* buf, size_t n) override {
      std::string piece;
      if (step_ == 0) {
        piece = "first";
      } else if (step_ == 1) {
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, std::chrono::seconds(20), [&] { return got_; })) return nw::Err("device never saw the first bytes");
        piece = "rest";
      }
      ++step_;
      size_t k = std::min(n, piece.size());
      std::memcpy(buf, piece.data(), k);
      return k;
    }

   private:
    std::mutex& mu_;
    std::condition_variable& cv_;
    bool& got_;
    int step_ = 0;
  };
  dp::ProxyRoundTripper rt(dp::NewCredentialTransport(hc::MustNewCurlTransport({})), devices);
  hc::Request req{.Method = "POST", .URL = "http://127.0.0.12/vexo-cgi/rtsp.cgi"};
  req.Header.Set("x-vexo-device-serial", "CAM");
  req.Header.Set("Content-Type", "application/x-rtsp-tunnelled");
  req.Body = std::make_shared<Client>(mu, cv, deviceGotFirst);
  auto resp = rt.RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  (void)resp->Body->ReadAll();
  std::lock_guard g(mu);
  EXPECT_EQ(received, "firstrest");
  (void)device.Shutdown(std::chrono::seconds(1));
}

// Onboarding through the host with curl: a viewer may look, not onboard.
class OnboardingHost : public Host {
 protected:
  void SetUp() override {
    nw::onboarding::Deps d;
    d.devicesHandler = nullptr;
    onboarding_ = nw::onboarding::Handler::New(std::move(d));
    Host::SetUp();
  }
};

TEST_F(OnboardingHost, PermissionsAndMethods) {
  struct Case {
    std::string name, token, args;
    int status;
    std::string body;
  } cases[] = {
      {"viewer onboards", keys_->viewer, "-d '{\"action\":\"onboard\",\"parameters\":{\"siteSettings\":{}}}'", 403,
       "Insufficient privileges. User is [orl_viewer], required orl_admin\n"},
      {"viewer asks", keys_->viewer, "-d '{\"action\":\"status\"}'", 200, ""},
      {"admin without deployer", keys_->admin, "-d '{\"action\":\"onboard\",\"parameters\":{\"siteSettings\":{}}}'", 400,
       "unable to start onboarding process: neither dsdHandler nor mdsdHandler are set\n"},
      {"GET", keys_->admin, "", 405, ""},
      {"no token", "", "-d '{\"action\":\"status\"}'", 401, ""},
  };
  for (const auto& c : cases) {
    auto r = Get("/onboard", c.token, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

}  // namespace
