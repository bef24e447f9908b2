// The Kel proxy host through its listener: simulated devices reached with
// their stored credentials, rules and filters end to end, the redirects of
// unclean paths, 502 for a dead device, a caller that gives up, a taken
// port, spans at an OTLP sink, and nginx as device stand-in.
//
// The token half of request authorization is not part of this component:
// a small stand-in (tokens "Bearer ops:a,b" name the operations outright)
// plays it, and a stand-in of the device proxy round tripper picks the
// device by "x-vexo-device-serial".

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accessproxy/deviceaccess/proxy.hpp"
#include "compress/gzip.hpp"
#include "host_support.hpp"
#include "http/server.hpp"
#include "lib/tracing/support.hpp"
#include "support.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace da = nw::deviceaccess;
namespace hc = nw::httpclient;
using nlohmann::json;
using namespace nw::deviceaccess::testing;

namespace {

// Request authorization without tokens: "Bearer ops:a,b" grants a and b.
class FakeAuthorization : public da::Authorization, public hc::RoundTripper {
 public:
  explicit FakeAuthorization(da::AuthorizationParams p) : p_(std::move(p)) {
    local_ = nw::http::ParseURL(p_.LocalEndpoint)->Host;
    token_ = nw::http::ParseURL(p_.TokenEndpoint)->Host;
  }
  std::shared_ptr<hc::RoundTripper> Transport() override { return self_.lock(); }
  void FetchPublicKeySetRoutine(const nw::Context& ctx, std::shared_ptr<hc::RoundTripper>, std::vector<std::string> endpoints,
                                const da::Tracker& probe) override {
    {
      std::lock_guard l(mu);
      keyEndpoints = endpoints;
      memory = probe.GetDeviceMemoryMB().value_or(0);
    }
    ctx.Wait();
  }

  nw::Result<hc::Response> RoundTrip(hc::Request& req) override {
    da::RequestContext ctx(req);
    std::string auth(req.Header.Get("Authorization"));
    da::AuthorizationContainer c;
    bool token = false;
    if (auth.starts_with("Bearer ops:")) {
      c = da::GetAuthorizationFromOperations(nw::Split(auth.substr(11), ","));
      token = true;
    } else if (auth.starts_with("Digest")) {
      c = da::GetRole(da::GetDigestUsername(auth), p_.Level).Authorization;
    } else if (auth.starts_with("Basic")) {
      c = da::GetRole(da::GetBasicUsername(auth), p_.Level).Authorization;
    } else {
      SetHost(req, local_);
      return p_.CredentialsDelegate->RoundTrip(req);
    }
    auto b = c.IsBlocked(ctx);
    if (b.err) {
      auto code = da::Code(*b.err);
      return Plain(code == da::ErrorCode::BodyTooLarge ? 413 : code == da::ErrorCode::ResponseUnreadable ? 500 : 400, b.err->Message());
    }
    if (b.blocked) return Plain(403, nw::Sprintf("Request %s is restricted for %s", ctx.Path(), c.AuthorizationDescription));
    bool multipart = da::IsMultipart(req);
    if (c.ShouldModifyResponse(ctx.Path()) && !multipart && da::HasBody(req) && ctx.Body().empty()) (void)ctx.ReadRequestBody();
    nw::Result<hc::Response> resp;
    if (token) {
      req.Header.Del("Authorization");
      SetHost(req, token_);
      resp = p_.JWTDelegate->RoundTrip(req);
    } else {
      SetHost(req, local_);
      resp = p_.CredentialsDelegate->RoundTrip(req);
    }
    if (!resp) return resp;
    if (resp->StatusCode < 400 && c.ShouldModifyResponse(ctx.Path()) && !multipart)
      return std::move(c.ModifyResponse(ctx.Path(), std::move(*resp), ctx).resp);
    return resp;
  }

  static std::shared_ptr<FakeAuthorization> Make(const da::AuthorizationParams& p) {
    auto a = std::make_shared<FakeAuthorization>(p);
    a->self_ = a;
    return a;
  }

  std::mutex mu;
  std::vector<std::string> keyEndpoints;
  int memory = 0;

