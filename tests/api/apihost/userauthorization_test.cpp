// The permission-token check against tokens that two independent JOSE
// implementations mint (python3-jwt, npm jose) with organisation CAs that
// openssl makes.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/userauthorization/userauthorization.hpp"
#include "http/testing.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"

namespace ua = nw::userauthorization;
using json = nlohmann::json;

namespace {

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

const char* kOrg = "7b0c9c7e-0f7e-4d1a-9d59-5e9e8a1c2b3d";
const int64_t kNow = 1767603600;  // the fake clock's time

struct CA {
  std::string keyPath;
  std::shared_ptr<const nw::crypto::Certificate> cert;
};

// Organisation CAs made with openssl, once for the whole suite.
class Tokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nwtest::HaveTool("openssl")) return;
    dir_ = new nwtest::TempDir;
    auto make = [](const std::string& name, const std::string& genpkey) {
      std::string key = dir_->File(name + ".key"), pem = dir_->File(name + ".pem");
      int st = 0;
      nwtest::Run("openssl genpkey " + genpkey + " -out " + key + " 2>&1 && openssl req -x509 -new -key " + key +
                      " -subj '/O=" + kOrg + "/CN=Org CA' -days 2 -out " + pem + " 2>&1",
                  &st);
      std::ifstream in(pem);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto c = nw::crypto::ParseCertificatePEM(text);
      if (!c) return;
      cas_[name] = CA{key, std::make_shared<const nw::crypto::Certificate>(*c)};
    };
    make("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    make("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    make("p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    make("p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521");
    make("other", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    make("ed25519", "-algorithm ED25519");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    cas_.clear();
  }
  void SetUp() override {
    if (cas_.size() != 6) NW_PEER_MISSING("openssl is not installed");
  }

  static json Claims() {
    return {{"iss", "JWTSigner"}, {"organizationId", kOrg}, {"operations", {"orl_admin"}},
            {"sub", "user-1"},    {"exp", kNow + 3600},    {"iat", kNow - 10}};
  }

  json RunPeer(const std::string& cmd, const json& input) {
    std::string in = dir_->File("in.json");
    std::ofstream(in) << input.dump();
    int st = 0;
    std::string out = nwtest::Run(cmd + " < " + nwtest::ShellQuote(in) + " 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << ": " << out;
    auto j = json::parse(out, nullptr, false);
    EXPECT_TRUE(j.is_array()) << out;
    return j.is_array() ? j : json::array();
  }
  json Python(const json& input) {
    return RunPeer("/usr/bin/python3 " + nwtest::ShellQuote(Source("tests/api/apihost/mint_py.py")), input);
  }
  json Node(const json& input) {
    return RunPeer("node " + nwtest::ShellQuote(Source("tests/api/apihost/mint.mjs")), input);
  }
  bool HavePython() { return std::system("/usr/bin/python3 -c 'import jwt, cryptography' 2>/dev/null") == 0; }
  bool HaveNode() {
    return nwtest::HaveTool("node") && std::ifstream(Source("tests/node_modules/jose/package.json")).good();
  }

  // One request through the middleware to a handler that answers 200 with
  // the identity it was given.
  struct Answer {
    int status;
    std::string body;
    std::string sub;
    std::vector<std::string> ops;
  };
  Answer Through(const std::string& ca, const std::string& token, std::string method = "GET",
                 std::string target = "/query", std::string upgrade = "") {
    auto mw = ua::NewUserAuthorizationMiddleware(cas_[ca].cert, kOrg, false, {.Time = time_});
    Answer a{};
    auto h = mw([&](nw::http::ResponseWriter& w, nw::http::Request& r) {
      if (auto s = ua::Sub(r)) a.sub = *s;
      if (auto o = ua::Operations(r)) a.ops = *o;
      w.WriteHeader(200);
    });
    auto r = nw::http::NewTestRequest(method, target);
    if (!token.empty()) r->Header.Set("X-Vexo-User-Permission", token);
    if (!upgrade.empty()) r->Header.Set("Upgrade", upgrade);
    nw::http::ResponseRecorder w;
    h(w, *r);
    a.status = w.Code();
    a.body = w.Body();
    return a;
  }

  std::shared_ptr<nwtest::FakeTime> time_ = std::make_shared<nwtest::FakeTime>();
  static nwtest::TempDir* dir_;
  static std::map<std::string, CA> cas_;
};

nwtest::TempDir* Tokens::dir_ = nullptr;
std::map<std::string, CA> Tokens::cas_;

const std::vector<std::pair<std::string, std::string>> kAllowed = {
    {"RS256", "rsa"}, {"RS384", "rsa"}, {"RS512", "rsa"}, {"PS256", "rsa"},  {"PS384", "rsa"},
    {"PS512", "rsa"}, {"ES256", "p256"}, {"ES384", "p384"}, {"ES512", "p521"},
};

}  // namespace

TEST_F(Tokens, EveryAllowedAlgorithmOfBothPeersIsAccepted) {
  bool py = HavePython(), node = HaveNode();
  if (!py) NW_PEER_MISSING("python3-jwt is not installed");
  if (!node) NW_PEER_MISSING("node with npm jose (tests/node_modules) is not installed");
  json in = json::array();
  for (const auto& [alg, ca] : kAllowed) in.push_back({{"alg", alg}, {"key", cas_[ca].keyPath}, {"claims", Claims()}});
  for (const auto& [peer, tokens] : {std::pair{"python3-jwt", Python(in)}, std::pair{"npm jose", Node(in)}}) {
    ASSERT_EQ(tokens.size(), kAllowed.size()) << peer;
    for (size_t i = 0; i < kAllowed.size(); ++i) {
      auto a = Through(kAllowed[i].second, tokens[i].get<std::string>());
      EXPECT_EQ(a.status, 200) << peer << " " << kAllowed[i].first;
      EXPECT_EQ(a.sub, "user-1") << peer << " " << kAllowed[i].first;
      EXPECT_EQ(a.ops, std::vector<std::string>{"orl_admin"}) << peer << " " << kAllowed[i].first;
    }
  }
}

TEST_F(Tokens, EachRefusalAnswers401WithNothingAndLogsNothing) {
  if (!HavePython()) NW_PEER_MISSING("python3-jwt is not installed");
  struct Case {
    std::string name;
    std::string ca = "rsa";       // the CA the nodeward trusts
    std::string signer = "rsa";   // the key that signs
    std::string alg = "RS256";
    std::function<void(json&)> edit = [](json&) {};
    std::string forge{};
    int length = 0;
    int status = 401;
    std::string error{};  // validateToken's text, "" when it passes
    std::vector<std::string> ops = {};
  };
  std::vector<Case> cases = {
      {.name = "10,000 bytes", .length = 10000, .status = 200, .ops = {"orl_admin"}},
      {.name = "10,001 bytes", .length = 10001},
      {.name = "issuer differing in case", .edit = [](json& c) { c["iss"] = "jwtSigner"; },
       .error = "token issuer 'jwtSigner' is incorrect, expected 'JWTSigner'"},
      {.name = "no issuer", .edit = [](json& c) { c.erase("iss"); },
       .error = "token issuer '<nil>' is incorrect, expected 'JWTSigner'"},
      {.name = "another organisation", .edit = [](json& c) { c["organizationId"] = "other-org"; },
       .error =
           std::string("OrgID mismatch: tried to validate token for orgId other-org, but NW is provisioned for org ") +
                kOrg},
      {.name = "no operations", .edit = [](json& c) { c.erase("operations"); },
       .error = "permission token has no \"operations\" list"},
      {.name = "operations not a list", .edit = [](json& c) { c["operations"] = "orl_admin"; },
       .error = "permission token has no \"operations\" list"},
      {.name = "operations with a number", .edit = [](json& c) { c["operations"] = {"orl_viewer", 5}; },
       .status = 200, .ops = {"orl_viewer"}},
      {.name = "no sub", .edit = [](json& c) { c.erase("sub"); }, .error = "sub missing from permission token"},
      {.name = "exp a second ago", .edit = [](json& c) { c["exp"] = kNow - 1; }, .error = "token is expired"},
      {.name = "exp now", .edit = [](json& c) { c["exp"] = kNow; }, .error = "token is expired"},
      {.name = "nbf ahead", .edit = [](json& c) { c["nbf"] = kNow + 1; }, .error = "token is not valid yet"},
      {.name = "no exp does not expire", .edit = [](json& c) { c.erase("exp"); }, .status = 200, .ops = {"orl_admin"}},
      {.name = "none", .forge = "none", .error = "jose: malformed token"},
      {.name = "HS256 keyed with the public key", .forge = "hs256pub", .error = "jose: algorithm not allowed"},
      {.name = "ES with a DER signature", .ca = "p256", .signer = "p256", .alg = "ES256", .forge = "der",
       .error = "jose: signature invalid"},
      {.name = "ES384 on a P-256 CA", .ca = "p256", .signer = "p384", .alg = "ES384",
       .error = "jose: algorithm not allowed"},
      {.name = "signed by another CA", .signer = "other", .error = "jose: signature invalid"},
      {.name = "a CA key that is neither RSA nor EC", .ca = "ed25519",
       .error = "failed to get pub key of ecdsa or rsa format"},
  };
  json in = json::array();
  for (const auto& c : cases) {
    json claims = Claims();
    c.edit(claims);
    json item = {{"alg", c.alg}, {"key", cas_[c.signer].keyPath}, {"claims", claims}};
    if (!c.forge.empty()) item["forge"] = c.forge;
    if (c.length) item["length"] = c.length;
    in.push_back(item);
  }
  auto tokens = Python(in);
  ASSERT_EQ(tokens.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string token = tokens[i].get<std::string>();
    if (c.length) {
      EXPECT_EQ(token.size(), static_cast<size_t>(c.length)) << c.name;
    }
    nwtest::LogCapture logs;
    auto a = Through(c.ca, token);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.ops, c.ops) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(a.body, "") << c.name;
      EXPECT_EQ(a.sub, "") << c.name;
    }
    EXPECT_TRUE(logs.Entries().empty()) << c.name << ": " << logs.Messages().front();
    if (c.length) continue;  // the header limit, not the check
    auto v = ua::validateToken(token, kOrg, *cas_[c.ca].cert, {.Time = time_});
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().Message();
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_NE(v.error().Message().find(c.error), std::string::npos) << c.name << ": " << v.error().Message();
      EXPECT_EQ(v.error().Message().find(token), std::string::npos) << c.name;
    }
  }
}

