// Token validation and request authorization without a listener: every
// token code from tokens signed here (npm jose signs them in the peer
// test), the header checks, the classification, and the authorization
// round tripper's answer table with stand-in delegates.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accessproxy/deviceaccess/authorization.hpp"
#include "support.hpp"
#include "support/fake_time.hpp"
#include "util/strings.hpp"

namespace da = nw::deviceaccess;
namespace hc = nw::httpclient;
namespace jose = nw::jose;
using jose::Algorithm;
using nlohmann::ordered_json;
using TC = da::TokenErrorCode;
using namespace std::chrono_literals;

namespace {

int64_t UnixSeconds(nw::TimePoint t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

const std::string kOrg = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
const std::string kSerial = "B8A44F000001";

const nw::crypto::PrivateKey& RSAKey() {
  static auto k = *nw::crypto::GenerateRSA(2048);
  return k;
}
const nw::crypto::PrivateKey& ECKey() {
  static auto k = *nw::crypto::GenerateEC(nw::crypto::Curve::P256);
  return k;
}

// A validator whose key sets are in memory: "rsa" (RS256 and PS256) and
// "ec" (ES256) in the legacy set, nothing in the on-prem one.
class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    ordered_json set = {{"keys", ordered_json::array()}};
    set["keys"].push_back(jose::JWKFromPublicKey(RSAKey().Public(), "rsa")->PublicJSON());
    set["keys"].push_back(jose::JWKFromPublicKey(ECKey().Public(), "ec")->PublicJSON());
    legacy = set.dump();
    jose::RemoteKeySetOptions o;
    o.Time = clock;
    auto sets = std::make_shared<da::KeySets>();
    sets->push_back(std::make_shared<jose::RemoteKeySet>(
        "legacy", [this](const nw::Context&, const std::string&) -> nw::Result<std::string> { ++fetches; return legacy; }, o));
    sets->push_back(std::make_shared<jose::RemoteKeySet>(
        "onprem", [this](const nw::Context&, const std::string&) -> nw::Result<std::string> { ++fetches; return std::string(R"({"keys":[]})"); }, o));
    for (auto& s : *sets) ASSERT_TRUE(s->Refresh());
    fetches = 0;
    jwt->SetKeys(sets);
  }

  std::string Sign(const ordered_json& claims, Algorithm alg = Algorithm::RS256, std::string kid = "rsa") {
    const auto& key = alg == Algorithm::ES256 ? ECKey() : RSAKey();
    ordered_json h = {{"typ", "JWT"}};
    if (!kid.empty()) h["kid"] = kid;
    return *jose::SignJWT(alg, key, h, claims);
  }
  int64_t Exp(nw::Nanos in = 1h) { return UnixSeconds(clock->Now() + in); }
  ordered_json OnPrem() {
    return {{"iss", "dozodiriz-on-prem-prod"}, {"exp", Exp()}, {"organizationId", kOrg}, {"aud", {kSerial, "other"}},
            {"scope", {"QuiraDeviceManager:x"}}};
  }
  ordered_json Internal() {
    return {{"iss", "Dozodiriz"}, {"exp", Exp()}, {"organizationId", kOrg},
            {"permissions", {{{"id", "p1"}, {"operations", {"ViewLiveVideo:a"}}}, {{"ID", "p2"}, {"Operations", {"QuiraDevicePTZ:b"}}}}}};
  }

  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  std::shared_ptr<da::JWT> jwt = std::make_shared<da::JWT>(kOrg, kSerial, "prod", "dozodiriz-on-prem-prod", nullptr,
                                                           da::JWTOptions{.Time = clock, .KeySet = {}, .MaxReplayEntries = 1000});
  std::string legacy;
  int fetches = 0;
};

}  // namespace

TEST(TokenHeaders, SplitTrimAndLimits) {
  struct Case {
    std::string header;
    std::optional<TC> code;  // none: accepted
  };
  std::string max(da::kMaxTokenBytes, 'a');
  for (const auto& c : std::vector<Case>{{"", TC::MalformedHeader},
                                          {"Bearer", TC::EmptyToken},
                                          {"Bearer   ", TC::EmptyToken},
                                          {"Bearer a Bearer b", TC::MalformedHeader},
                                          {"Bearer " + max, std::nullopt},
                                          {"Bearer " + max + "a", TC::TokenTooLong},
                                          {"Bearer  tok ", std::nullopt}}) {
    auto r = da::validateAuthHeader(c.header, "Bearer");
    if (!c.code) {
      EXPECT_TRUE(r) << c.header.substr(0, 40);
    } else {
      ASSERT_FALSE(r) << c.header.substr(0, 40);
      EXPECT_EQ(r.error().Code, *c.code) << c.header.substr(0, 40);
    }
  }
  EXPECT_EQ(*da::validateAuthHeader("Bearer  tok ", "Bearer"), "tok");
}