 private:
  da::AuthorizationParams p_;
  std::string local_, token_;
  std::weak_ptr<FakeAuthorization> self_;
};

// The service as the start-up builds it, on a port of the test's choice
// ("0": the system picks), with the stand-ins above.
struct Host {
  explicit Host(int port = 0, nw::telemetry::TelemetryOptions tracing = {},
                std::function<void(da::ProxyOptions&)> extra = nullptr) {
    devices = std::make_shared<Devices>();
    da::ServiceOptions o;
    o.OrgID = "org-1";
    o.CloudEnv = "stage";
    o.Tracing = std::move(tracing);
    if (o.Tracing.CollectorHost == nw::telemetry::CollectorHost()) o.Tracing.CollectorHost = "localhost:1";
    o.Tracing.Retry.Attempts = 1;
    o.DeviceRoundTripper = [](auto creds, auto devs) { return std::make_shared<DeviceRT>(creds, devs); };
    std::string local = "http://127.0.0.1:" + std::to_string(origin.port);
    o.Proxy = {[this, local, extra](da::ProxyOptions& p) {
      if (extra) extra(p);
      p.LocalOrigin = local;
      p.StagingAuthorizer = "https://authorizer.staging.test";
      p.Authorization = [this](const da::AuthorizationParams& ap) {
        auth = FakeAuthorization::Make(ap);
        return auth;
      };
    }};
    svc = da::NewService(nw::Context::Background(), "MACHINE1", devices, port, {"MandatoryDeviceSoftwareUpdate"},
                         hc::Client(hc::MustNewCurlTransport({})), nullptr, std::move(o));
  }
  // Starts the service and waits until it listens.
  bool Serve(std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    auto [c, cancel] = nw::WithCancel(nw::Context::Background());
    stop = cancel;
    if (!svc->Start(c)) return false;
    return nw::testing::DeviceSim::WaitFor([&] { return svc->Proxy()->ListeningPort() != 0; }, bound);
  }
  ~Host() {
    stop();
    (void)svc->Stop();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(svc->Proxy()->ListeningPort()); }

  Origin origin;
  std::shared_ptr<Devices> devices;
  std::shared_ptr<da::Handler> svc;
  std::shared_ptr<FakeAuthorization> auth;
  nw::CancelFunc stop;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  }
};

json Accounts() {
  return json::array({{{"user", "VexoDeviceMgmt"}, {"password", "x1"}, {"groups", "admin:operator:viewer"}},
                      {{"user", "stsuser"}, {"password", "x2"}, {"groups", "viewer"}},
                      {{"user", "AMann"}, {"password", "x3"}, {"groups", "admin:operator:viewer"}},
                      {{"user", "DMeve"}, {"password", "x4"}, {"groups", "admin:operator:viewer"}},
                      {{"user", "LVbob"}, {"password", "x5"}, {"groups", "viewer"}}});
}

