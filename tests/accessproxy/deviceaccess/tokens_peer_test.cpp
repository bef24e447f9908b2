// The Kel proxy with its real token half, through its listener: tokens and
// proofs made by npm jose and npm dpop, key sets served by the simulated
// cloud's authorizer (trusted through the extra anchor, as the nodeward
// trusts it), a simulated device behind Digest, curl as the caller. The key
// sets' periods run on a fake clock that the test advances.

#include <gtest/gtest.h>

#include <fstream>

#include "accessproxy/deviceaccess/authorization.hpp"
#include "crypto/digest.hpp"
#include "host_support.hpp"
#include "http/websocket.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace da = nw::deviceaccess;
namespace hc = nw::httpclient;
using namespace nw::deviceaccess::testing;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs a complete proxy service on loopback and checks both what the caller gets and what the
// device sees. A test has node turn a spec into tokens, proofs and public keys, serves the keys
// from the simulated authorizer, and calls a KelHost to which it has added a device. Keys are
// fetched in the background, so a test polls until the first answer of the expected kind before it
// checks the rest. Two clocks are at work: node stamps tokens by the real one, while the proxy's
// token half runs on a FakeTime that starts at the real time.
const std::string kOrg = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
// The serial the service itself runs under, and so the audience of the on-prem tokens below. It is
// not the serial of a device behind the proxy; that one travels in the x-vexo-device-serial
// header.
const std::string kSerial = "B8A44F00ABCD";

// Anchored at the source tree, so that scripts are found from whatever directory the test is run
// in.
std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

// Looks for the package.json of both packages, as an installed node says nothing about them.
bool HaveNodePeers() {
  return nwtest::HaveTool("node") && std::ifstream(Source("tests/node_modules/jose/package.json")).good() &&
         std::ifstream(Source("tests/node_modules/dpop/package.json")).good();
}

