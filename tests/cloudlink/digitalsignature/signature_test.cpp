// The site token: its form, what its claims hold, and three independent
// verifiers (npm jose, python3-jwt, openssl with the PSS salt length pinned).

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloudlink/digitalsignature/signature.hpp"
#include "jose/jwk.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace ds = nw::digitalsignature;
using json = nlohmann::json;

namespace {

const nw::crypto::PrivateKey& MQTTKey() {
  static auto k = *nw::crypto::GenerateRSA(2048);
  return k;
}

std::string Part(const std::string& token, int i) {
  auto parts = nw::Split(token, ".");
  return *nw::Base64URLDecode(parts.at(static_cast<size_t>(i)));
}

json Claims(const std::string& token) { return json::parse(Part(token, 1)); }

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

class SiteToken : public ::testing::Test {
 protected:
  std::shared_ptr<ds::Handler> signer = ds::Handler::New(ds::KeyID("org1", "site1"), MQTTKey());
  nwtest::TempDir dir;

  json RunPeer(const std::string& cmd, const json& input) {
    std::string in = dir.File("in.json");
    std::ofstream(in) << input.dump();
    int st = 0;
    std::string out = nwtest::Run(cmd + " < " + nwtest::ShellQuote(in), &st);
    EXPECT_EQ(st, 0) << out;
    return json::parse(out, nullptr, false);
  }
};

}  // namespace