TEST_F(ProxyTest, ReachesSimulatedDevicesWithStoredCredentials) {
  nw::testing::DeviceSim sim({.fleet = {{"count", 1},
                                        {"rootPassword", "pass"},
                                        {"state", {{"accounts", Accounts()}}}}});
  const auto& d = sim.Device(0);
  Host h;
  h.devices->Add(d.serial, d.HttpURL(), "root", "pass");
  ASSERT_TRUE(h.Serve());
  std::string dev = " -H 'x-vexo-device-serial: " + d.serial + "' ";

  // A device-manager token: the parameter list passes, with the device's
  // Digest answered by the credential transport, not the caller.
  auto r = RunCurl(dev + "-H 'Authorization: Bearer ops:x:QuiraDeviceManager' '" + h.Base() +
                   "/vexo-cgi/param.cgi?action=list&group=root.Brand'");
  EXPECT_EQ(r.status, 200) << r.out;
  EXPECT_NE(r.out.find("root.Brand.Brand="), std::string::npos) << r.out;
  auto reqs = sim.Requests(d.serial);
  ASSERT_FALSE(reqs.empty());
  auto last = reqs.back();
  EXPECT_EQ(last["target"], "/vexo-cgi/param.cgi?action=list&group=root.Brand");
  std::map<std::string, std::string> hdr;
  for (auto& p : last["headers"]) hdr[nw::ToLower(p[0].get<std::string>())] = p[1].get<std::string>();
  EXPECT_TRUE(hdr["authorization"].starts_with("Digest username=\"root\"")) << hdr["authorization"];
  EXPECT_EQ(hdr["x-forwarded-for"], "127.0.0.1");
  EXPECT_EQ(hdr["x-forwarded-host"], "127.0.0.1:" + std::to_string(h.svc->Proxy()->ListeningPort()));

  // Blocked by the rules: nothing reaches the device.
  sim.ClearRequests(d.serial);
  r = RunCurl(dev + "-H 'Authorization: Bearer ops:ViewLiveVideo' '" + h.Base() + "/vexo-cgi/pwdgrp.cgi?action=get'");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.out, "Request /vexo-cgi/pwdgrp.cgi is restricted for operations [ViewLiveVideo]");
  EXPECT_TRUE(sim.Requests(d.serial).empty());

  // The account list, filtered for account management: no system account.
  r = RunCurl(dev + "-H 'Authorization: Bearer ops:QuiraDeviceAccountManagement' '" + h.Base() + "/vexo-cgi/pwdgrp.cgi?action=get'");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.out.find("AMann"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("VexoDeviceMgmt"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("stsuser"), std::string::npos) << r.out;
  // Judged and filtered under the same key through the admin path.
  r = RunCurl(dev + "-H 'Authorization: Bearer ops:QuiraDeviceAccountManagement' '" + h.Base() +
              "/vexo-cgi/admin/pwdgrp.cgi?action=get'");
  EXPECT_EQ(r.out.find("VexoDeviceMgmt"), std::string::npos) << r.out;

  // The device manager sees accounts by role, and adds a managed admin with
  // the body re-encoded.
  r = RunCurl(dev + "-H 'Authorization: Bearer ops:QuiraDeviceManager' --data-urlencode 'user=AMnew' "
                    "--data-urlencode 'action=add' --data-urlencode 'pwd=p w&d' --data-urlencode 'sgrp=admin:operator' '" +
              h.Base() + "/vexo-cgi/pwdgrp.cgi'");
  EXPECT_EQ(r.status, 200) << r.out;
  EXPECT_NE(r.out.find("Created account AMnew."), std::string::npos) << r.out;
  reqs = sim.Requests(d.serial);
  bool seen = false;
  for (auto& q : reqs)
    if (q["method"] == "POST" && q["status"] == 200) {
      EXPECT_EQ(q["body"], "action=add&pwd=p+w%26d&sgrp=admin%3Aoperator&user=AMnew");
      seen = true;
    }
  EXPECT_TRUE(seen);
  r = RunCurl(dev + "-H 'Authorization: Bearer ops:QuiraDeviceManager' -d 'action=get' '" + h.Base() + "/vexo-cgi/pwdgrp.cgi'");
  EXPECT_TRUE(r.out.starts_with("AMAccounts=\"AMann,AMnew\"\r\nDMAccounts=\"DMeve\"\r\n")) << r.out;

  // Callers without a token go to the local origin, credentials untouched.
  r = RunCurl("-H 'Authorization: Negotiate abc' '" + h.Base() + "/vexo-cgi/x.cgi?a=1'");
  EXPECT_EQ(r.out, "origin GET /vexo-cgi/x.cgi?a=1 auth=Negotiate abc");
  r = RunCurl("-u AMann:x '" + h.Base() + "/vexo-cgi/firmwareupgrade.cgi'");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.out, "Request /vexo-cgi/firmwareupgrade.cgi is restricted for role UVRO Manager");

  // The key sets of "stage" come from the staging authorizer.
  std::lock_guard l(h.auth->mu);
  EXPECT_EQ(h.auth->keyEndpoints, (std::vector<std::string>{"https://authorizer.staging.test/jwks",
                                                            "https://authorizer.staging.test/.well-known/on-prem/jwks"}));
  EXPECT_EQ(h.auth->memory, -1);
}