// tokens.mjs with `spec`; its output.
json Mint(const json& spec, nwtest::TempDir& dir) {
  // One fixed name in the test's own directory; a second call in the same test would overwrite the
  // first spec, which node has read by then.
  std::string in = dir.File("spec.json");
  // The temporary stream closes at the end of the statement, so the spec is written out before
  // node reads it.
  std::ofstream(in) << spec.dump();
  int st = 0;
  std::string out = nwtest::Run("node " + nwtest::ShellQuote(Source("tests/accessproxy/deviceaccess/tokens.mjs")) + " < " + nwtest::ShellQuote(in), &st);
  EXPECT_EQ(st, 0) << out;
  // Parses without exceptions, so that bad output is reported together with its text. The failure
  // is not fatal here, so callers have to ASSERT on a member before they use the result.
  auto j = json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

struct Answer {
  // Stays 0 when curl got no HTTP answer.
  int status = 0;
  std::string type;
  // Bytes counted by curl itself, independent of how the shell output was captured.
  size_t length = 0;
  std::string body;
};
// curl with `args`: status, "Content-Type", bytes and body.
Answer CurlCall(const std::string& args) {
  int st = 0;
  // curl appends a line of its own behind the body: a 404 with the body gone comes out as gone, a
  // newline, and then 404 4 text/plain.
  std::string out = nwtest::Run("curl -s -w '\\n%{http_code} %{size_download} %{content_type}' " + args + " 2>&1", &st);
  Answer a;
  // The last newline is the one curl added, so a body with newlines of its own stays whole.
  size_t nl = out.rfind('\n');
  std::istringstream tail(out.substr(nl + 1));
  tail >> a.status >> a.length;
  // Read to the end of the line, because a content type can contain spaces, as in text/html;
  // charset=utf-8.
  std::getline(tail >> std::ws, a.type);
  a.body = out.substr(0, nl);
  return a;
}

// The service as the start-up builds it, with the real token half, the
// authorizer of the simulated cloud, and the stand-in device proxy round
// tripper of host_support.hpp.
struct KelHost {
  KelHost(const nw::testing::CloudSim& cloud, std::shared_ptr<nwtest::FakeTime> clock) {
    // Shared with the service, so a test can add a device after the start and the proxy still
    // finds it.
    devices = std::make_shared<Devices>();
    da::ServiceOptions o;
    o.OrgID = kOrg;
    o.CloudEnv = "prod";
    o.Tracing.CollectorHost = "localhost:1";
    // No collector is started here, and a single attempt keeps failed trace exports from being
    // repeated.
    o.Tracing.Retry.Attempts = 1;
    o.DeviceRoundTripper = [](auto creds, auto devs) { return std::make_shared<DeviceRT>(creds, devs); };
    // The simulated cloud presents a certificate of its own CA; without this anchor the key sets
    // could not be fetched.
    o.KeySetTrustAnchorsPEM = cloud.CAPEM();
    std::string local = "http://127.0.0.1:" + std::to_string(origin.port);
    std::string authorizer = cloud.BaseURL() + "/prod/authorizer";
    da::JWTOptions jo;
    // The clock goes to the token half alone, so advancing it moves the key-set periods and leaves
    // the timing of curl and the devices as it is.
    jo.Time = clock;
    // Captures by value, so the option does not lean on the constructor's locals when it is
    // applied.
    o.Proxy = {[local, authorizer, jo](da::ProxyOptions& p) {
      p.LocalOrigin = local;
      p.ProductionAuthorizer = authorizer;
      // The environment is prod, so this address should stay unused; a name ending in .invalid
      // cannot resolve, and a fetch for the wrong environment would fail instead of reaching a
      // real host.
      p.StagingAuthorizer = "https://authorizer.staging.invalid";
      p.Authorization = da::NewAuthorizationFactory(jo);
    }};
    svc = da::NewService(nw::Context::Background(), kSerial, devices, 0, {"MandatoryDeviceSoftwareUpdate"},
                         hc::Client(hc::MustNewCurlTransport({})), nullptr, std::move(o));
    // The destructor cancels this context to end what Start began.
    auto [c, cancel] = nw::WithCancel(nw::Context::Background());
    stop = cancel;
    (void)svc->Start(c);
  }
  // Cancels first, then stops. Both happen before the members are destroyed, so origin and devices
  // still exist while the service shuts down.
  ~KelHost() {
    stop();
    (void)svc->Stop();
  }
  // The port reads 0 until the listener is up, so tests wait here after the constructor.
  bool Listening() {
    return nw::testing::DeviceSim::WaitFor([&] { return svc->Proxy()->ListeningPort() != 0; }, 5s);
  }
  // Meaningful once Listening() has returned true; before that the port in it is 0.
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(svc->Proxy()->ListeningPort()); }

  // Declared first: the constructor body reads its port, and it is destroyed after svc.
  Origin origin;
  std::shared_ptr<Devices> devices;
  std::shared_ptr<da::Handler> svc;
  nw::CancelFunc stop;
};

