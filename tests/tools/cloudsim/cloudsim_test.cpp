// The simulated cloud against real clients: curl with its CA, openssl as
// the maker of certificate requests and as TLS client, and a hostile
// client that is slow, oversized, malformed or floods it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"

namespace nw::testing {
namespace {

using nlohmann::json;
using nwtest::ShellQuote;

class CloudSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"curl", "openssl"})
      if (!nwtest::HaveTool(tool)) NW_PEER_MISSING(std::string(tool) + " is not installed");
  }
  // curl's status code, or its exit code as a negative number.
  int Curl(const std::string& args, std::string* body = nullptr) {
    int st = 0;
    std::string out = nwtest::Run("curl -s -o " + ShellQuote(dir.File("body")) + " -w '%{http_code}' " + args, &st);
    if (body) *body = Read("body");
    if (st != 0) return -WEXITSTATUS(st);
    return std::atoi(out.c_str());
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir.File(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir.File(name), std::ios::binary) << text; }
  std::string Shell(const std::string& cmd, int* st = nullptr) {
    return nwtest::Run("cd " + ShellQuote(dir.path) + " && " + cmd + " 2>&1", st);
  }
  std::string URL(const std::string& path) { return cloud.BaseURL() + path; }
  std::string CA() { return " --cacert " + ShellQuote(cloud.CAFile()) + " "; }

  // Four certificate requests made by openssl, one key each, with the
  // subjects a nodeward gives them; the provisioning body for a token.
  json ProvisionBody(const std::string& token) {
    const char* names[] = {"server", "ca", "mqtt", "cloud"};
    json body = {{"provisionKey", token}};
    const char* members[] = {"nwServerCertificateCsr", "nwCaCertificateCsr", "nwMqttCertificateCsr",
                             "nwCloudCertificateCsr"};
    for (int i = 0; i < 4; ++i) {
      std::string n = names[i];
      int st = 0;
      Shell("openssl req -new -newkey rsa:2048 -nodes -subj '/O=org1/CN=Pallor NW " + n + ":site1' -keyout " + n +
                ".key -out " + n + ".csr",
            &st);
      EXPECT_EQ(st, 0);
      body[members[i]] = Base64(Read(n + ".csr"));
    }
    return body;
  }
  std::string Base64(const std::string& s) {
    Write("b64.in", s);
    std::string out = Shell("base64 -w0 b64.in");
    return out;
  }
  std::string Unbase64(const std::string& s) {
    Write("b64.in", s);
    return Shell("base64 -d b64.in");
  }
  int Provision(const json& body, const std::string& env = "prod", std::string key = "", std::string* answer = nullptr) {
    if (key.empty()) key = cloud.State("hostprovisioning")["apiKeys"][env];
    Write("req.json", body.dump());
    return Curl(CA() + "-X POST -H 'Content-Type: application/json' -H 'x-vexo-api-key: " + key + "' --data-binary @" +
                    ShellQuote(dir.File("req.json")) + " " + URL("/" + env + "/hostprovisioning/hosts/provision"),
                answer);
  }

  nwtest::TempDir dir;
  CloudSim cloud{{.args = {"--header-timeout-ms", "400", "--idle-timeout-ms", "400", "--max-connections", "16"}}};
};