TEST_F(Tokens, OnlyTheExactWebsocketUpgradeOfQueryPassesWithoutAToken) {
  struct Case {
    std::string method, target, upgrade;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/query", "websocket", 200},
           {"GET", "/query?x=1", "websocket", 401},
           {"GET", "/query/", "websocket", 401},
           {"GET", "/query", "WebSocket", 401},
           {"POST", "/query", "websocket", 401},
           {"GET", "/devices/x", "websocket", 401},
           {"GET", "/query", "", 401},
           {"OPTIONS", "/query", "", 401},
       })
    EXPECT_EQ(Through("rsa", "", c.method, c.target, c.upgrade).status, c.status)
        << c.method << " " << c.target << " " << c.upgrade;
  EXPECT_EQ(Through("rsa", "not-a-token").status, 401);
}

TEST_F(Tokens, AllowUnauthorizedUserPassesEverything) {
  auto mw = ua::NewUserAuthorizationMiddleware(cas_["rsa"].cert, kOrg, true);
  bool reached = false;
  auto h = mw([&](nw::http::ResponseWriter&, nw::http::Request&) { reached = true; });
  auto r = nw::http::NewTestRequest("POST", "/onboard");
  nw::http::ResponseRecorder w;
  h(w, *r);
  EXPECT_TRUE(reached);
}