TEST(TokenHeaders, ClassificationOperationsAndResourceNames) {
  auto tok = [](const char* iss) {
    static auto key = *nw::crypto::GenerateEC(nw::crypto::Curve::P256);
    return *jose::SignJWT(Algorithm::ES256, key, {}, {{"iss", iss}});
  };
  struct Case {
    std::string header;
    da::AuthType want;
  };
  for (const auto& c : std::vector<Case>{{"", da::AuthType::Empty},
                                          {"Bearer " + tok("Dozodiriz"), da::AuthType::Internal},
                                          {"Bearer " + tok("dozodiriz"), da::AuthType::OnPrem},
                                          {"Bearer garbage", da::AuthType::OnPrem},
                                          {"bearer " + tok("Dozodiriz"), da::AuthType::Unknown},
                                          {"Negotiate abc", da::AuthType::Unknown},
                                          {"DPoP x", da::AuthType::DPoP},
                                          {"Digest username=\"a\"", da::AuthType::Digest},
                                          {"Basic YTpi", da::AuthType::Basic}})
    EXPECT_EQ(da::GetAuthType(c.header), c.want) << c.header.substr(0, 30);

  EXPECT_EQ(da::formatOperations({}), "");
  EXPECT_EQ(da::formatOperations({"A:x", "B", "C: ", "D: y:z ", "E:w"}), "x,y:z,w");

  struct Arn {
    std::string text;
    std::optional<std::string> org;
  };
  const std::string org = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
  for (const auto& a : std::vector<Arn>{{"", std::nullopt},
                                         {"arn:org:" + org, org},
                                         {"arn:org:" + org + "/site", std::nullopt},  // one slash stays in the ID
                                         {"arn:org:" + org + "/a/b", org},
                                         {"a:b:" + org + ":d:e", org},
                                         {"a:b", std::nullopt},
                                         {"arn:org:not-a-uuid", std::nullopt}}) {
    auto r = da::getOrganizationFromARN(a.text);
    if (a.org) {
      ASSERT_TRUE(r) << a.text << ": " << r.error().errorStr;
      EXPECT_EQ(*r, *a.org);
    } else {
      ASSERT_FALSE(r) << a.text;
      EXPECT_EQ(r.error().Code, TC::MalformedARN);
    }
  }
}