TEST_F(CloudSimTest, ServesOverTLSFromItsOwnCA) {
  std::string body;
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity"), &body), 200);
  EXPECT_EQ(body, "ok\n");
  // localhost is named in the certificate too.
  EXPECT_EQ(Curl(CA() + "https://localhost:" + std::to_string(cloud.Port()) + "/fixed/connectivity"), 200);
  // Without its CA a client refuses it (curl: peer certificate cannot be authenticated).
  EXPECT_EQ(Curl(URL("/fixed/connectivity")), -60);
  // Unknown services, environments and fixed paths of per-environment services.
  for (const char* p : {"/prod/nosuch/x", "/qa/hostprovisioning/hosts/provision", "/fixed/hostprovisioning/x",
                        "/prod/connectivity", "/"})
    EXPECT_EQ(Curl(CA() + URL(p)), 404) << p;
  EXPECT_EQ(Curl(CA() + "-X POST " + URL("/fixed/connectivity")), 405);
  // openssl as TLS client: the chain verifies against the CA, TLS 1.2 at least.
  std::string out = Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(cloud.Port()) +
                          " -CAfile " + ShellQuote(cloud.CAFile()) + " -verify_return_error -verify_ip 127.0.0.1");
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  int st = 0;
  out = Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(cloud.Port()) + " -tls1_1", &st);
  EXPECT_NE(st, 0) << out;
  EXPECT_NE(out.find("Cipher    : 0000"), std::string::npos) << out;
  // Every request is recorded with its service and environment.
  auto reqs = cloud.Requests("connectivity");
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["environment"], "");
  EXPECT_EQ(reqs[0]["status"], 200);
}

TEST_F(CloudSimTest, HostProvisioningIssuesFromTheOrgCA) {
  auto otp = cloud.MintOTP("org1", "stage", {{"site", "site1"}});
  std::string token = otp["token"];
  // The token is Base64 of {"otp", "hostID", "organizationID"}.
  auto inner = json::parse(Unbase64(token));
  EXPECT_EQ(inner["organizationID"], "org1");
  EXPECT_EQ(inner["hostID"], "site1");
  EXPECT_EQ(inner["otp"], otp["provisionKey"]);
  json body = ProvisionBody(token);
  std::string answer;
  // Refusals that do not spend the token.
  EXPECT_EQ(Provision(body, "stage", "wrong-key"), 403);
  EXPECT_EQ(Provision(body, "prod"), 401);  // a token of another environment
  json bad = body;
  bad["nwMqttCertificateCsr"] = Base64("not a request");
  EXPECT_EQ(Provision(bad, "stage", "", &answer), 400);
  EXPECT_NE(answer.find("nwMqttCertificateCsr"), std::string::npos) << answer;
  json unknown = body;
  unknown["provisionKey"] = "eyJvdHAiOiJ4In0=";
  EXPECT_EQ(Provision(unknown, "stage"), 401);
  // The one good call.
  ASSERT_EQ(Provision(body, "stage", "", &answer), 200) << answer;
  auto a = json::parse(answer);
  EXPECT_EQ(a["hostArn"], "arn:host:org1:x:site1");
  Write("org.pem", Unbase64(a["organizationCaCertificate"]));
  Write("clientca.pem", cloud.CloudClientCAPEM());
  struct {
    const char* member;
    const char* key;
    const char* ca;
  } certs[] = {{"serverCertificate", "server", "org.pem"},
               {"siteCaCertificate", "ca", "org.pem"},
               {"mqttCertificate", "mqtt", "org.pem"},
               {"cloudCertificate", "cloud", "clientca.pem"}};
  for (auto& c : certs) {
    Write(std::string(c.key) + ".pem", Unbase64(a[c.member]));
    int st = 0;
    std::string v = Shell(std::string("openssl verify -CAfile ") + c.ca + " " + c.key + ".pem", &st);
    EXPECT_EQ(st, 0) << c.member << ": " << v;
    // Issued for the request's key, with its subject.
    EXPECT_EQ(Shell(std::string("openssl x509 -in ") + c.key + ".pem -noout -pubkey"),
              Shell(std::string("openssl pkey -in ") + c.key + ".key -pubout"))
        << c.member;
    EXPECT_NE(Shell(std::string("openssl x509 -in ") + c.key + ".pem -noout -subject").find("Pallor NW " +
                                                                                              std::string(c.key)),
              std::string::npos);
  }
  EXPECT_NE(Shell("openssl x509 -in ca.pem -noout -text").find("CA:TRUE"), std::string::npos);
  // Spent: a second use is refused.
  EXPECT_EQ(Provision(body, "stage"), 401);
  // The site's MQTT public key is kept.
  auto state = cloud.State("hostprovisioning");
  ASSERT_EQ(state["sites"].size(), 1u);
  EXPECT_EQ(state["sites"][0]["site"], "site1");
  EXPECT_EQ(state["sites"][0]["environment"], "stage");
  EXPECT_EQ(state["sites"][0]["mqttPublicKeyPem"].get<std::string>(), Shell("openssl pkey -in mqtt.key -pubout"));
  EXPECT_TRUE(state["tokens"][0]["used"]);

  // The Cloud certificate is a client certificate the listener recognises;
  // another CA's is seen but not trusted.
  ASSERT_EQ(Curl(CA() + "--cert " + ShellQuote(dir.File("cloud.pem")) + " --key " + ShellQuote(dir.File("cloud.key")) +
                 " " + URL("/fixed/connectivity")),
            200);
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=stranger -days 1 -keyout s.key -out s.pem");
  ASSERT_EQ(Curl(CA() + "--cert " + ShellQuote(dir.File("s.pem")) + " --key " + ShellQuote(dir.File("s.key")) + " " +
                 URL("/fixed/connectivity")),
            200);
  auto reqs = cloud.Requests("connectivity");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0]["clientCertificateSubject"].get<std::string>().find("CN=Pallor NW cloud:site1"), std::string::npos);
  EXPECT_TRUE(reqs[0]["clientCertificateVerified"]);
  EXPECT_EQ(reqs[1]["clientCertificateSubject"], "CN=stranger");
  EXPECT_FALSE(reqs[1]["clientCertificateVerified"]);
  // The provisioning calls were recorded with their decoded bodies.
  auto prov = cloud.Requests("hostprovisioning");
  ASSERT_EQ(prov.size(), 6u);
  EXPECT_EQ(prov[0]["environment"], "stage");
  EXPECT_EQ(prov[0]["path"], "/hosts/provision");
  EXPECT_EQ(prov[0]["body"]["provisionKey"], token);
  EXPECT_EQ(prov[0]["status"], 403);
}