TEST_F(Tokens, WebsocketInitPayload) {
  if (!HavePython()) NW_PEER_MISSING("python3-jwt is not installed");
  json in = json::array({{{"alg", "PS256"}, {"key", cas_["rsa"].keyPath}, {"claims", Claims()}, {"length", 10001}},
                         [&] {
                           json c = Claims();
                           c.erase("operations");
                           return json{{"alg", "RS256"}, {"key", cas_["rsa"].keyPath}, {"claims", c}};
                         }()});
  auto tokens = Python(in);
  ASSERT_EQ(tokens.size(), 2u);
  const auto& ca = *cas_["rsa"].cert;
  // No length limit at the init.
  auto ok = ua::AuthorizeWebsocketConnection({{"x-vexo-user-permission", tokens[0]}}, kOrg, ca, {.Time = time_});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Sub, "user-1");
  EXPECT_TRUE(ua::CallerIsValidatedAdmin(*ok));
  for (const json& payload : {json::object(), json{{"x-vexo-user-permission", ""}}, json{{"x-vexo-user-permission", 5}},
                              json("text")}) {
    auto r = ua::AuthorizeWebsocketConnection(payload, kOrg, ca, {.Time = time_});
    ASSERT_FALSE(r) << payload.dump();
    EXPECT_EQ(r.error().Message(), "missing x-vexo-user-permission param in init payload for subscription");
  }
  auto bad = ua::AuthorizeWebsocketConnection({{"x-vexo-user-permission", tokens[1]}}, kOrg, ca, {.Time = time_});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "failed to validate init payload x-vexo-user-permission token for subscription: permission token has no "
            "\"operations\" list");
}