TEST_F(Tokens, OnPremAndInternalCodes) {
  auto ctx = nw::Context::Background();
  auto ok = jwt->IsValidOnPremToken(ctx, "Bearer " + Sign(OnPrem()));
  ASSERT_TRUE(ok) << ok.error().errorStr;
  EXPECT_EQ(*ok, std::vector<std::string>{"QuiraDeviceManager:x"});
  auto in = jwt->IsValidInternalToken(ctx, "Bearer " + Sign(Internal(), Algorithm::PS256));
  ASSERT_TRUE(in) << in.error().errorStr;
  EXPECT_EQ(*in, (std::vector<std::string>{"ViewLiveVideo:a", "QuiraDevicePTZ:b"}));
  EXPECT_TRUE(jwt->IsValidOnPremToken(ctx, "Bearer " + Sign(OnPrem(), Algorithm::ES256, "ec")));

  auto with = [&](std::function<void(ordered_json&)> f, ordered_json base) {
    f(base);
    return base;
  };
  struct Case {
    const char* name;
    std::string token;
    TC code;
    bool internal = false;
  };
  std::string hs = *[]() -> nw::Result<std::string> {
    std::string h = nw::Base64URLEncode(R"({"alg":"HS256","kid":"rsa"})");
    return h + "." + nw::Base64URLEncode("{}") + ".c2ln";
  }();
  std::vector<Case> cases = {
      {"expired", Sign(with([&](auto& c) { c["exp"] = Exp(-1s); }, OnPrem())), TC::Expired},
      {"no exp", Sign(with([](auto& c) { c.erase("exp"); }, OnPrem())), TC::InvalidClaims},
      {"not valid yet", Sign(with([&](auto& c) { c["nbf"] = Exp(10min); }, OnPrem())), TC::NotValidYet},
      {"other issuer", Sign(with([](auto& c) { c["iss"] = "dozodiriz-on-prem-dev"; }, OnPrem())), TC::InvalidIssuer},
      {"no issuer", Sign(with([](auto& c) { c.erase("iss"); }, OnPrem())), TC::InvalidClaims},
      {"no organization", Sign(with([](auto& c) { c.erase("organizationId"); }, OnPrem())), TC::OrgMismatch},
      {"number organization", Sign(with([](auto& c) { c["organizationId"] = 5; }, OnPrem())), TC::OrgMismatch},
      {"single audience", Sign(with([](auto& c) { c["aud"] = kSerial; }, OnPrem())), TC::ClaimShape},
      {"other audience", Sign(with([](auto& c) { c["aud"] = {"B8A44F000002"}; }, OnPrem())), TC::AudienceMismatch},
      {"empty scope", Sign(with([](auto& c) { c["scope"] = ordered_json::array(); }, OnPrem())), TC::NoOperations},
      {"scope of numbers", Sign(with([](auto& c) { c["scope"] = {1}; }, OnPrem())), TC::ClaimShape},
      {"unknown kid", Sign(OnPrem(), Algorithm::RS256, "nobody"), TC::Unverifiable},
      {"no kid", Sign(OnPrem(), Algorithm::RS256, ""), TC::Unverifiable},
      {"ES256 named with the RSA kid", Sign(OnPrem(), Algorithm::ES256, "rsa"), TC::Unverifiable},
      {"HS256", hs, TC::Unverifiable},
      {"malformed", "a.b", TC::Malformed},
      {"no permissions", Sign(with([](auto& c) { c.erase("permissions"); }, Internal())), TC::NoOperations, true},
      {"empty operations", Sign(with([](auto& c) { c["permissions"] = {{{"ID", "x"}, {"Operations", ordered_json::array()}}}; }, Internal())),
       TC::NoOperations, true},
      {"permissions not a list", Sign(with([](auto& c) { c["permissions"] = "x"; }, Internal())), TC::ClaimShape, true},
  };
  std::string tampered = Sign(OnPrem());
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  cases.push_back({"changed signature", tampered, TC::SignatureInvalid});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.internal ? jwt->IsValidInternalToken(ctx, "Bearer " + c.token) : jwt->IsValidOnPremToken(ctx, "Bearer " + c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code) << r.error().errorStr;
    EXPECT_EQ(r.error().errorStr.find(c.token), std::string::npos) << "no token bytes in errors";
  }
}

