// The JOSE core against two independent implementations: npm jose and
// python3-jwt mint tokens of every algorithm that are verified here, and
// verify the tokens signed here; npm jose's thumbprints equal ours.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/signature.hpp"
#include "jose/jwk.hpp"
#include "jose/jwt.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace jose = nw::jose;
using jose::Algorithm;
using json = nlohmann::json;

namespace {

const std::vector<std::string> kAlgs = {"RS256", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"};

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

class Peers : public ::testing::Test {
 protected:
  // Runs a peer script with `input` on its standard input; its output as JSON.
  json Run(const std::string& cmd, const json& input) {
    std::string in = dir.File("in.json");
    std::ofstream(in) << input.dump();
    int st = 0;
    std::string out = nwtest::Run(cmd + " < " + nwtest::ShellQuote(in), &st);
    EXPECT_EQ(st, 0) << cmd << ": " << out;
    auto j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    return j;
  }
  json Node(const std::string& mode, const json& input) {
    return Run("node " + nwtest::ShellQuote(Source("tests/lib/jose/peer.mjs")) + " " + mode, input);
  }
  json Python(const std::string& mode, const json& input) {
    return Run("/usr/bin/python3 " + nwtest::ShellQuote(Source("tests/lib/jose/peer_py.py")) + " " + mode, input);
  }
  bool HaveNode() { return nwtest::HaveTool("node") && std::ifstream(Source("tests/node_modules/jose/package.json")).good(); }
  bool HavePython() { return std::system("/usr/bin/python3 -c 'import jwt, cryptography' 2>/dev/null") == 0; }

  static nw::crypto::PrivateKey KeyFor(Algorithm a) {
    switch (a) {
      case Algorithm::ES256: return *nw::crypto::GenerateEC(nw::crypto::Curve::P256);
      case Algorithm::ES384: return *nw::crypto::GenerateEC(nw::crypto::Curve::P384);
      case Algorithm::ES512: return *nw::crypto::GenerateEC(nw::crypto::Curve::P521);
      case Algorithm::EdDSA: return *nw::crypto::GenerateEd25519();
      default: {
        static auto rsa = *nw::crypto::GenerateRSA(2048);
        return rsa;
      }
    }
  }

  nwtest::TempDir dir;
};

}  // namespace

TEST_F(Peers, NpmJoseBothWays) {
  if (!HaveNode()) NW_PEER_MISSING("node with npm jose (tests/node_modules) is not installed");
  // Their tokens verify here, with the algorithm the allow-list names.
  json minted = Node("mint", kAlgs);
  ASSERT_EQ(minted.size(), kAlgs.size());
  for (const auto& m : minted) {
    std::string alg = m["alg"];
    SCOPED_TRACE(alg);
    auto key = jose::JWKFromJSON(m["jwk"]);
    ASSERT_TRUE(key) << key.error().Message();
    auto jwt = jose::VerifyJWT(m["token"].get<std::string>(), key->Public,
                               {.Algorithms = {*jose::AlgorithmFromName(alg)}, .Parse = {}});
    ASSERT_TRUE(jwt) << jwt.error().Message();
    EXPECT_EQ(jwt->Claims["alg_used"], alg);
    EXPECT_EQ(jwt->Token.Kid(), "peer-" + alg);
    EXPECT_TRUE(jwt->Registered.IssuedAt.has_value());
  }
  // Ours verify there.
  json items = json::array();
  for (const auto& name : kAlgs) {
    Algorithm a = *jose::AlgorithmFromName(name);
    auto key = KeyFor(a);
    auto token = jose::SignJWT(a, key, {{"typ", "JWT"}, {"alg", name}}, {{"sub", "nodeward"}, {"alg_used", name}});
    ASSERT_TRUE(token) << name;
    auto jwk = jose::JWKFromPublicKey(key.Public());
    items.push_back({{"alg", name}, {"jwk", json::parse(nw::JSONText(jwk->PublicJSON()))}, {"token", *token}});
  }
  json verified = Node("verify", items);
  ASSERT_EQ(verified.size(), kAlgs.size());
  for (const auto& v : verified) {
    EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
    EXPECT_EQ(v["payload"]["alg_used"], v["alg"]);
  }
}

TEST_F(Peers, NpmJoseAgreesOnRefusals) {
  if (!HaveNode()) NW_PEER_MISSING("node with npm jose (tests/node_modules) is not installed");
  auto rsa = KeyFor(Algorithm::RS256);
  auto ec = KeyFor(Algorithm::ES256);
  std::string rsaJWK = nw::JSONText(jose::JWKFromPublicKey(rsa.Public())->PublicJSON());
  std::string ecJWK = nw::JSONText(jose::JWKFromPublicKey(ec.Public())->PublicJSON());
  // HS256 keyed with the RSA public key's PEM: the classic confusion.
  std::string hs = Node("hs256", rsa.Public().PEM()).get<std::string>();
  auto r = jose::Verify(hs, rsa.Public());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(jose::ErrAlgorithm));
  // An ES256 token with a DER signature and a token with "crit".
  auto es = *jose::SignJWT(Algorithm::ES256, ec, {{"alg", "ES256"}}, {{"sub", "x"}});
  std::string der = *nw::crypto::ECDSAFromRaw(*nw::Base64URLDecode(es.substr(es.rfind('.') + 1)));
  std::string esDER = es.substr(0, es.rfind('.') + 1) + nw::Base64URLEncode(der);
  auto crit = *jose::SignJWT(Algorithm::ES256, ec, {{"alg", "ES256"}, {"crit", {"exp"}}}, {{"exp", 4102444800}});
  EXPECT_TRUE(jose::Verify(esDER, ec.Public()).error().Is(jose::ErrSignature));
  EXPECT_TRUE(jose::Verify(crit, ec.Public()).error().Is(jose::ErrCritical));
  // npm jose refuses the same tokens.
  json items = {{{"alg", "ES256"}, {"jwk", json::parse(ecJWK)}, {"token", esDER}},
                {{"alg", "ES256"}, {"jwk", json::parse(ecJWK)}, {"token", crit}},
                {{"alg", "RS256"}, {"jwk", json::parse(rsaJWK)}, {"token", hs}}};
  for (const auto& v : Node("verify", items)) EXPECT_FALSE(v["ok"].get<bool>()) << v.dump();
}