TEST_F(ProxyTest, AppsAndUploadsOfTheDeviceManager) {
  json apps = json::array({{{"name", "webrtc"}, {"niceName", "WebRTC"}, {"vendor", "Vexo"}, {"version", "1.0"}},
                           {{"name", "VexoKel"}, {"niceName", "Kel"}, {"vendor", "Vexo"}, {"version", "2.0"}},
                           {{"name", "motion"}, {"niceName", "Motion"}, {"vendor", "Acme"}, {"version", "3.1"}}});
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}, {"state", {{"apps", apps}}}}});
  const auto& d = sim.Device(0);
  Host h;
  h.devices->Add(d.serial, d.HttpURL(), "root", "pass");
  ASSERT_TRUE(h.Serve());
  const std::string dev = "-H 'x-vexo-device-serial: " + d.serial + "' -H 'Authorization: Bearer ops:QuiraDeviceManager' ";

  // The app list without the system's own apps.
  auto list = RunCurl(dev + "'" + h.Base() + "/vexo-cgi/applications/list.cgi'");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.out.find("Name=\"motion\""), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("webrtc"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("VexoKel"), std::string::npos) << list.out;
  auto info = RunCurl(dev + "-H 'Content-Type: application/json' -d '{\"apiVersion\":\"1.0\",\"method\":\"getInfo\"}' '" + h.Base() +
                      "/vexo-cgi/packagemanager.cgi'");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.out.find("\"id\":\"motion\""), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("VexoKel"), std::string::npos) << info.out;

  // Uploads are refused only once they have been read: the uploader sees
  // the refusal, and nothing reaches the device.
  nwtest::TempDir dir;
  std::ofstream(dir.File("pkg.eap"), std::ios::binary) << std::string(2 << 20, 'p');
  sim.ClearRequests(d.serial);
  for (const char* path : {"/vexo-cgi/applications/upload.cgi", "/vexo-cgi/firmwaremanagement.cgi"}) {
    auto up = RunCurl(dev + "-F 'file=@" + dir.File("pkg.eap") + "' '" + h.Base() + path + "'");
    EXPECT_EQ(up.status, 403) << path << " " << up.out;
    EXPECT_EQ(up.out, std::string("Request ") + path + " is restricted for operations [QuiraDeviceManager]");
  }
  EXPECT_TRUE(sim.Requests(d.serial).empty());
}

TEST_F(ProxyTest, UncleanPathsAreRedirectedNotProxied) {
  Host h;
  ASSERT_TRUE(h.Serve());
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {{"//a?x=1", "/a?x=1"}, {"/./a?x=1&y=2", "/a?x=1&y=2"}, {"/a/../b?q", "/b?q"}};
  for (const auto& c : cases) {
    int st = 0;
    std::string out = nwtest::Run("curl -s -o /dev/null -D - --path-as-is '" + h.Base() + c.path + "' 2>&1", &st);
    EXPECT_NE(out.find("HTTP/1.1 301"), std::string::npos) << c.path << "\n" << out;
    EXPECT_NE(out.find(std::string("Location: ") + c.location + "\r\n"), std::string::npos) << c.path << "\n" << out;
  }
}