TEST_F(Tokens, BoundTokensAndProofs) {
  auto ctx = nw::Context::Background();
  auto proofKey = *nw::crypto::GenerateEd25519();
  auto jkt = jose::JWKFromPublicKey(proofKey.Public())->ThumbprintBase64URL();
  auto bound = [&](ordered_json extra = {}) {
    ordered_json c = {{"iss", "dozodiriz"}, {"exp", Exp()}, {"aud", {"arn:org:" + kOrg}}, {"cnf", {{"jkt", jkt}}},
                      {"scope", {"QuiraDeviceManager:x"}}};
    for (auto& [k, v] : extra.items()) c[k] = v;
    return Sign(c);
  };
  int n = 0;
  auto proof = [&](const std::string& token, std::string htm = "GET", nw::Nanos iat = 0s, std::string htu = "http://127.0.0.1:4144/x") {
    ordered_json h = {{"typ", "dpop+jwt"}, {"jwk", jose::JWKFromPublicKey(proofKey.Public())->PublicJSON()}};
    ordered_json c = {{"htm", htm}, {"htu", htu}, {"jti", "j" + std::to_string(++n)}, {"iat", UnixSeconds(clock->Now() + iat)},
                      {"ath", jose::AccessTokenHash(token)}};
    return *jose::SignJWT(Algorithm::EdDSA, proofKey, h, c);
  };
  std::string tok = bound();
  std::string p = proof(tok);
  auto ok = jwt->IsValidDpopToken(ctx, "DPoP " + tok, p, "GET");
  ASSERT_TRUE(ok) << ok.error().errorStr;
  EXPECT_EQ(*ok, std::vector<std::string>{"QuiraDeviceManager:x"});
  auto replay = jwt->IsValidDpopToken(ctx, "DPoP " + tok, p, "GET");
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Code, TC::ProofRejected) << "a proof is spent once";

  struct Case {
    const char* name;
    std::string token, proof, method;
    TC code;
  };
  std::string other = bound({{"aud", {"arn:org:00000000-0000-4000-8000-000000000001"}}});
  std::string badFirst = bound({{"aud", {"nonsense", "arn:org:" + kOrg}}});
  std::string noJkt = Sign({{"iss", "dozodiriz"}, {"exp", Exp()}, {"aud", {"arn:org:" + kOrg}}, {"scope", {"a:b"}}});
  std::string noScope = bound({{"scope", ordered_json::array()}});
  std::vector<Case> cases = {
      {"no proof", tok, "", "GET", TC::EmptyToken},
      {"proof too long", tok, std::string(da::kMaxTokenBytes + 1, 'a'), "GET", TC::TokenTooLong},
      {"proof for another method", tok, proof(tok, "POST"), "GET", TC::ProofRejected},
      {"proof of 6 minutes ago", tok, proof(tok, "GET", -6min), "GET", TC::ProofRejected},
      {"proof 61 minutes ahead", tok, proof(tok, "GET", 61min), "GET", TC::ProofRejected},
      {"proof for another token", tok, proof(other), "GET", TC::ProofRejected},
      {"htu with a query", tok, proof(tok, "GET", 0s, "http://127.0.0.1:4144/x?y=1"), "GET", TC::ProofRejected},
      {"proof in two parts", tok, "a.b", "GET", TC::ProofRejected},
      {"other organization", other, proof(other), "GET", TC::OrgMismatch},
      {"first audience malformed", badFirst, proof(badFirst), "GET", TC::MalformedARN},
      {"no jkt", noJkt, proof(noJkt), "GET", TC::InvalidClaims},
      {"no operations", noScope, proof(noScope), "GET", TC::NoOperations},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jwt->IsValidDpopToken(ctx, "DPoP " + c.token, c.proof, c.method);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code) << r.error().errorStr;
  }
  EXPECT_TRUE(jwt->IsValidDpopToken(ctx, "DPoP " + tok, proof(tok, "GET", 59min), "GET")) << "59 minutes ahead is taken";
}