TEST_F(CloudSimTest, OrganizationsWithRSAOrECCAs) {
  auto rsa = cloud.AddOrg("orgR", "RSA");
  Write("r.pem", rsa["caPem"]);
  EXPECT_NE(Shell("openssl x509 -in r.pem -noout -text").find("rsaEncryption"), std::string::npos);
  auto orgs = cloud.Control("GET", "/control/orgs")["organizations"];
  ASSERT_EQ(orgs.size(), 2u);
  Write("e.pem", orgs[0]["caPem"]);
  EXPECT_NE(Shell("openssl x509 -in e.pem -noout -text").find("id-ecPublicKey"), std::string::npos);
  EXPECT_EQ(cloud.ControlRaw("POST", "/control/orgs", R"({"id":"orgR"})").first, 400);
  EXPECT_EQ(cloud.ControlRaw("POST", "/control/orgs", R"({"id":"x","caKeyType":"DSA"})").first, 400);
  EXPECT_EQ(cloud.ControlRaw("POST", "/control/otp", R"({"organization":"nosuch"})").first, 400);
  // A token of the RSA organisation is issued by its CA.
  auto otp = cloud.MintOTP("orgR", "dev", {{"site", "s9"}});
  std::string answer;
  ASSERT_EQ(Provision(ProvisionBody(otp["token"]), "dev", "", &answer), 200) << answer;
  Write("srv.pem", Unbase64(json::parse(answer)["serverCertificate"]));
  int st = 0;
  Shell("openssl verify -CAfile r.pem srv.pem", &st);
  EXPECT_EQ(st, 0);
}