TEST_F(ProxyTest, DeadDeviceIs502AndAGoneCallerIsNot) {
  nwtest::LogCapture log;
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  const auto& d = sim.Device(0);
  Host h;
  h.devices->Add(d.serial, d.HttpURL(), "root", "pass");
  h.devices->Add("DEAD00000001", "http://127.0.0.1:1/", "root", "pass");
  ASSERT_TRUE(h.Serve());

  int st = 0;
  std::string out = nwtest::Run("curl -s -D - -H 'x-vexo-device-serial: DEAD00000001' -H 'Authorization: Bearer ops:QuiraDeviceManager' '" +
                                h.Base() + "/vexo-cgi/param.cgi?action=list&pwd=secret' 2>&1", &st);
  EXPECT_NE(out.find("HTTP/1.1 502"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Length: 0"), std::string::npos) << out;
  auto lines = log.Find(nw::log::LogLevel::Error, "http: proxy error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(", url: /vexo-cgi/param.cgi?action=list&pwd=xxxxx, method: GET"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);

  // A caller that gives up while the device thinks: no 502, no line.
  sim.PatchVariants(d.serial, {{"delayMs", 1500}});
  auto r = RunCurl("-m 0.3 -H 'x-vexo-device-serial: " + d.serial + "' -H 'Authorization: Bearer ops:QuiraDeviceManager' '" +
                   h.Base() + "/vexo-cgi/param.cgi?action=list'");
  EXPECT_EQ(r.status, 0);
  // Until the device has answered, after its delay.
  EXPECT_TRUE(nw::testing::DeviceSim::WaitFor([&] {
    auto q = sim.Requests(d.serial);
    return !q.empty() && q.back()["status"] != 0;
  }));
  EXPECT_EQ(log.Find(nw::log::LogLevel::Error, "http: proxy error: ").size(), 1u);
}


// A child process, ended by its id.
struct Child {
  explicit Child(std::vector<std::string> argv) {
    pid = ::fork();
    if (pid == 0) {
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t pid = -1;
};

uint16_t FreePort() { return nw::http::Listener::Listen("127.0.0.1", 0)->Port(); }

bool Answers(uint16_t port) {
  return nwtest::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null") != "000";
}

// nginx on a free loopback port, serving `root` with gzip on.
struct Nginx {
  explicit Nginx(const std::string& extra = "") {
    port = FreePort();
    std::ofstream(dir.File("nginx.conf"))
        << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\npid " << dir.File("nginx.pid")
        << ";\nerror_log " << dir.File("error.log") << ";\nevents { worker_connections 64; }\nhttp {\n"
        << " access_log off;\n client_body_temp_path " << dir.path << ";\n proxy_temp_path " << dir.path << ";\n"
        << " fastcgi_temp_path " << dir.path << ";\n uwsgi_temp_path " << dir.path << ";\n scgi_temp_path " << dir.path
        << ";\n gzip on; gzip_min_length 1; gzip_types text/plain application/json;\n"
        << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir.path << "/www;\n  default_type text/plain;\n"
        << extra << " }\n}\n";
    std::filesystem::create_directories(dir.path + "/www/vexo-cgi");
    child = std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", dir.path, "-c", dir.File("nginx.conf"), "-g", "daemon off;"});
    up = nw::testing::DeviceSim::WaitFor([&] { return Answers(port); }, std::chrono::seconds(5));
  }
  void Put(const std::string& path, const std::string& body) { std::ofstream(dir.path + "/www" + path) << body; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
  nwtest::TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<Child> child;
  bool up = false;
};

// The head fields and body of a curl exchange.
struct Exchange {
  std::map<std::string, std::string> head;
  std::string body;
};
Exchange Fetch(const std::string& args) {
  nwtest::TempDir d;
  nwtest::Run("curl -s -D " + d.File("h") + " -o " + d.File("b") + " " + args + " 2>/dev/null");
  Exchange e;
  std::ifstream h(d.File("h"));
  for (std::string line; std::getline(h, line);) {
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    e.head[nw::ToLower(line.substr(0, c))] = std::string(nw::TrimSpace(line.substr(c + 1)));
  }
  std::ifstream b(d.File("b"), std::ios::binary);
  e.body.assign(std::istreambuf_iterator<char>(b), {});
  return e;
}

TEST_F(ProxyTest, EncodedAnswersPassUntouched) {
  if (!nwtest::HaveTool("nginx")) NW_PEER_MISSING("nginx is not installed");
  Nginx nginx;
  ASSERT_TRUE(nginx.up);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "root.Brand.Line" + std::to_string(i) + "=value\n";
  nginx.Put("/vexo-cgi/list.txt", text);
  Host h;
  h.devices->Add("NGINX0000001", nginx.Base() + "/", "", "");
  ASSERT_TRUE(h.Serve());
  const std::string gz = " -H 'Accept-Encoding: gzip' ";
  auto direct = Fetch(gz + "'" + nginx.Base() + "/vexo-cgi/list.txt'");
  auto proxied = Fetch(gz + "-H 'x-vexo-device-serial: NGINX0000001' -H 'Authorization: Bearer ops:QuiraDeviceManager' '" + h.Base() +
                       "/vexo-cgi/list.txt'");
  EXPECT_EQ(direct.head["content-encoding"], "gzip");
  EXPECT_EQ(proxied.head["content-encoding"], "gzip");
  EXPECT_EQ(proxied.body, direct.body);
  EXPECT_EQ(nw::tracing::testing::Gunzip(proxied.body), text);
}

TEST_F(ProxyTest, LargeAndEncodedDeviceBodiesStream) {
  std::string gz = *nw::compress::GzipCompress(std::string(5000, 'a'));
  json answers = json::array({{{"path", "vexo-cgi/record/export.cgi"}, {"bodyBytes", 100000000}, {"beforeAuth", true}},
                              {{"path", "onvif/device_service"},
                               {"bodyBase64", nw::Base64Encode(gz)},
                               {"headers", {{"Content-Encoding", "gzip"}}},
                               {"contentType", "application/soap+xml"}}});
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}, {"variants", {{"answers", answers}}}}});
  const auto& d = sim.Device(0);
  Host h;
  h.devices->Add(d.serial, d.HttpURL(), "root", "pass");
  ASSERT_TRUE(h.Serve());
  const std::string dev = "-H 'x-vexo-device-serial: " + d.serial + "' -H 'Authorization: Bearer ops:QuiraDeviceManager' ";
  auto big = RunCurl("-o /dev/null -w '%{size_download}' " + dev + "'" + h.Base() + "/vexo-cgi/record/export.cgi'");
  EXPECT_EQ(big.out, "100000000");
  auto e = Fetch(dev + "-X POST -d '<GetDeviceInformation/>' '" + h.Base() + "/onvif/device_service'");
  EXPECT_EQ(e.head["content-encoding"], "gzip");
  EXPECT_EQ(e.head["content-length"], std::to_string(gz.size()));
  EXPECT_EQ(e.body, gz);
  // A firmware upgrade through the ONVIF service is refused for the device manager.
  auto up = RunCurl(dev + "-X POST -d '<UpgradeSystemFirmware/>' '" + h.Base() + "/onvif/device_service'");
  EXPECT_EQ(up.status, 403);
}


TEST_F(ProxyTest, ForwardsLikeNginx) {
  if (!nwtest::HaveTool("nginx")) NW_PEER_MISSING("nginx is not installed");
  json answers = json::array({{{"path", "vexo-cgi/echo.cgi"}, {"body", "echo"}, {"beforeAuth", true}}});
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}, {"variants", {{"answers", answers}}}}});
  const auto& d = sim.Device(0);
  std::string upstream = d.address + ":" + std::to_string(d.http_port);
  Nginx nginx(" location / {\n  proxy_pass http://" + upstream + ";\n  proxy_http_version 1.1;\n"
              "  proxy_set_header Connection \"\";\n  proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
              "  proxy_set_header X-Forwarded-Host $http_host;\n }\n");
  ASSERT_TRUE(nginx.up);
  Host h;
  h.devices->Add(d.serial, d.HttpURL(), "root", "pass");
  ASSERT_TRUE(h.Serve());
  // Hop-by-hop fields, one named by "Connection", and what must pass.
  const std::string fields =
      " -H 'Connection: keep-alive, X-Hop' -H 'X-Hop: 1' -H 'Keep-Alive: timeout=5' -H 'TE: trailers' "
      "-H 'Proxy-Connection: keep-alive' -H 'X-Forwarded-For: 192.0.2.9' -H 'X-Pass: yes' ";
  sim.ClearRequests(d.serial);
  auto viaNginx = RunCurl(fields + "'" + nginx.Base() + "/vexo-cgi/echo.cgi?a=1'");
  auto viaKel = RunCurl(fields + "-H 'x-vexo-device-serial: " + d.serial + "' -H 'Authorization: Bearer ops:QuiraDeviceManager' '" +
                        h.Base() + "/vexo-cgi/echo.cgi?a=1'");
  EXPECT_EQ(viaNginx.out, "echo");
  EXPECT_EQ(viaKel.out, "echo");
  auto reqs = sim.Requests(d.serial);
  ASSERT_EQ(reqs.size(), 2u);
  auto fieldsOf = [](const json& r) {
    std::map<std::string, std::string> m;
    for (auto& p : r["headers"]) m[nw::ToLower(p[0].get<std::string>())] = p[1].get<std::string>();
    return m;
  };
  auto n = fieldsOf(reqs[0]), k = fieldsOf(reqs[1]);
  EXPECT_EQ(reqs[0]["target"], reqs[1]["target"]);
  // nginx drops the standard hop-by-hop fields; the proxy also those that
  // "Connection" names and "Proxy-Connection" (RFC 9110 section 7.6.1).
  for (const char* hop : {"keep-alive", "te"}) EXPECT_FALSE(n.contains(hop)) << "nginx " << hop;
  for (const char* hop : {"x-hop", "keep-alive", "te", "proxy-connection"}) EXPECT_FALSE(k.contains(hop)) << "kel " << hop;
  EXPECT_EQ(n["x-forwarded-for"], "192.0.2.9, 127.0.0.1");
  EXPECT_EQ(k["x-forwarded-for"], n["x-forwarded-for"]);
  EXPECT_EQ(k["x-pass"], "yes");
  EXPECT_EQ(n["x-pass"], "yes");
  EXPECT_EQ(n["x-forwarded-host"], "127.0.0.1:" + std::to_string(nginx.port));
  EXPECT_EQ(k["x-forwarded-host"], "127.0.0.1:" + std::to_string(h.svc->Proxy()->ListeningPort()));
  // The token never reaches the device.
  EXPECT_FALSE(k.contains("authorization"));
}