TEST_F(Tokens, AnUnknownKidWaitsForItsSetOnlyAndTheRateLimitHolds) {
  auto ctx = nw::Context::Background();
  // A key added to the set later is found by one refresh.
  static auto later = *nw::crypto::GenerateEC(nw::crypto::Curve::P256);
  ordered_json set = ordered_json::parse(legacy);
  set["keys"].push_back(jose::JWKFromPublicKey(later.Public(), "later")->PublicJSON());
  legacy = set.dump();
  clock->Advance(31s);
  auto tok = *jose::SignJWT(Algorithm::ES256, later, {{"kid", "later"}}, OnPrem());
  auto r = jwt->IsValidOnPremToken(ctx, "Bearer " + tok);
  EXPECT_TRUE(r) << r.error().errorStr;
  EXPECT_EQ(fetches, 1) << "the legacy set held it: the on-prem set was not asked";
  // Another unknown kid at once: no fetch, code 17.
  auto again = jwt->IsValidOnPremToken(ctx, "Bearer " + Sign(OnPrem(), Algorithm::RS256, "unknown"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, TC::Unverifiable);
  EXPECT_EQ(fetches, 2) << "the on-prem set was past its limit and fetched once; the legacy set was not";
}

// --- the round tripper -------------------------------------------------------------

namespace {

struct RecordingTransport {
  std::vector<hc::Request> seen;
  int status = 200;
  std::string body = "ok";
  std::shared_ptr<hc::RoundTripper> RT() {
    return hc::RoundTripperFunc([this](hc::Request& r) -> nw::Result<hc::Response> {
      hc::Request copy;
      copy.Method = r.Method;
      copy.URL = r.URL;
      copy.Header = r.Header;
      seen.push_back(std::move(copy));
      return hc::MakeResponse(status, body);
    });
  }
};

}  // namespace

TEST_F(Tokens, AnswerTable) {
  RecordingTransport device, local;
  auto rt = da::MakeRoundTripper("http://127.0.0.1", "http://127.0.0.12", device.RT(), jwt, local.RT(), da::DeviceManagementLevel::Managed);
  auto send = [&](std::string method, std::string target, std::string auth, std::optional<std::string> body = {},
                  std::string contentType = "") {
    auto req = da::testing::MakeRequest(method, target, body, contentType);
    if (!auth.empty()) req.Header.Set("Authorization", auth);
    req.Header.Set("x-vexo-device-serial", "ACCC8E000001");
    auto r = rt->RoundTrip(req);
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  std::string manager = "Bearer " + Sign(OnPrem());
  auto viewerClaims = OnPrem();
  viewerClaims["scope"] = {"ViewLiveVideo:x"};
  std::string viewer = "Bearer " + Sign(viewerClaims);

  struct Row {
    const char* name;
    std::string method, target, auth;
    std::optional<std::string> body;
    int status;
    std::string text;  // "" : the delegate's
  };
  std::vector<Row> rows = {
      {"invalid token", "GET", "/vexo-cgi/param.cgi", "Bearer x.y.z", {}, 401, "Request did not contain a valid token"},
      {"DPoP without a proof", "GET", "/vexo-cgi/param.cgi", "DPoP abc", {}, 401, "Request did not contain a valid token"},
      {"blocked", "GET", "/vexo-cgi/admin/pwdgrp.cgi?action=get", viewer, {}, 403,
       "Request /vexo-cgi/admin/pwdgrp.cgi is restricted for operations [ViewLiveVideo:x]"},
      {"form with a repeated key", "POST", "/vexo-cgi/admin/pwdgrp.cgi", manager, std::string("action=add&action=remove"), 400, "Failed to "},
      {"body too large", "POST", "/vexo-cgi/admin/pwdgrp.cgi", manager, std::string(da::kBodyLimit + 1, 'a'), 413, "Request body is too large"},
      {"allowed", "GET", "/vexo-cgi/basicdeviceinfo.cgi?x=1", manager, {}, 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = device.seen.size();
    auto r = send(row.method, row.target, row.auth, row.body);
    EXPECT_EQ(r.StatusCode, row.status);
    std::string body = da::testing::ReadBody(r);
    if (!row.text.empty()) {
      EXPECT_EQ(body.rfind(row.text, 0), 0u) << body;
      EXPECT_EQ(r.Header.Get("Content-Type"), "text/plain");
      EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(body.size()));
      EXPECT_EQ(device.seen.size(), before) << "no refusal reaches a device";
    }
  }
  ASSERT_FALSE(device.seen.empty());
  const auto& fwd = device.seen.back();
  EXPECT_FALSE(fwd.Header.Has("Authorization"));
  EXPECT_FALSE(fwd.Header.Has("DPoP"));
  EXPECT_EQ(fwd.URL, "http://127.0.0.12/vexo-cgi/basicdeviceinfo.cgi?x=1");

  // Digest and Basic keep their header and go to the local origin; no
  // credentials and unknown schemes go there without rules.
  for (std::string auth : {"Digest username=\"root\"", "Basic cm9vdDpw", "", "Negotiate x"}) {
    SCOPED_TRACE(auth);
    size_t before = local.seen.size();
    auto r = send("GET", "/vexo-cgi/x/../param.cgi", auth);
    EXPECT_EQ(r.StatusCode, 200);
    ASSERT_EQ(local.seen.size(), before + 1);
    EXPECT_EQ(std::string(local.seen.back().Header.Get("Authorization")), auth);
  }
  size_t n = local.seen.size();
  EXPECT_EQ(local.seen[n - 4].URL, "http://127.0.0.1/vexo-cgi/param.cgi") << "Digest: the judged path goes out";
  EXPECT_EQ(local.seen[n - 3].URL, "http://127.0.0.1/vexo-cgi/param.cgi") << "Basic: the judged path goes out";
  EXPECT_EQ(local.seen[n - 1].URL, "http://127.0.0.1/vexo-cgi/x/../param.cgi") << "no rule, no resolution";

  // Keys not loaded: 500 for token kinds only.
  auto cold = std::make_shared<da::JWT>(kOrg, kSerial, "prod", "dozodiriz-on-prem-prod", nullptr);
  auto coldRT = da::MakeRoundTripper("http://127.0.0.1", "http://127.0.0.12", device.RT(), cold, local.RT(), da::DeviceManagementLevel::Managed);
  auto req = da::testing::MakeRequest("GET", "/x");
  req.Header.Set("Authorization", manager);
  auto r = coldRT->RoundTrip(req);
  EXPECT_EQ(r->StatusCode, 500);
  EXPECT_EQ(da::testing::ReadBody(*r), "Failed to load keys");
  auto dig = da::testing::MakeRequest("GET", "/x");
  dig.Header.Set("Authorization", "Digest username=\"root\"");
  EXPECT_EQ(coldRT->RoundTrip(dig)->StatusCode, 200);
}
