#include "cloudsim/sitechecks.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace nw::cloudsim {

namespace {

std::optional<std::string> Base64URLDecode(std::string_view in) {
  std::string s(in);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;  // not the URL alphabet
  }
  while (s.size() % 4 != 0) s += '=';
  return Base64Decode(s);
}

std::string Digest512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace

Expected<nlohmann::json> VerifyPS512(const std::string& token, const std::string& publicKeyPEM, const std::string& kid) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return Fail("not a compact JWS");
  auto head = Base64URLDecode(std::string_view(token).substr(0, d1));
  auto claims = Base64URLDecode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1));
  auto sig = Base64URLDecode(std::string_view(token).substr(d2 + 1));
  if (!head || !claims || !sig) return Fail("a part is not Base64url");
  auto h = nlohmann::json::parse(*head, nullptr, false);
  if (!h.is_object()) return Fail("the header is not a JSON object");
  if (h.value("alg", "") != "PS512") return Fail("alg is not PS512");
  if (h.value("kid", "") != kid) return Fail("kid is not " + kid);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())),
                                               BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return Fail("the site's public key does not parse");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  std::string input = token.substr(0, d2);
  bool ok = EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha512(), nullptr, key.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (!ok) return Fail("the signature does not verify");
  auto c = nlohmann::json::parse(*claims, nullptr, false);
  if (!c.is_object()) return Fail("the claims are not a JSON object");
  return c;
}

nlohmann::json CheckSiteRequest(const Request& r, const SiteRules& rules, const Services& services) {
  nlohmann::json failures = nlohmann::json::array();
  auto fail = [&](std::string why) { failures.push_back(std::move(why)); };
  auto header = [&](const char* name) { return r.Header(name); };

  const std::string* org = header("X-Vexo-Pal-Org-Id");
  const std::string* site = header("X-Vexo-Pal-Site-Id");
  for (const char* name : {"X-Vexo-Pal-Org-Id", "X-Vexo-Pal-Site-Id", "X-Vexo-Pal-Version", "X-Vexo-Pal-Mode"})
    if (!header(name) || header(name)->empty()) fail(std::string(name) + " missing");
  if (!header("X-Vexo-Pal-Track")) fail("X-Vexo-Pal-Track missing");

  const std::string* enc = header("Content-Encoding");
  const std::string* digest = header("X-Vexo-Pal-Digest");
  if (rules.digest) {
    if (rules.plainDigest && enc) fail("unexpected Content-Encoding");
    if (!rules.plainDigest && (!enc || *enc != "gzip")) fail("Content-Encoding gzip missing");
    std::string want = "SHA512=" + Base64Encode(Digest512(r.body));
    if (!digest) fail("X-Vexo-Pal-Digest missing");
    else if (*digest != want) fail("X-Vexo-Pal-Digest does not match the body");
  } else {
    if (enc) fail("unexpected Content-Encoding");
    if (digest) fail("unexpected X-Vexo-Pal-Digest");
  }
  if (rules.emptyBody && !r.body.empty()) fail("the body is not empty");
  if (rules.protobuf) {
    for (const char* name : {"Accept", "Content-Type"})
      if (!header(name) || *header(name) != "application/x-protobuf") fail(std::string(name) + " is not protobuf");
    if (!header("X-Vexo-Correlation-Id")) fail("X-Vexo-Correlation-Id missing");
  }

  std::string kind = "none";
  const std::string* jwt = header("X-Vexo-Pal-Site-Jwt");
  if (!rules.token) {
    if (jwt) fail("unexpected X-Vexo-Pal-Site-Jwt");
  } else if (!jwt) {
    fail("X-Vexo-Pal-Site-Jwt missing");
  } else if (org && site) {
    auto key = services.SiteKey(*org, *site);
    if (!key) {
      fail("no MQTT key known for site " + *org + "/" + *site);
    } else {
      auto claims = VerifyPS512(*jwt, *key, *org + "_" + *site);
      if (!claims) fail("X-Vexo-Pal-Site-Jwt: " + claims.error());
      else kind = claims->empty() ? "cached" : claims->contains("headers") ? "signature" : "other";
    }
  }
  return {{"ok", failures.empty()}, {"failures", failures}, {"token", kind}};
}

}  // namespace nw::cloudsim