TEST_F(CloudSimTest, FaultsPerService) {
  std::string body;
  // A status and body for the next two requests, then normal again.
  cloud.SetFault("connectivity", {{"status", 503}, {"body", "later"}, {"contentType", "text/plain"}, {"times", 2}});
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity"), &body), 503);
  EXPECT_EQ(body, "later");
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity")), 503);
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity")), 200);
  // Other services are not affected; "always" until cleared.
  cloud.SetFault("hostprovisioning", {{"status", 500}});
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity")), 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl(CA() + "-X POST " + URL("/dev/hostprovisioning/hosts/provision")), 500);
  cloud.ClearFault("hostprovisioning");
  EXPECT_EQ(Curl(CA() + "-X POST " + URL("/dev/hostprovisioning/hosts/provision")), 403);
  // A closed connection: no answer at all (curl: empty reply).
  cloud.SetFault("connectivity", {{"close", true}, {"times", 1}});
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity")), -52);
  // A stall: the client gives up first; the request is recorded as stalled.
  cloud.SetFault("connectivity", {{"stallMs", 3000}, {"times", 1}});
  EXPECT_EQ(Curl(CA() + "--max-time 0.5 " + URL("/fixed/connectivity")), -28);
  auto reqs = cloud.Requests("connectivity");
  EXPECT_EQ(reqs.back()["fault"], "stall");
  // An untrusted certificate for new connections, until switched off.
  cloud.SetUntrustedTLS(true);
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity")), -60);
  cloud.SetUntrustedTLS(false);
  EXPECT_EQ(Curl(CA() + URL("/fixed/connectivity")), 200);
  // Malformed fault calls.
  EXPECT_EQ(cloud.ControlRaw("PUT", "/control/faults/connectivity", R"({"status": 42})").first, 400);
  EXPECT_EQ(cloud.ControlRaw("PUT", "/control/faults/connectivity", R"({"status": 500, "close": true})").first, 400);
  EXPECT_EQ(cloud.ControlRaw("PUT", "/control/faults/nosuch", R"({"status": 500})").first, 404);
  EXPECT_EQ(cloud.ControlRaw("GET", "/control/nosuch", "").first, 404);
}

// The default offer, checked as the site and the devices take it: every
// firmware entry's download (with its key) has the listed hash, begins with
// the device's JSON line, and its signature block verifies with openssl
// against the key the cloud gives for the block's camera group.
TEST_F(CloudSimTest, TheDemoSoftwareIsSignedAndServedAsListed) {
  const json sd = cloud.State("softwaredelivery");
  const json files = cloud.State("downloads")["files"];
  ASSERT_EQ(sd["firmware"].size(), 4u) << sd.dump();
  std::string key;
  auto fetch = [&](const json& entry, const std::string& name) {
    key = entry["apiKeyToBin"].get<std::string>();
    EXPECT_EQ(Curl(CA() + URL(entry["urlToBin"].get<std::string>())), 401) << "no key";
    EXPECT_EQ(Curl(CA() + "-H 'Authorization: Bearer " + key + "' " + URL(entry["urlToBin"].get<std::string>())), 200);
    Write(name, Read("body"));
    EXPECT_EQ(Shell("sha256sum " + name + " | cut -d' ' -f1"), entry["hash"].get<std::string>() + "\n");
  };
  Write("group.json", R"({"cameraGroup": "cloudsim-demo"})");
  ASSERT_EQ(Curl(CA() + "-X POST --data-binary @" + ShellQuote(dir.File("group.json")) + " " +
                 URL("/prod/softwaredelivery/get-pub-firmware-key")),
            200);
  Write("pub.pem", Read("body"));
  EXPECT_EQ(Shell("openssl pkey -pubin -in pub.pem -noout -text | head -1"), "Public-Key: (2048 bit)\n");
  for (const auto& [major, lists] : sd["firmware"].items()) {
    ASSERT_EQ(lists["final"].size(), 1u);
    const json& fw = sd["firmwareMap"][lists["final"][0].get<std::string>()];
    EXPECT_TRUE(fw["isLatest"].get<bool>());
    fetch(fw, "image.bin");
    const std::string image = Read("image.bin");
    ASSERT_GT(image.size(), 852u);
    const json line = json::parse(image.substr(0, image.find('\n')));
    EXPECT_EQ(line, json({{"version", fw["firmwareVersion"]}, {"model", major}}));
    EXPECT_EQ(image.substr(512, 8), std::string("\xF3\xEB\x30\xA9\x02\0\0\0", 8));
    const std::string block = image.substr(image.size() - 328, 72);
    EXPECT_EQ(block.substr(0, 8), std::string("pgnf\x24\x91\xD9\x6C", 8));
    EXPECT_EQ(block.substr(8, block.find('\0', 8) - 8), "cloudsim-demo");
    Write("signed.bin", image.substr(0, image.size() - 328));
    Write("sig.bin", image.substr(image.size() - 256));
    EXPECT_EQ(Shell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:auto "
                    "-sigopt rsa_mgf1_md:sha256 -verify pub.pem -signature sig.bin signed.bin"),
              "Verified OK\n")
        << major;
  }
  // The app: listed for each model's versions, served with its hash.
  ASSERT_EQ(sd["applicationMap"].size(), 1u);
  const std::string appKey = sd["applicationMap"].begin().key();
  const json app = sd["applicationMap"].begin().value();
  EXPECT_EQ(sd["supportedApps"][0]["id"], app["appId"]);
  for (const auto& [major, versions] : sd["applications"].items())
    for (const auto& [version, keys] : versions.items()) EXPECT_EQ(keys, json::array({appKey})) << major << " " << version;
  fetch(app, "app.eap");
  EXPECT_EQ(json::parse(Read("app.eap").substr(0, Read("app.eap").find('\n')))["applicationId"], app["appId"]);
  EXPECT_EQ(files.size(), 5u);
}