TEST_F(ProxyTest, SpansReachTheCollector) {
  if (!nwtest::HaveTool("node")) NW_PEER_MISSING("node is not installed");
  nw::tracing::testing::Sink sink;
  ASSERT_TRUE(sink.Up());
  nw::telemetry::SetVersion("3.272.0");
  // The start-up's process-wide propagator.
  nw::telemetry::InitContextPropagation();
  nw::telemetry::TelemetryOptions t;
  t.CollectorHost = sink.Endpoint();
  t.Batch = nw::tracing::BatchSpanProcessorOptions{};
  t.Batch->BatchTimeout = std::chrono::milliseconds(50);
  Host h(0, t);
  ASSERT_NE(h.svc->TracerProvider(), nullptr);
  EXPECT_EQ(h.svc->TracerProvider()->Sampler()->Description(), "CustomSampler{keyFetching}TraceIDRatioBased{0.2}");
  ASSERT_TRUE(h.Serve());
  // A trace ID the 0.2 ratio samples (its four words XOR to 1), continued
  // from the caller.
  const std::string trace = "0af76519000000000af7651900000001", parent = "b7ad6b7169203331";
  auto r = RunCurl("-H 'traceparent: 00-" + trace + "-" + parent + "-01' '" + h.Base() + "/vexo-cgi/x.cgi?pwd=secret'");
  EXPECT_EQ(r.status, 200);
  // One the ratio drops leaves no span, whatever the caller's flag says.
  r = RunCurl("-H 'traceparent: 00-ffffffff000000000000000000000000-" + parent + "-01' '" + h.Base() + "/vexo-cgi/y.cgi'");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(h.svc->TracerProvider()->Shutdown(nw::Context::Background()));
  auto got = sink.Received();
  ASSERT_FALSE(got.empty());
  bool found = false;
  for (auto& upload : got) {
    auto p = json::parse(upload["body"].get<std::string>());
    auto& rs = p["resourceSpans"][0];
    std::map<std::string, json> res;
    for (auto& kv : rs["resource"]["attributes"]) res[kv["key"]] = kv["value"];
    EXPECT_EQ(res["service.name"]["stringValue"], "VexoKel");
    EXPECT_EQ(res["owner"]["stringValue"], "plimb");
    EXPECT_EQ(res["team"]["stringValue"], "dvk");
    EXPECT_EQ(res["service.version"]["stringValue"], "3.272.0");
    for (auto& ss : rs["scopeSpans"])
      for (auto& sp : ss["spans"]) {
        if (sp["name"] != "requestHandler") continue;
        EXPECT_NE(sp["traceId"], "ffffffff000000000000000000000000");
        found = true;
        EXPECT_EQ(sp["traceId"], trace);
        EXPECT_EQ(sp["parentSpanId"], parent);
        EXPECT_EQ(sp["kind"], 2);
        std::map<std::string, json> a;
        for (auto& kv : sp["attributes"]) a[kv["key"]] = kv["value"];
        EXPECT_EQ(a["vexo.device.availablememoryMB"]["intValue"], -1);
        EXPECT_EQ(a["http.url"]["stringValue"], "/vexo-cgi/x.cgi?pwd=xxxxx");
        EXPECT_EQ(a["http.status_code"]["intValue"], 200);
        EXPECT_TRUE(a.contains("quira.call.ms"));
        EXPECT_TRUE(a.contains("deployment.environment"));
      }
  }
  EXPECT_TRUE(found) << got.dump();
}