TEST(CallerIsValidatedAdmin, ReadsTheGrantedOperations) {
  struct Case {
    std::optional<std::vector<std::string>> ops;
    bool admin;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {std::vector<std::string>{}, false},
                                         {std::vector<std::string>{"orl_viewer"}, false},
                                         {std::vector<std::string>{"ORL_ADMIN"}, false},
                                         {std::vector<std::string>{"orl_viewer", "orl_admin"}, true}}) {
    auto r = nw::http::NewTestRequest("GET", "/");
    if (c.ops) ua::SetIdentity(*r, {"u", *c.ops});
    EXPECT_EQ(ua::CallerIsValidatedAdmin(*r), c.admin);
  }
  // Values of another type under the key are no identity.
  auto r = nw::http::NewTestRequest("GET", "/");
  r->SetValue(ua::kOperationsKey, std::string("orl_admin"));
  EXPECT_FALSE(ua::CallerIsValidatedAdmin(*r));
}

TEST(ForbiddenError, IsItsTextAndRecognisable) {
  auto e = ua::ForbiddenError("user is not an admin");
  EXPECT_EQ(e.Message(), "user is not an admin");
  EXPECT_TRUE(e.Is(ua::ErrForbidden));
}

TEST_F(Tokens, ARepeatedTokenIsCheckedAgainstTheClockEveryTime) {
  if (!HavePython()) NW_PEER_MISSING("python3-jwt is not installed");
  json c = Claims();
  c["exp"] = kNow + 10;
  c["nbf"] = kNow + 5;
  auto tokens = Python(json::array({{{"alg", "ES256"}, {"key", cas_["p256"].keyPath}, {"claims", c}}}));
  ASSERT_EQ(tokens.size(), 1u);
  std::string token = tokens[0].get<std::string>();
  auto mw = ua::NewUserAuthorizationMiddleware(cas_["p256"].cert, kOrg, false, {.Time = time_});
  auto h = mw([](nw::http::ResponseWriter& w, nw::http::Request& r) {
    ASSERT_NE(ua::Sub(r), nullptr);
    w.WriteHeader(200);
  });
  auto once = [&] {
    auto r = nw::http::NewTestRequest("GET", "/query");
    r->Header.Set("x-vexo-user-permission", token);
    nw::http::ResponseRecorder w;
    h(w, *r);
    return w.Code();
  };
  EXPECT_EQ(once(), 401);  // not valid yet, and not kept
  time_->Advance(std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(once(), 200) << i;
  // A changed byte is another token: checked, and refused.
  std::string good = token;
  token[token.size() - 2] = token[token.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(once(), 401);
  token = good;
  time_->Advance(std::chrono::seconds(4));
  EXPECT_EQ(once(), 200);
  time_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(once(), 401);  // expired, though its check passed before
}