TEST_F(CloudSimTest, RecordsDecodedBodies) {
  Write("b.json", R"({"hello":"world"})");
  Shell("gzip -c b.json > b.json.gz");
  ASSERT_EQ(Curl(CA() + "-X POST -H 'Content-Encoding: gzip' -H 'X-Test: 1' --data-binary @" +
                 ShellQuote(dir.File("b.json.gz")) + " " + URL("/prod/hostprovisioning/hosts/provision")),
            403);
  Write("bin", std::string("\xff\xfe\x00\x01", 4));
  Curl(CA() + "-X POST --data-binary @" + ShellQuote(dir.File("bin")) + " " + URL("/dev/hostprovisioning/x"));
  auto reqs = cloud.Requests("hostprovisioning");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"]["hello"], "world");
  bool sawHeader = false;
  for (const auto& h : reqs[0]["headers"]) sawHeader = sawHeader || (h[0] == "X-Test" && h[1] == "1");
  EXPECT_TRUE(sawHeader);
  EXPECT_EQ(reqs[1]["environment"], "dev");
  EXPECT_EQ(reqs[1]["status"], 404);
  EXPECT_EQ(reqs[1]["body"]["base64"], "//4AAQ==");
  // Numbered across services; "after" skips what was seen.
  uint64_t last = reqs[1]["seq"];
  EXPECT_TRUE(cloud.Requests("", last).empty());
  cloud.ClearRequests("hostprovisioning");
  EXPECT_TRUE(cloud.Requests("hostprovisioning").empty());
  // A gzip body that does not inflate is refused.
  Write("bad.gz", "not gzip");
  EXPECT_EQ(Curl(CA() + "-X POST -H 'Content-Encoding: gzip' --data-binary @" + ShellQuote(dir.File("bad.gz")) + " " +
                 URL("/prod/hostprovisioning/hosts/provision")),
            400);
}