// A raw client connection to the listener.
struct Raw {
  explicit Raw(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd); }
  void Send(const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes (or 5 s pass).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  }
  int fd = -1;
  bool ok = false;
};

TEST_F(ProxyTest, HostileClientsAreCutOffAndOthersServed) {
  // The server layer's head limit, shortened for the test.
  Host shortHead(0, {}, [](da::ProxyOptions& p) { p.ReadHeaderTimeout = std::chrono::milliseconds(300); });
  ASSERT_TRUE(shortHead.Serve());
  uint16_t port = shortHead.svc->Proxy()->ListeningPort();

  // Oversized head: refused from the head.
  {
    Raw c(port);
    ASSERT_TRUE(c.ok);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 431")) ;
  }
  // Malformed request line.
  {
    Raw c(port);
    c.Send("NOT HTTP\r\n\r\n");
    EXPECT_TRUE(c.ReadAll().starts_with("HTTP/1.1 400"));
  }
  // A slow head is cut off.
  {
    Raw c(port);
    c.Send("GET /vexo-cgi/x.cgi HTTP/1.1\r\nHost: x\r\n");
    auto start = std::chrono::steady_clock::now();
    c.ReadAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  // Many idle connections at once, and requests still get through.
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>(port));
  for (int i = 0; i < 50; ++i) {
    auto r = RunCurl("'" + shortHead.Base() + "/vexo-cgi/x.cgi?n=" + std::to_string(i) + "'");
    ASSERT_EQ(r.status, 200) << i;
  }
  idle.clear();
}

