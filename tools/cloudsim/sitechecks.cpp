/*
 * Judges recorded site requests against per-route rules and verifies the compact JWS tokens they
 * carry. CheckSiteRequest walks the headers, the body and the token in turn and gathers every
 * failure as text instead of stopping at the first. For the token it asks the services for the
 * site's key and goes through VerifyPS512. That function and VerifyPS256PKCS1 differ in the key
 * format they read and then share VerifyPSS, which does the parsing and the signature check.
 * Nothing here keeps state between calls.
 */
#include "cloudsim/sitechecks.hpp"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace nw::cloudsim {

namespace {

// Maps the URL alphabet back to the standard one and restores the padding that JWS leaves off, so
// that the ordinary decoder can be used. Input that already carries '=' is refused. Example: "-_8"
// becomes "+/8=", which decodes to the bytes FB FF.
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

// Gives the 64 raw bytes, not hex; the caller encodes them for the header.
std::string Digest512(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha512(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A compact JWS with RSASSA-PSS (salt of the digest's length) and the given
// "alg" (and "kid", when asked for), verified with `key`.
Expected<nlohmann::json> VerifyPSS(const std::string& token, EVP_PKEY* key, const char* alg, const EVP_MD* md,
                                   const std::string* kid) {
  // Exactly two dots are allowed. Without a first dot the second search is skipped, because npos +
  // 1 would wrap to 0 and search from the start again. For "aa.bb.cc", d1 is 2 and d2 is 5.
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return Fail("not a compact JWS");
  auto head = Base64URLDecode(std::string_view(token).substr(0, d1));
  auto claims = Base64URLDecode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1));
  auto sig = Base64URLDecode(std::string_view(token).substr(d2 + 1));
  if (!head || !claims || !sig) return Fail("a part is not Base64url");
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so both cases end in the same failure.
  auto h = nlohmann::json::parse(*head, nullptr, false);
  if (!h.is_object()) return Fail("the header is not a JSON object");
  // The algorithm is fixed by the caller and the header must agree with it; a token cannot choose
  // how it is verified. A missing "alg" reads as empty and fails here.
  if (h.value("alg", "") != alg) return Fail(std::string("alg is not ") + alg);
  if (kid && h.value("kid", "") != *kid) return Fail("kid is not " + *kid);
  // VerifyPS256PKCS1 passes its key on without testing it for null, so the test has to stay ahead
  // of the OpenSSL calls.
  if (!key) return Fail("the public key does not parse");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Set by EVP_DigestVerifyInit and owned by mctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // The signature covers the encoded header and claims with the dot between them ("aa.bb" in the
  // example above), not the decoded JSON.
  std::string input = token.substr(0, d2);
  // The order matters: the init call fills pctx, which the two padding calls then need. Each
  // result is compared with 1 because OpenSSL also reports errors as negative values, which would
  // count as true.
  bool ok = EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
            EVP_DigestVerify(mctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (!ok) return Fail("the signature does not verify");
  // The claims are parsed only once the signature has verified, so a bad signature is reported
  // before bad claims.
  auto c = nlohmann::json::parse(*claims, nullptr, false);
  if (!c.is_object()) return Fail("the claims are not a JSON object");
  // The header too, for callers that check its members.
  return nlohmann::json{{"header", h}, {"claims", c}};
}

}  // namespace

Expected<nlohmann::json> VerifyPS512(const std::string& token, const std::string& publicKeyPEM, const std::string& kid) {
  // The BIO reads the string's own memory without copying it, so publicKeyPEM has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPEM.data(), static_cast<int>(publicKeyPEM.size())),
                                               BIO_free);
  PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return Fail("the site's public key does not parse");
  auto r = VerifyPSS(token, key.get(), "PS512", EVP_sha512(), &kid);
  if (!r) return r;
  return (*r)["claims"];
}

Expected<nlohmann::json> VerifyPS256PKCS1(const std::string& token, const std::string& pkcs1PublicKeyPEM) {
  EVP_PKEY* raw = nullptr;
  // "type-specific" selects the bare PKCS #1 structure for RSA, unlike the PUBLIC KEY form that
  // VerifyPS512 reads.
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dec(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  // The decoder moves the pointer and lowers the length as it consumes input, hence local copies
  // of both.
  const auto* data = reinterpret_cast<const unsigned char*>(pkcs1PublicKeyPEM.data());
  size_t len = pkcs1PublicKeyPEM.size();
  if (!dec || OSSL_DECODER_from_data(dec.get(), &data, &len) != 1) return Fail("the plugin key does not parse");
  // raw is filled during decoding, not when the context is made, so ownership can only be taken
  // here.
  PKey key(raw, EVP_PKEY_free);
  return VerifyPSS(token, key.get(), "PS256", EVP_sha256(), nullptr);
}

// Mind the sense of the result: an empty optional means the key is accepted, a value is the reason
// it is not.
std::optional<std::string> CheckPKCS1PublicKey(const std::string& pem) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dec(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t len = pem.size();
  if (!dec || OSSL_DECODER_from_data(dec.get(), &data, &len) != 1) return "not a PEM RSA PUBLIC KEY (PKCS #1)";
  PKey key(raw, EVP_PKEY_free);
  if (EVP_PKEY_get_bits(key.get()) != 2048) return "not an RSA key of 2048 bits";
  // PEM reading skips text ahead of the BEGIN line, so decoding alone would accept a key with
  // something in front. This demands that the block starts at the first character; even a leading
  // newline fails.
  if (pem.rfind("-----BEGIN RSA PUBLIC KEY-----", 0) != 0) return "not a PKCS #1 PEM block";
  return std::nullopt;
}

std::string Digest256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

nlohmann::json CheckSiteRequest(const Request& r, const SiteRules& rules, const Services& services) {
  nlohmann::json failures = nlohmann::json::array();
  auto fail = [&](std::string why) { failures.push_back(std::move(why)); };
  auto header = [&](const char* name) { return r.Header(name); };

  // Either may be null from here on; the token check below tests both before using them.
  const std::string* org = header("X-Vexo-Pal-Org-Id");
  const std::string* site = header("X-Vexo-Pal-Site-Id");
  for (const char* name : {"X-Vexo-Pal-Org-Id", "X-Vexo-Pal-Site-Id", "X-Vexo-Pal-Version", "X-Vexo-Pal-Mode"})
    if (!header(name) || header(name)->empty()) fail(std::string(name) + " missing");
  // Unlike the four headers above, this one may be empty, but it must be present.
  if (!header("X-Vexo-Pal-Track")) fail("X-Vexo-Pal-Track missing");

  const std::string* enc = header("Content-Encoding");
  const std::string* digest = header("X-Vexo-Pal-Digest");
  if (rules.digest) {
    if (rules.plainDigest && enc) fail("unexpected Content-Encoding");
    if (!rules.plainDigest && (!enc || *enc != "gzip")) fail("Content-Encoding gzip missing");
    // The expected value is "SHA512=" and the padded Base64 of 64 bytes, 88 characters. The digest
    // is taken over r.body as it stands; nothing is decompressed here.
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

  // Stays "none" unless a token verifies, so a rejected token and an absent one look alike here
  // and differ only in the failures.
  std::string kind = "none";
  const std::string* jwt = header("X-Vexo-Pal-Site-Jwt");
  if (!rules.token) {
    if (jwt) fail("unexpected X-Vexo-Pal-Site-Jwt");
  } else if (!jwt) {
    fail("X-Vexo-Pal-Site-Jwt missing");
  } else if (org && site) {
    // Reached only when both IDs are present; a missing one has already been reported, and without
    // it neither key nor key ID can be formed.
    auto key = services.SiteKey(*org, *site);
    if (!key) {
      fail("no MQTT key known for site " + *org + "/" + *site);
    } else {
      // The key ID ties the token to this site: organisation "a" and site "b" require "a_b".
      auto claims = VerifyPS512(*jwt, *key, *org + "_" + *site);
      if (!claims) fail("X-Vexo-Pal-Site-Jwt: " + claims.error());
      else kind = claims->empty() ? "cached" : claims->contains("headers") ? "signature" : "other";
    }
  }
  return {{"ok", failures.empty()}, {"failures", failures}, {"token", kind}};
}

}  // namespace nw::cloudsim