TEST_F(CloudSimTest, HostileClientsAreBounded) {
  // Idle and slow: no TLS handshake, or half a handshake, is cut off after
  // the head time-out (400 ms here).
  int idle = nwtest::DialLoopback(cloud.Port());
  ASSERT_GE(idle, 0);
  EXPECT_TRUE(nwtest::ClosedWithin(idle, std::chrono::seconds(5)));
  close(idle);
  int slow = nwtest::DialLoopback(cloud.Port());
  send(slow, "\x16\x03\x01", 3, MSG_NOSIGNAL);
  EXPECT_TRUE(nwtest::ClosedWithin(slow, std::chrono::seconds(5)));
  close(slow);
  // Not TLS at all.
  int plain = nwtest::DialLoopback(cloud.Port());
  const char get[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  send(plain, get, sizeof get - 1, MSG_NOSIGNAL);
  EXPECT_TRUE(nwtest::ClosedWithin(plain, std::chrono::seconds(5)));
  close(plain);
  // Oversized head, oversized body, malformed request line.
  std::string big(32 * 1024, 'a');
  EXPECT_EQ(Curl(CA() + "-H 'X-Big: " + big + "' " + URL("/fixed/connectivity")), 431);
  Shell("head -c 9000000 /dev/zero > big.bin");
  EXPECT_EQ(Curl(CA() + "-X POST --data-binary @" + ShellQuote(dir.File("big.bin")) + " " +
                 URL("/prod/hostprovisioning/hosts/provision")),
            413);
  std::string out = Shell("printf 'BAD\\r\\n\\r\\n' | timeout 5 openssl s_client -quiet -connect 127.0.0.1:" +
                          std::to_string(cloud.Port()) + " -CAfile " + ShellQuote(cloud.CAFile()));
  EXPECT_NE(out.find("400 Bad Request"), std::string::npos) << out;
  // A flood of connections beyond the limit: the surplus is refused, the
  // listener still serves afterwards.
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(nwtest::DialLoopback(cloud.Port()));
  for (int fd : fds)
    if (fd >= 0) close(fd);
  EXPECT_TRUE(CloudSim::WaitFor([&] { return Curl(CA() + URL("/fixed/connectivity")) == 200; }));
  // The control endpoint has the same bounds.
  int ctl = nwtest::DialLoopback(cloud.ControlPort());
  EXPECT_TRUE(nwtest::ClosedWithin(ctl, std::chrono::seconds(5)));
  close(ctl);
  // Stops cleanly with connections open and a request stalled.
  int open = nwtest::DialLoopback(cloud.Port());
  cloud.SetFault("connectivity", {{"stallMs", 600000}});
  std::string stalled = "curl -s --max-time 20 " + CA() + URL("/fixed/connectivity") + " >/dev/null 2>&1 &";
  Shell(stalled);
  EXPECT_TRUE(CloudSim::WaitFor([&] { return !cloud.Requests("connectivity").empty() &&
                                             cloud.Requests("connectivity").back()["fault"] == "stall"; }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(cloud.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  close(open);
}

// With a state file, a second run keeps the first run's CAs, organisations
// and provisioned sites: tokens, site certificates and site tokens of the
// first run still hold.
TEST_F(CloudSimTest, StateFileKeepsCAsOrganizationsAndSites) {
  const std::string state = dir.File("state.json");
  // The site checks of one heartbeat of site1 with a token nobody signed.
  auto heartbeatFailures = [&](CloudSim& sim) {
    Curl("--cacert " + ShellQuote(sim.CAFile()) +
         " -X POST -H 'X-Vexo-Pal-Org-Id: org1' -H 'X-Vexo-Pal-Site-Id: site1' -H 'X-Vexo-Pal-Site-Jwt: a.b.c' " +
         sim.BaseURL() + "/prod/heartbeat");
    return sim.Requests("heartbeat").back()["checks"]["failures"].dump();
  };
  std::string serverCA, clientCA;
  json orgs;
  {
    CloudSim first({.args = {"--state-file", state}});
    first.AddOrg("acme", "RSA");
    EXPECT_NE(heartbeatFailures(first).find("no MQTT key known for site org1/site1"), std::string::npos);
    Write("req.json", ProvisionBody(first.MintOTP("org1", "prod", {{"site", "site1"}})["token"]).dump());
    std::string key = first.State("hostprovisioning")["apiKeys"]["prod"];
    ASSERT_EQ(Curl("--cacert " + ShellQuote(first.CAFile()) + " -X POST -H 'Content-Type: application/json' -H " +
                   ShellQuote("x-vexo-api-key: " + key) + " --data-binary @" + ShellQuote(dir.File("req.json")) + " " +
                   first.BaseURL() + "/prod/hostprovisioning/hosts/provision"),
              200);
    serverCA = first.CAPEM();
    clientCA = first.CloudClientCAPEM();
    orgs = first.Control("GET", "/control/orgs")["organizations"];
    ASSERT_TRUE(first.Stop());
  }
  // It holds private keys: the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CloudSim second({.args = {"--state-file", state}});
  EXPECT_EQ(second.CAPEM(), serverCA);
  EXPECT_EQ(second.CloudClientCAPEM(), clientCA);
  EXPECT_EQ(second.Control("GET", "/control/orgs")["organizations"], orgs);
  ASSERT_EQ(orgs.size(), 2u);
  // The site's key is known: its token is checked, and this one fails.
  std::string failures = heartbeatFailures(second);
  EXPECT_EQ(failures.find("no MQTT key known"), std::string::npos) << failures;
  EXPECT_NE(failures.find("X-Vexo-Pal-Site-Jwt: "), std::string::npos) << failures;

  // A state file it cannot take stops the start.
  Write("bad-pem.json", R"({"serverCA": {"key": "x", "cert": "y"}})");
  Write("not-json.json", "{");
  Write("foreign-key.json", json{{"serverCA", {{"key", json::parse(Read("state.json"))["cloudClientCA"]["key"]},
                                               {"cert", serverCA}}}}
                                .dump());
  for (const char* bad : {"bad-pem.json", "not-json.json", "foreign-key.json"})
    EXPECT_THROW(CloudSim({.args = {"--state-file", dir.File(bad)}}), std::runtime_error) << bad;
}

TEST(CloudSimConfig, InitialStateAndRefusals) {
  json cfg = {{"organizations", {{{"id", "acme"}, {"name", "Acme"}, {"caKeyType", "RSA"}}}},
              {"modules",
               {{"hostprovisioning",
                 {{"apiKeys", {{"dev", "kd"}, {"stage", "ks"}, {"prod", "kp"}}},
                  {"tokens", {{{"organization", "acme"}, {"site", "s1"}, {"provisionKey", "fixed-key"}}}}}}}}};
  CloudSim sim({.config = cfg});
  auto st = sim.State("hostprovisioning");
  EXPECT_EQ(st["apiKeys"]["stage"], "ks");
  ASSERT_EQ(st["tokens"].size(), 1u);
  EXPECT_EQ(st["tokens"][0]["provisionKey"], "fixed-key");
  EXPECT_EQ(st["tokens"][0]["organization"], "acme");
  // The settings file names each served endpoint and the CA.
  auto s = sim.Settings()["cloud"];
  EXPECT_EQ(s["services"]["hostProvisioning"], sim.BaseURL() + "/{env}/hostprovisioning");
  EXPECT_EQ(s["apiKeys"]["hostProvisioning"]["prod"], "kp");
  EXPECT_EQ(s["fixed"]["connectivityProbe"], sim.BaseURL() + "/fixed/connectivity");
  EXPECT_EQ(s["trustAnchors"][0], sim.CAPEM());
  EXPECT_EQ(sim.Control("GET", "/control/settings"), sim.Settings());
  // A configuration it cannot take stops the start with a message.
  for (json bad : {json{{"organizations", {{{"id", "a"}, {"caKeyType", "DSA"}}}}}, json{{"modules", {{"nosuch", {}}}}},
                   json{{"other", 1}},
                   json{{"modules", {{"hostprovisioning", {{"tokens", {{{"organization", "missing"}}}}}}}}}}) {
    EXPECT_THROW(CloudSim({.config = bad}), std::runtime_error) << bad.dump();
  }
}

}  // namespace
}  // namespace nw::testing