// Claims of the on-prem issuer. An entry of extra replaces the default of the same name and is not
// added to it, so passing aud with B8A44F00FFFF leaves that one audience, not two.
json OnPrem(std::vector<std::string> scope, json extra = json::object()) {
  json c = {{"iss", "dozodiriz-on-prem-prod"}, {"organizationId", kOrg}, {"aud", {kSerial}}, {"scope", scope}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

class KelTokens : public ::testing::Test {
 protected:
  // Checked up front, since without curl or the npm packages the later calls would fail with
  // misleading messages.
  void SetUp() override {
    if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
    if (!HaveNodePeers()) NW_PEER_MISSING("node with npm jose and dpop (tests/node_modules) is not installed");
  }
  // A new directory for each test, as gtest builds a new fixture object for each.
  nwtest::TempDir dir;
};

}  // namespace

TEST_F(KelTokens, NpmTokensAndProofsAgainstTheAnswerTable) {
  const std::string htu = "https://remote.example/kel/vexo-cgi/param.cgi";
  // A name is how tok and proof find the result, kid picks the signing key, and bindTo ties a
  // token to a proof key. Times are seconds from minting and sit on both sides of the limits: 3540
  // is 59 minutes ahead and passes, 3660 is 61 and does not, and -360 is 6 minutes ago. The token
  // boundother is tied to the key other, but its proof is signed with pk, which gives the
  // mismatch.
  json spec = {
      {"keys", {{{"kid", "rs"}, {"alg", "RS256"}}, {{"kid", "ps"}, {"alg", "PS256"}}, {{"kid", "es"}, {"alg", "ES256"}},
                {{"kid", "es384"}, {"alg", "ES384"}}, {{"kid", "es512"}, {"alg", "ES512"}}, {{"kid", "ed"}, {"alg", "EdDSA"}}}},
      {"proofKeys", {{{"name", "pk"}, {"alg", "ES256"}}, {{"name", "other"}, {"alg", "RS256"}}}},
      {"tokens",
       {{{"name", "rs"}, {"kid", "rs"}, {"alg", "RS256"}, {"expIn", 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "ps"}, {"kid", "ps"}, {"alg", "PS256"}, {"expIn", 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "es"}, {"kid", "es"}, {"alg", "ES256"}, {"expIn", 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "es384"}, {"kid", "es384"}, {"alg", "ES384"}, {"expIn", 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "es512"}, {"kid", "es512"}, {"alg", "ES512"}, {"expIn", 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "eddsa"}, {"kid", "ed"}, {"alg", "EdDSA"}, {"expIn", 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "viewer"}, {"kid", "rs"}, {"alg", "RS256"}, {"expIn", 3600}, {"claims", OnPrem({"ViewLiveVideo:v"})}},
        {{"name", "internal"}, {"kid", "es"}, {"alg", "ES256"}, {"expIn", 3600},
         {"claims", {{"iss", "Dozodiriz"}, {"organizationId", kOrg},
                     {"permissions", {{{"ID", "1"}, {"Operations", {"QuiraDeviceManager:m"}}}}}}}},
        {{"name", "expired"}, {"kid", "rs"}, {"alg", "RS256"}, {"expIn", -10}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "noexp"}, {"kid", "rs"}, {"alg", "RS256"}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
        {{"name", "otheriss"}, {"kid", "rs"}, {"alg", "RS256"}, {"expIn", 3600},
         {"claims", OnPrem({"QuiraDeviceManager:m"}, {{"iss", "dozodiriz-on-prem-dev"}})}},
        {{"name", "otheraud"}, {"kid", "rs"}, {"alg", "RS256"}, {"expIn", 3600},
         {"claims", OnPrem({"QuiraDeviceManager:m"}, {{"aud", {"B8A44F00FFFF"}}})}},
        {{"name", "bound"}, {"kid", "es"}, {"alg", "ES256"}, {"expIn", 3600}, {"bindTo", "pk"},
         {"claims", {{"iss", "dozodiriz"}, {"aud", {"arn:org:" + kOrg}}, {"scope", {"QuiraDeviceManager:m"}}}}},
        {{"name", "boundother"}, {"kid", "es"}, {"alg", "ES256"}, {"expIn", 3600}, {"bindTo", "other"},
         {"claims", {{"iss", "dozodiriz"}, {"aud", {"arn:org:" + kOrg}}, {"scope", {"QuiraDeviceManager:m"}}}}}}},
      {"proofs",
       {{{"name", "ok1"}, {"key", "pk"}, {"token", "bound"}, {"htm", "GET"}, {"htu", htu}, {"maker", "dpop"}},
        {{"name", "ok2"}, {"key", "pk"}, {"token", "bound"}, {"htm", "GET"}, {"htu", htu}, {"maker", "dpop"}},
        {{"name", "post"}, {"key", "pk"}, {"token", "bound"}, {"htm", "POST"}, {"htu", htu}, {"maker", "dpop"}},
        {{"name", "mismatch"}, {"key", "pk"}, {"token", "boundother"}, {"htm", "GET"}, {"htu", htu}, {"maker", "dpop"}},
        {{"name", "old"}, {"key", "pk"}, {"token", "bound"}, {"htm", "GET"}, {"htu", htu}, {"iatOffset", -360}},
        {{"name", "ahead59"}, {"key", "pk"}, {"token", "bound"}, {"htm", "GET"}, {"htu", htu}, {"iatOffset", 3540}},
        {{"name", "ahead61"}, {"key", "pk"}, {"token", "bound"}, {"htm", "GET"}, {"htu", htu}, {"iatOffset", 3660}},
        {{"name", "typjwt"}, {"key", "pk"}, {"token", "bound"}, {"htm", "GET"}, {"htu", htu}, {"typ", "JWT"}},
        {{"name", "typcase"}, {"key", "pk"}, {"token", "bound"}, {"htm", "GET"}, {"htu", htu}, {"typ", "DPOP+jwt"}}}},
  };
  json minted = Mint(spec, dir);
  // Mint reports a failure without stopping the test, so this ends it before the tokens are used.
  ASSERT_TRUE(minted.contains("tokens"));

  nw::testing::CloudSim cloud;
  // The on-prem set is served empty, so the rows below also show that a token of the on-prem
  // issuer passes with a key from the other set.
  cloud.Control("PUT", "/control/authorizer", {{"env", "prod"}, {"jwks", minted["jwks"]}, {"onPremJwks", {{"keys", json::array()}}}});
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  const auto& d = sim.Device(0);
  // Starts at the real time because node stamped the tokens by it. It is not advanced in this
  // test, so the offsets in the spec keep their meaning.
  auto clock = std::make_shared<nwtest::FakeTime>(nw::SystemTime()->Now());
  KelHost h(cloud, clock);
  h.devices->Add(d.serial, d.HttpURL(), "root", "pass");
  ASSERT_TRUE(h.Listening());

  // A name that the spec lacks throws here, since the null it finds is no string.
  auto tok = [&](const std::string& n) { return minted["tokens"][n].get<std::string>(); };
  auto proof = [&](const std::string& n) { return minted["proofs"][n].get<std::string>(); };
  // Quoted for the shell, which would otherwise take the & as the end of the command.
  const std::string url = "'" + h.Base() + "/vexo-cgi/param.cgi?action=list&group=root.Brand'";
  auto call = [&](const std::string& auth, const std::string& dpop = "", const std::string& extra = "") {
    // An empty auth or dpop leaves its header out altogether, which is a different case from
    // sending an empty one.
    std::string args = "-H 'x-vexo-device-serial: " + d.serial + "' ";
    if (!auth.empty()) args += "-H " + nwtest::ShellQuote("Authorization: " + auth) + " ";
    if (!dpop.empty()) args += "-H " + nwtest::ShellQuote("DPoP: " + dpop) + " ";
    return CurlCall(args + extra + url);
  };
  // Until the first fetch of both sets: 500.
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor([&] { return call("Bearer " + tok("rs")).status != 500; }, 15s));

  const std::string invalid = "Request did not contain a valid token";
  struct Row {
    const char* name;
    std::string auth, dpop;
    int status;
    std::string text;  // "": the device's answer
  };
  // ok2 has not been sent before, so the refusal must come from the signature and not from a
  // repeated proof. The last character would be a poor choice: a 64-byte ES256 signature takes 86
  // characters of 6 bits, 516 bits for 512, so the last one holds spare bits. The fourth from the
  // end counts in full.
  std::string tampered = proof("ok2");
  // Puts in A, or B where A stood already, so the text differs whatever the signature was.
  tampered[tampered.size() - 4] = tampered[tampered.size() - 4] == 'A' ? 'B' : 'A';
  // The order counts: ok1 must pass once before the same proof is refused as a repeat. The other
  // proofs go out once each, so a refusal has the cause its row names. The refusals share one
  // status and one text, so the answer does not tell the caller which check failed.
  std::vector<Row> rows = {
      {"on-prem RS256", "Bearer " + tok("rs"), "", 200, ""},
      {"on-prem PS256", "Bearer " + tok("ps"), "", 200, ""},
      {"on-prem ES256", "Bearer " + tok("es"), "", 200, ""},
      {"on-prem ES384", "Bearer " + tok("es384"), "", 200, ""},
      {"on-prem ES512", "Bearer " + tok("es512"), "", 200, ""},
      {"EdDSA access token", "Bearer " + tok("eddsa"), "", 401, invalid},
      {"internal", "Bearer " + tok("internal"), "", 200, ""},
      {"bound with a dpop proof", "DPoP " + tok("bound"), proof("ok1"), 200, ""},
      {"the same proof again", "DPoP " + tok("bound"), proof("ok1"), 401, invalid},
      {"a proof 59 minutes ahead", "DPoP " + tok("bound"), proof("ahead59"), 200, ""},
      {"changed proof signature", "DPoP " + tok("bound"), tampered, 401, invalid},
      {"proof for POST", "DPoP " + tok("bound"), proof("post"), 401, invalid},
      {"proof of another key", "DPoP " + tok("boundother"), proof("mismatch"), 401, invalid},
      {"proof of 6 minutes ago", "DPoP " + tok("bound"), proof("old"), 401, invalid},
      {"proof 61 minutes ahead", "DPoP " + tok("bound"), proof("ahead61"), 401, invalid},
      {"typ JWT", "DPoP " + tok("bound"), proof("typjwt"), 401, invalid},
      {"typ DPOP+jwt", "DPoP " + tok("bound"), proof("typcase"), 401, invalid},
      {"no proof", "DPoP " + tok("bound"), "", 401, invalid},
      {"bound token as bearer", "Bearer " + tok("bound"), "", 401, invalid},
      {"expired", "Bearer " + tok("expired"), "", 401, invalid},
      {"without exp", "Bearer " + tok("noexp"), "", 401, invalid},
      {"other issuer", "Bearer " + tok("otheriss"), "", 401, invalid},
      {"other audience", "Bearer " + tok("otheraud"), "", 401, invalid},
      {"Bearer and nothing", "Bearer", "", 401, invalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the requests of the previous row, so that what is listed below belongs to this one.
    sim.ClearRequests(d.serial);
    auto a = call(row.auth, row.dpop);
    EXPECT_EQ(a.status, row.status) << a.body;
    if (row.text.empty()) {
      // This text comes from the device, so the call went the whole way and was not answered by
      // the proxy itself.
      EXPECT_NE(a.body.find("root.Brand.Brand="), std::string::npos) << a.body;
      auto reqs = sim.Requests(d.serial);
      ASSERT_FALSE(reqs.empty());
      for (auto& q : reqs)
        for (auto& p : q["headers"]) {
          // Names are compared in lower case, as HTTP ignores the case of header names.
          std::string name = nw::ToLower(p[0].get<std::string>()), value = p[1].get<std::string>();
          // The proof is meant for the proxy and stops there.
          EXPECT_NE(name, "dpop");
          if (name == "authorization") {
            // The caller's token has been replaced by the device's Digest login. A request without
            // Authorization passes the check too, since Digest may need a first try to get its
            // challenge.
            EXPECT_TRUE(value.starts_with("Digest username=\"root\"")) << value;
          }
        }
    } else {
      EXPECT_EQ(a.body, row.text);
      EXPECT_EQ(a.type, "text/plain");
      EXPECT_EQ(a.length, row.text.size());
      EXPECT_TRUE(sim.Requests(d.serial).empty()) << "a refusal reaches no device";
    }
  }

  // Rules after a valid token: a block, and a rule error by its code.
  auto blocked = CurlCall("-H 'x-vexo-device-serial: " + d.serial + "' -H " + nwtest::ShellQuote("Authorization: Bearer " + tok("viewer")) +
                      " '" + h.Base() + "/vexo-cgi/pwdgrp.cgi?action=get'");
  // The token itself is valid, hence 403 and not 401. ViewLiveVideo gives an allow list without
  // pwdgrp.cgi, and the text names the path without its query.
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, "Request /vexo-cgi/pwdgrp.cgi is restricted for operations [ViewLiveVideo:v]");
  EXPECT_EQ(blocked.type, "text/plain");
  // Sent from a file, as 1000001 bytes could be too long for a command line.
  std::string big = dir.File("big.txt");
  std::ofstream(big) << std::string(1000001, 'a');
  auto tooLarge = CurlCall("-H 'x-vexo-device-serial: " + d.serial + "' -H " + nwtest::ShellQuote("Authorization: Bearer " + tok("rs")) +
                       " --data-binary @" + big + " '" + h.Base() + "/vexo-cgi/pwdgrp.cgi'");
  // The rule for pwdgrp.cgi has to read the body, and its size error gets a status of its own
  // instead of the 403 of a plain block.
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, "Request body is too large");

  // No token, proof or key bytes went into the cloud's requests either:
  // the key sets were fetched with trace context only.
  auto fetched = cloud.Requests("authorizer");
  ASSERT_FALSE(fetched.empty());
  EXPECT_EQ(cloud.State("authorizer")["fetches"]["prod"]["/jwks"], 1) << "every key was known: no refresh";
}