TEST_F(ProxyTest, ATakenPortIsLoggedAndTheTransportStillWorks) {
  if (!nwtest::HaveTool("socat")) NW_PEER_MISSING("socat is not installed");
  uint16_t port = nw::http::Listener::Listen("127.0.0.1", 0)->Port();
  std::string ps = std::to_string(port);
  std::string arg = "TCP-LISTEN:" + ps + ",bind=127.0.0.1,reuseaddr,fork";
  pid_t socat = ::fork();
  if (socat == 0) {
    ::execlp("socat", "socat", arg.c_str(), "SYSTEM:echo held", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(socat, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{socat};
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor([&] { return !nw::http::Listener::Listen("127.0.0.1", port).has_value(); }));

  nwtest::LogCapture log;
  Host h(port);
  EXPECT_FALSE(h.Serve(std::chrono::milliseconds(200)));
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor(
      [&] { return !log.Find(nw::log::LogLevel::Error, "Fatal error received listening to").empty(); }));
  auto lines = log.Find(nw::log::LogLevel::Error, "Fatal error received listening to");
  EXPECT_TRUE(lines[0].starts_with("Fatal error received listening to 127.0.0.1:" + ps + ": listen tcp 127.0.0.1:" + ps))
      << lines[0];
  EXPECT_TRUE(log.Has("Starting up reverse proxy, will listen to " + ps));
  // Remote access still has its round tripper.
  auto rt = h.svc->Proxy()->GetAuthTransport();
  ASSERT_NE(rt, nullptr);
  hc::Request req;
  req.URL = "http://127.0.0.1/x";
  auto resp = rt->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(da::testing::ReadBody(*resp), "origin GET /x auth=");
}

}  // namespace