TEST_F(Peers, ThumbprintsWhateverTheMemberOrder) {
  if (!HaveNode()) NW_PEER_MISSING("node with npm jose (tests/node_modules) is not installed");
  json jwks = json::array();
  std::vector<std::string> ours;
  for (Algorithm a : {Algorithm::RS256, Algorithm::ES256, Algorithm::ES384, Algorithm::ES512, Algorithm::EdDSA}) {
    auto pub = jose::JWKFromPublicKey(KeyFor(a).Public(), "kid-1");
    // Members shuffled and extra ones added: neither changes the thumbprint.
    nlohmann::ordered_json j = pub->PublicJSON();
    nlohmann::ordered_json shuffled;
    shuffled["use"] = "sig";
    for (auto it = j.rbegin(); it != j.rend(); ++it) shuffled[it.key()] = it.value();
    shuffled["x5t"] = "ignored";
    auto parsed = jose::JWKFromJSON(json::parse(shuffled.dump()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->ThumbprintBase64URL(), pub->ThumbprintBase64URL());
    ours.push_back(parsed->ThumbprintBase64URL());
    jwks.push_back(json::parse(shuffled.dump()));
  }
  json theirs = Node("thumbprint", jwks);
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]) << jwks[i].dump();
}

TEST_F(Peers, Python3JwtBothWays) {
  if (!HavePython()) NW_PEER_MISSING("/usr/bin/python3 with python3-jwt is not installed");
  json minted = Python("mint", kAlgs);
  ASSERT_EQ(minted.size(), kAlgs.size());
  for (const auto& m : minted) {
    std::string alg = m["alg"];
    auto key = nw::crypto::ParsePublicKeyPEM(m["pem"].get<std::string>());
    ASSERT_TRUE(key) << alg;
    auto jwt = jose::VerifyJWT(m["token"].get<std::string>(), *key,
                               {.Algorithms = {*jose::AlgorithmFromName(alg)}, .Parse = {}});
    ASSERT_TRUE(jwt) << alg << ": " << jwt.error().Message();
    EXPECT_EQ(jwt->Claims["alg_used"], alg);
  }
  json items = json::array();
  for (const auto& name : kAlgs) {
    Algorithm a = *jose::AlgorithmFromName(name);
    auto key = KeyFor(a);
    auto token = jose::SignJWT(a, key, {{"typ", "JWT"}, {"alg", name}}, {{"sub", "nodeward"}});
    items.push_back({{"alg", name}, {"pem", key.Public().PEM()}, {"token", *token}});
  }
  for (const auto& v : Python("verify", items)) EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
}