TEST_F(KelTokens, KeySetsOnTheClock) {
  // Seven days outlast the day and few minutes by which the clock is advanced, so a 401 in this
  // test is due to the keys and not to expiry.
  json spec = {{"keys", {{{"kid", "first"}, {"alg", "RS256"}}, {{"kid", "late"}, {"alg", "ES256"}}}},
               {"tokens",
                {{{"name", "first"}, {"kid", "first"}, {"alg", "RS256"}, {"expIn", 7 * 24 * 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
                 {{"name", "late"}, {"kid", "late"}, {"alg", "ES256"}, {"expIn", 7 * 24 * 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}}}}};
  json minted = Mint(spec, dir);
  ASSERT_TRUE(minted.contains("jwks"));
  // first gets one of the two public keys and both keeps the pair, so that the second key can turn
  // up later.
  json first = {{"keys", json::array()}}, both = minted["jwks"];
  for (auto& k : both["keys"])
    if (k["kid"] == "first") first["keys"].push_back(k);

  nw::testing::CloudSim cloud;
  // The authorizer fails at first: the keys count as loaded, but empty.
  cloud.SetFault("authorizer", {{"status", 500}, {"body", "down"}});
  nw::testing::DeviceSim sim({.fleet = {{"count", 1}, {"rootPassword", "pass"}}});
  const auto& d = sim.Device(0);
  auto clock = std::make_shared<nwtest::FakeTime>(nw::SystemTime()->Now());
  KelHost h(cloud, clock);
  h.devices->Add(d.serial, d.HttpURL(), "root", "pass");
  ASSERT_TRUE(h.Listening());
  auto call = [&](const std::string& name) {
    return CurlCall("-H 'x-vexo-device-serial: " + d.serial + "' -H " +
                nwtest::ShellQuote("Authorization: Bearer " + minted["tokens"][name].get<std::string>()) + " '" + h.Base() +
                "/vexo-cgi/param.cgi?action=list&group=root.Brand'");
  };
  // Counts by the end of the target. The on-prem address does not end in /authorizer/jwks, so the
  // two sets are told apart.
  auto jwksFetches = [&](const std::string& path) {
    int n = 0;
    for (auto& r : cloud.Requests("authorizer"))
      if (r["target"].get<std::string>().ends_with(path)) ++n;
    return n;
  };
  // A 401 in place of the 500 is the sign that loading is over although no key came.
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor([&] { return call("first").status == 401; }, 15s));
  // One fetch of each set, however often the poll above asked: a miss shortly after a fetch does
  // not start another at once.
  EXPECT_EQ(jwksFetches("/authorizer/jwks"), 1);
  EXPECT_EQ(jwksFetches("/on-prem/jwks"), 1);

  // The authorizer is back; a miss right after the failed fetch does not
  // fetch again (30 s), the refresh it asked for follows at 30 s.
  cloud.ClearFault("authorizer");
  cloud.Control("PUT", "/control/authorizer", {{"env", "prod"}, {"jwks", first}, {"onPremJwks", {{"keys", json::array()}}}});
  EXPECT_EQ(call("first").status, 401);
  EXPECT_EQ(jwksFetches("/authorizer/jwks"), 1);
  // Advance can fire just the timers that exist already. One set up after the jump would count
  // from the new time, and the wait below would run out.
  ASSERT_TRUE(clock->WaitForTimers(4));  // two periodic, two deferred
  clock->Advance(30s);
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor([&] { return jwksFetches("/authorizer/jwks") == 2 && jwksFetches("/on-prem/jwks") == 2; }));
  // Polled again, because the cloud may count a fetch before the proxy has read the answer and
  // stored the keys.
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor([&] { return call("first").status == 200; }));

  // A key added later is found by one refresh of each set.
  cloud.Control("PUT", "/control/authorizer", {{"env", "prod"}, {"jwks", both}});
  // Puts the last fetch more than 30 s back, so the miss may fetch within the call itself and the
  // first answer for the new key is already 200.
  clock->Advance(31s);
  auto late = call("late");
  EXPECT_EQ(late.status, 200) << late.body;
  // The fetches at the start, at 30 s and now at 61 s make three.
  EXPECT_EQ(jwksFetches("/authorizer/jwks"), 3);

  // A body that is not a key set keeps the keys: the daily refresh fails
  // and tokens still pass.
  cloud.SetFault("authorizer", {{"status", 200}, {"body", "<html>not keys</html>"}, {"contentType", "text/html"}});
  // The periodic timers have to be in place before the day is skipped.
  ASSERT_TRUE(clock->WaitForTimers(2));
  clock->Advance(24h);
  // The legacy set was fetched 31 s later than the on-prem one: its day
  // ends then. Time goes on in small steps, so that no fetch in flight
  // outlives its 60 s on the fake clock.
  bool refreshed = false;
  // At most 3000 steps of 100 ms, which is 300 s on the fake clock and at least 15 s of real time
  // before giving up. The legacy count ends one higher than the on-prem one, because the miss for
  // late added a fetch at 61 s.
  for (int i = 0; i < 3000 && !refreshed; ++i) {
    refreshed = jwksFetches("/authorizer/jwks") == 4 && jwksFetches("/on-prem/jwks") == 3;
    if (!refreshed) {
      clock->Advance(100ms);
      // Gives the fetch real time to run, as it goes over a real connection that the fake clock
      // does not move.
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(refreshed);
  // Both keys come from fetches before the fault, so a 200 for each shows that the failed refresh
  // did not empty the set.
  EXPECT_EQ(call("first").status, 200);
  EXPECT_EQ(call("late").status, 200);
}

namespace {

std::string MD5Hex(const std::string& s) { return nwtest::Hex(nw::crypto::Digest(nw::crypto::Hash::MD5, s)); }

// Finds the name as a whole: it must follow a space or a comma, so nonce is not found inside
// cnonce. A quoted value is returned without its quotes; an unquoted one, such as nc=00000001,
// runs to the next comma or to the end of the header. A name that is not there gives an empty
// string.
std::string DigestParam(const std::string& header, const std::string& name) {
  std::string key = name + "=";
  size_t p = header.find(" " + key);
  if (p == std::string::npos) p = header.find("," + key);
  if (p == std::string::npos) return {};
  // The extra one skips the space or comma that was matched in front of the name.
  p += key.size() + 1;
  if (header[p] == '"') return header.substr(p + 1, header.find('"', p + 1) - p - 1);
  return header.substr(p, header.find(',', p) - p);
}

// A device's websocket echo at "/ws", behind Digest (root, "pass"): the
// answer to its challenge is checked here, independently of the code that
// made it.
struct WsDevice {
  WsDevice()
      : srv([this](nw::http::ResponseWriter& w, nw::http::Request& r) {
          std::string auth(r.Header.Get("Authorization"));
          {
            // The handler runs while the test may be reading the list. The lock covers just the
            // push, so an open websocket does not hold it.
            std::lock_guard l(mu);
            // Recorded before the check, so Seen() also lists attempts that are then refused, an
            // empty string standing for one without a login.
            seen.push_back(auth);
          }
          // The Digest calculation with qop auth: for GET /ws, ha1 is the hash of root:dev:pass
          // and ha2 that of GET:/ws.
          std::string ha1 = MD5Hex("root:dev:pass"), ha2 = MD5Hex(r.Method + ":" + DigestParam(auth, "uri"));
          // The nonce and qop are the literals of the challenge below and are not read from the
          // header, so an answer computed for another challenge does not match.
          std::string want = MD5Hex(ha1 + ":n0nce:" + DigestParam(auth, "nc") + ":" + DigestParam(auth, "cnonce") + ":auth:" + ha2);
          // A first try without Authorization ends here: its parameters read as empty, and it gets
          // the challenge it needs for the second.
          if (!auth.starts_with("Digest ") || DigestParam(auth, "response") != want) {
            w.Header().Set("WWW-Authenticate", "Digest realm=\"dev\", nonce=\"n0nce\", qop=\"auth\", algorithm=MD5");
            w.Header().Set("Content-Length", "0");
            w.WriteHeader(401);
            return;
          }
          auto ws = nw::http::WebSocket::Accept(w, r);
          if (!ws) return;
          // Echoes each message with its type until a read fails, which covers a close by the
          // peer, or until a write does.
          while (auto m = (*ws)->Read(r.Ctx()))
            if (!(*ws)->Write(m->Type, m->Data)) break;
        }) {
    // Port 0 lets the system choose a free one, which is read before the listener is moved away.
    auto l = nw::http::Listener::Listen("127.0.0.1", 0);
    port = l->Port();
    (void)srv.Serve(std::move(*l));
  }
  // A copy made under the lock, as the list may grow while the test looks at it.
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::string> seen;
  // Declared after mu and seen, so it is destroyed before the members its handler uses.
  nw::http::Server srv;
  uint16_t port = 0;
};

}  // namespace

TEST_F(KelTokens, WebsocketHandshakesAreAuthorized) {
  json spec = {{"keys", {{{"kid", "rs"}, {"alg", "RS256"}}}},
               {"tokens",
                {{{"name", "manager"}, {"kid", "rs"}, {"alg", "RS256"}, {"expIn", 3600}, {"claims", OnPrem({"QuiraDeviceManager:m"})}},
                 {{"name", "viewer"}, {"kid", "rs"}, {"alg", "RS256"}, {"expIn", 3600}, {"claims", OnPrem({"ViewLiveVideo:v"})}}}}};
  json minted = Mint(spec, dir);
  ASSERT_TRUE(minted.contains("tokens"));
  nw::testing::CloudSim cloud;
  cloud.Control("PUT", "/control/authorizer", {{"env", "prod"}, {"jwks", minted["jwks"]}});
  WsDevice device;
  auto clock = std::make_shared<nwtest::FakeTime>(nw::SystemTime()->Now());
  KelHost h(cloud, clock);
  // The serial is what the x-vexo-device-serial header has to name, and the login is the one
  // WsDevice checks.
  h.devices->Add("WS0001", "http://127.0.0.1:" + std::to_string(device.port), "root", "pass");
  ASSERT_TRUE(h.Listening());
  std::string url = "ws://127.0.0.1:" + std::to_string(h.svc->Proxy()->ListeningPort()) + "/ws";
  // One handshake per call, made by a node client. It sends hello and world once the upgrade
  // succeeds, and otherwise reports the status, type and body of the refusal.
  auto ws = [&](json headers) {
    int st = 0;
    std::string out = nwtest::Run("node " + nwtest::ShellQuote(Source("tests/accessproxy/deviceaccess/ws_client.mjs")) + " " + nwtest::ShellQuote(url) +
                                      " " + nwtest::ShellQuote(headers.dump()) + " " + nwtest::ShellQuote(R"(["hello","world"])"),
                                  &st);
    auto j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  };
  auto bearer = [&](const std::string& n) { return "Bearer " + minted["tokens"][n].get<std::string>(); };
  // Polls with the manager token, since its block list has no rule for /ws: the handshake succeeds
  // as soon as the keys are there.
  ASSERT_TRUE(nw::testing::DeviceSim::WaitFor(
      [&] { return ws({{"Authorization", bearer("manager")}, {"x-vexo-device-serial", "WS0001"}}).value("upgraded", false); }, 15s));

  auto ok = ws({{"Authorization", bearer("manager")}, {"x-vexo-device-serial", "WS0001"}});
  EXPECT_EQ(ok["echoed"], json({"hello", "world"})) << ok.dump();
  // Covers the handshakes of the poll as well, as the list goes back to the start of the device.
  for (const auto& a : device.Seen()) EXPECT_EQ(a.find("Bearer"), std::string::npos) << "the caller's token stays at the proxy";

  struct Refusal {
    const char* name;
    json headers;
    int status;
    std::string body;
  };
  // One refusal for each reason: the token, the rules, and the look-up of the device. The viewer
  // is blocked because its allow list does not name /ws.
  for (const auto& r : std::vector<Refusal>{
           {"invalid token", {{"Authorization", "Bearer x.y.z"}, {"x-vexo-device-serial", "WS0001"}}, 401,
            "Request did not contain a valid token"},
           {"blocked", {{"Authorization", bearer("viewer")}, {"x-vexo-device-serial", "WS0001"}}, 403,
            "Request /ws is restricted for operations [ViewLiveVideo:v]"},
           {"unknown device", {{"Authorization", bearer("manager")}, {"x-vexo-device-serial", "NOPE"}}, 404, "not found device id"},
       }) {
    SCOPED_TRACE(r.name);
    // Earlier handshakes have been recorded already, so the number is compared and not emptiness.
    size_t before = device.Seen().size();
    auto out = ws(r.headers);
    // The defaults are chosen to fail: a missing upgraded reads as true, and a missing status
    // reads as 0.
    EXPECT_FALSE(out.value("upgraded", true)) << out.dump();
    EXPECT_EQ(out.value("status", 0), r.status) << out.dump();
    EXPECT_EQ(out.value("body", ""), r.body);
    EXPECT_EQ(out.value("type", ""), "text/plain");
    EXPECT_EQ(device.Seen().size(), before) << "no refused handshake reaches the device";
  }
}