TEST_F(SiteToken, CachedTokenFormAndVerifiers) {
  nw::httpclient::Request a, b;
  ASSERT_TRUE(signer->SignUsingCachedJWTRequest(a));
  ASSERT_TRUE(signer->SignUsingCachedJWTRequest(b));
  std::string token(a.Header.Get("X-Vexo-Pal-Site-Jwt"));
  EXPECT_EQ(token, b.Header.Get("X-Vexo-Pal-Site-Jwt"));  // one token per run
  EXPECT_EQ(Part(token, 0), R"({"typ":"JWT","alg":"PS512","kid":"org1_site1"})");
  EXPECT_EQ(Part(token, 1), "{}");  // no claims: no expiry, no issue time
  EXPECT_EQ(Part(token, 2).size(), 256u);

  // python3-jwt with PS512 only.
  if (std::system("/usr/bin/python3 -c 'import jwt' 2>/dev/null") == 0) {
    json r = RunPeer("/usr/bin/python3 " + nwtest::ShellQuote(Source("tests/lib/jose/peer_py.py")) + " verify",
                     {{{"alg", "PS512"}, {"pem", MQTTKey().Public().PEM()}, {"token", token}}});
    EXPECT_TRUE(r[0]["ok"].get<bool>()) << r.dump();
  } else {
    NW_PEER_MISSING("/usr/bin/python3 with python3-jwt is not installed");
  }
  // npm jose's jwtVerify.
  if (nwtest::HaveTool("node") && std::ifstream(Source("tests/node_modules/jose/package.json")).good()) {
    auto jwk = nw::jose::JWKFromPublicKey(MQTTKey().Public());
    json r = RunPeer("node " + nwtest::ShellQuote(Source("tests/lib/jose/peer.mjs")) + " verify",
                     {{{"alg", "PS512"}, {"jwk", json::parse(nw::JSONText(jwk->PublicJSON()))}, {"token", token}}});
    EXPECT_TRUE(r[0]["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r[0]["header"]["kid"], "org1_site1");
  } else {
    NW_PEER_MISSING("node with npm jose (tests/node_modules) is not installed");
  }
  // openssl: RSASSA-PSS over SHA-512 with a 64-byte salt, and no other.
  if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  std::string input = token.substr(0, token.rfind('.'));
  std::ofstream(dir.File("input"), std::ios::binary) << input;
  std::ofstream(dir.File("sig"), std::ios::binary) << Part(token, 2);
  std::ofstream(dir.File("pub.pem")) << MQTTKey().Public().PEM();
  auto verify = [&](int salt) {
    int st = 0;
    std::string out = nwtest::Run("cd " + nwtest::ShellQuote(dir.path) +
                                      " && openssl dgst -sha512 -binary -out digest input && openssl pkeyutl -verify -pubin "
                                      "-inkey pub.pem -in digest -sigfile sig -pkeyopt rsa_padding_mode:pss -pkeyopt "
                                      "rsa_pss_saltlen:" +
                                      std::to_string(salt) + " -pkeyopt digest:sha512 2>&1",
                                  &st);
    return st == 0 && out.find("Signature Verified Successfully") != std::string::npos;
  };
  EXPECT_TRUE(verify(64));
  EXPECT_FALSE(verify(32));
}

TEST_F(SiteToken, RequestSignatureClaims) {
  nw::httpclient::Request req;
  req.Header.Set("content-type", "application/json");
  req.Header.Set("X-Vexo-Pal-Org-Id", "o1");
  req.Header.Add("Accept", "a/one");
  req.Header.Add("Accept", "a/two");
  req.Header.Set("Host", "cloud.example");
  ASSERT_TRUE(signer->CreateRequestSignature(req));
  std::string first(req.Header.Get("X-Vexo-Pal-Site-Jwt"));
  EXPECT_EQ(Claims(first),
            json::parse(R"({"headers":{"Accept":["a/one"],"Content-Type":["application/json"],"X-Vexo-Pal-Org-Id":["o1"]}})"));
  // Signed a second time: the old token is part of the claims, then replaced.
  ASSERT_TRUE(signer->CreateRequestSignature(req));
  EXPECT_EQ(req.Header.Values("X-Vexo-Pal-Site-Jwt").size(), 1u);
  EXPECT_EQ(Claims(std::string(req.Header.Get("X-Vexo-Pal-Site-Jwt")))["headers"]["X-Vexo-Pal-Site-Jwt"], json::array({first}));
  // Two signatures over the same claims differ: the salt is random.
  nw::httpclient::Request r1, r2;
  r1.Header.Set("A", "1");
  r2.Header.Set("A", "1");
  ASSERT_TRUE(signer->CreateRequestSignature(r1) && signer->CreateRequestSignature(r2));
  EXPECT_NE(r1.Header.Get("X-Vexo-Pal-Site-Jwt"), r2.Header.Get("X-Vexo-Pal-Site-Jwt"));
  // A request without headers signs empty claims.
  nw::httpclient::Request bare;
  ASSERT_TRUE(signer->CreateRequestSignature(bare));
  EXPECT_EQ(Part(std::string(bare.Header.Get("X-Vexo-Pal-Site-Jwt")), 1), "{}");
}

TEST_F(SiteToken, HeaderSetSignature) {
  nw::httpclient::Header h;
  h.Add("Accept", "a/one");
  h.Add("Accept", "a/two");
  h.Set("Host", "x");
  ASSERT_TRUE(signer->SignRequest(&h));
  EXPECT_EQ(Claims(std::string(h.Get("X-Vexo-Pal-Site-Jwt"))),
            json::parse(R"({"headers":{"Accept":["a/one","a/two"]}})"));
  EXPECT_EQ(signer->SignRequest(nullptr).error().Message(), "request header cannot be nil");
  // Without a key nothing is signed and nothing is set.
  auto keyless = ds::Handler::New("o_s", std::nullopt);
  nw::httpclient::Header none;
  none.Set("A", "1");
  EXPECT_EQ(keyless->SignRequest(&none).error().Message(), "private key can not be nil");
  EXPECT_FALSE(none.Has("X-Vexo-Pal-Site-Jwt"));
  nw::httpclient::Request req;
  EXPECT_EQ(keyless->SignUsingCachedJWTRequest(req).error().Message(), "private key can not be nil");
  EXPECT_EQ(keyless->CreateRequestSignature(req).error().Message(), "private key can not be nil");
}

TEST_F(SiteToken, ConcurrentFirstCallersShareOneToken) {
  auto fresh = ds::Handler::New("o_s", MQTTKey());
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tokens.size(); ++i)
    threads.emplace_back([&, i] {
      nw::httpclient::Request r;
      if (fresh->SignUsingCachedJWTRequest(r)) tokens[i] = std::string(r.Header.Get("X-Vexo-Pal-Site-Jwt"));
    });
  for (auto& t : threads) t.join();
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_FALSE(tokens[0].empty());
}
