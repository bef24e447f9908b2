/*
 * Checks signing, verification, key parsing and claim handling in nw::jose against fixed RFC texts
 * and against input that must be refused. Key constants go through ParseJWK, mostly by way of
 * MustJWK, and the resulting public and private halves are passed to Verify and Sign, or to
 * VerifyJWT and SignJWT one level up. Refusals are mostly laid out as tables whose rows point at
 * the expected error value, which is matched with Is so that the message stays free to carry
 * detail. The tests share nothing but the constants at the top and can run in any order.
 */
#include <gtest/gtest.h>

#include "crypto/signature.hpp"
#include "jose/jwk.hpp"
#include "jose/jws.hpp"
#include "jose/jwt.hpp"
#include "util/strings.hpp"

namespace jose = nw::jose;
using jose::Algorithm;

namespace {

// RFC 7515 appendix A.2 (RS256), A.3 (ES256) and A.4 (ES512).
const char* kA2N =
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
    "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-"
    "UTo7WTBEMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_"
    "h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ";
const char* kA2Token =
    "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZc"
    "AcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-"
    "eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe77Rw";
// The text carries the private member "d" besides the point, so one constant serves both
// directions: its Public half verifies the RFC token and its Private half signs fresh ones.
const char* kA3JWK =
    R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
    R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0","d":"jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI"})";
const char* kA3Token =
    "eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
const char* kA4JWK =
    R"({"kty":"EC","crv":"P-521","x":"AekpBQ8ST8a8VcfVOTNl353vSrDCLLJXmPk06wTjxrrjcBpXp5EOnYG_NjFZ6OvLFV1jSfS9tsz4qUxcWceqwQGk",)"
    R"("y":"ADSmRA43Z1DSNx_RvcLI87cdL07l6jQyyBXMoxVg_l2Th-x3S1WDhjDly79ajL4Kkd0AZMaZmh9ubmf63e3kyMj2",)"
    R"("d":"AY5pb7A0UFiB3RELSD64fTLOSV_jazdF7fLYyuTw8lOfRhWg6Y6rUrPAxerEzgdRhajnu0ferB0d53vM9mE15j2C"})";
const char* kA4Token =
    "eyJhbGciOiJFUzUxMiJ9.UGF5bG9hZA.AdwMgeerwtHoh-l192l60hp9wAHZFVJbLfD_UxMi70cwnZOYaRI1bKPWROc-mZZqwqT2SI-"
    "KGDKB34XO0aw_7XdtAG8GaSwFKdCAPZgoXD2YBJZCPEX3xKpRwcdOO8KpEHwJjyqOgzDO7iKvU8vcnwNrmxYbSW9ERBXukOXolLzeO_Jn";
// RFC 7515 appendix A.1 (HMAC) and A.5 (unsecured): refused.
const char* kA1Token =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9p"
    "c19yb290Ijp0cnVlfQ.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The text ends in a dot, so the third part is present but empty. The refusal test relies on that:
// this token is expected to fail as malformed, while a "none" token with a filled signature part
// fails on its algorithm.
const char* kA5Token =
    "eyJhbGciOiJub25lIn0.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ.";

// RFC 7517 appendix A.1 (public keys) and A.2 (private keys).
const char* kRSA7517N =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMs"
    "tn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5h"
    "ajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
// Built at start-up by joining pieces, which works because kRSA7517N is a plain pointer to a
// literal and is ready before any std::string here is constructed. The modulus is shared with the
// private key below, so the comparison of the two public halves rests on one text. The line breaks
// fall between members, where JSON allows white space.
const std::string kRFC7517A1 = std::string(R"({"keys":[
  {"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",
   "y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","use":"enc","kid":"1"},
  {"kty":"RSA","n":")") + kRSA7517N + R"(","e":"AQAB","alg":"RS256","kid":"2011-04-29"}]})";
// Line breaks in this raw string may stand only between members. One inside a quoted value would
// become part of the value and make the JSON invalid.
const std::string kRFC7517A2RSA = std::string(R"({"kty":"RSA","n":")") + kRSA7517N + R"(","e":"AQAB",
  "d":"X4cTteJY_gn4FYPsXB8rdXix5vwsg1FLN5E3EaG6RJoVH-HLLKD9M7dx5oo7GURknchnrRweUkC7hT5fJLM0WbFAKNLWY2vv7B6NqXSzUvxT0_YSfqijwp3RTzlBaCxWp4doFk5N2o8Gy_nHNKroADIkJ46pRUohsXywbReAdYaMwFs9tv8d_cPVY3i07a3t8MN6TNwm0dSawm9v47UiCl3Sk5ZiG7xojPLu4sbg1U2jx4IBTNBznbJSzFHK66jT8bgkuqsk0GjskDJk19Z4qwjwbsnn4j2WBii3RL-Us2lGVkY8fkFzme1z0HbIkfz0Y6mqnOYtqc0X4jfcKoAC8Q",
  "p":"83i-7IvMGXoMXCskv73TKr8637FiO7Z27zv8oj6pbWUQyLPQBQxtPVnwD20R-60eTDmD2ujnMt5PoqMrm8RfmNhVWDtjjMmCMjOpSXicFHj7XOuVIYQyqVWlWEh6dN36GVZYk93N8Bc9vY41xy8B9RzzOGVQzXvNEvn7O0nVbfs",
  "q":"3dfOR9cuYq-0S-mkFLzgItgMEfFzB2q3hWehMuG0oCuqnb3vobLyumqjVZQO1dIrdwgTnCdpYzBcOfW5r370AFXjiWft_NGEiovonizhKpo9VVS78TzFgxkIdrecRezsZ-1kYd_s1qDbxtkDEgfAITAG9LUnADun4vIcb6yelxk",
  "dp":"G4sPXkc6Ya9y8oJW9_ILj4xuppu0lzi_H7VTkS8xj5SdX3coE0oimYwxIi2emTAue0UOa5dpgFGyBJ4c8tQ2VF402XRugKDTP8akYhFo5tAA77Qe_NmtuYZc3C3m3I24G2GvR5sSDxUyAN2zq8Lfn9EUms6rY3Ob8YeiKkTiBj0",
  "dq":"s9lAH9fggBsoFR8Oac2R_E2gw282rT2kGOAhvIllETE1efrA6huUUvMfBcMpn8lqeW6vzznYY5SSQF7pMdC_agI3nG8Ibp1BUb0JUiraRNqUfLhcQb_d9GF4Dh7e74WbRsobRonujTYN1xCaP6TO61jvWrX-L18txXw494Q_cgk",
  "qi":"GyM_p6JrXySiz1toFgKbWV-JdI3jQ4ypu9rbMWx3rQJBfmt0FoYzgUIZEVFEcOqwemRN81zoDAaa-Bk0KWNGDjJHZDdDmFhW3AN7lI-puxk_mHZGJ11rxyR8O55XLSe3SPmRfKwZI6yU24ZxvQKFYItdldUKGzO6Ia6zTKhAVRU",
  "alg":"RS256","kid":"2011-04-29"})";
// Has the same x and y as key "1" of the set above, plus "d". The test needs that match, since it
// expects both parses to give equal public keys.
const char* kRFC7517A2EC =
    R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",)"
    R"("y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","d":"870MB6gfuTJ4HtUnUvYMyJpr5eUZNP4Bk43bVdj3eAE","use":"enc","kid":"1"})";

// RFC 8037 appendix A.1 to A.4 (Ed25519).
const char* kEdJWK =
    R"({"kty":"OKP","crv":"Ed25519","d":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})";
const char* kEdToken =
    "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
    "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";

// Throws when the text does not parse, so a broken constant ends the test with the parser's
// message instead of dereferencing an empty result. It is meant for keys that must be good; tests
// of bad keys call ParseJWK and look at the error.
jose::JWK MustJWK(const std::string& text) {
  auto k = jose::ParseJWK(text);
  if (!k) throw std::runtime_error(k.error().Message());
  return *k;
}

}  // namespace

TEST(RFCVectors, SignaturesVerify) {
  // Only the modulus is stored as a constant, so the JWK is put together around it. "AQAB" is the
  // exponent 65537 in base64url. The result has no private half, which is enough for verifying.
  auto a2 = jose::ParseJWK(std::string(R"({"kty":"RSA","e":"AQAB","n":")") + kA2N + "\"}");
  ASSERT_TRUE(a2) << a2.error().Message();
  struct Case {
    std::string name;
    jose::JWK key;
    std::string token;
    // Compared byte for byte with the decoded payload, so the carriage returns, line feeds and
    // leading blanks in the rows matter. Tidying them would make the comparison fail although the
    // signature is good.
    std::string payload;
  } cases[] = {
      {"RFC 7515 A.2", *a2, kA2Token, "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}"},
      {"RFC 7515 A.3", MustJWK(kA3JWK), kA3Token,
       "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}"},
      {"RFC 7515 A.4", MustJWK(kA4JWK), kA4Token, "Payload"},
      {"RFC 8037 A.4", MustJWK(kEdJWK), kEdToken, "Example of Ed25519 signing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jws = jose::Verify(c.token, c.key.Public);
    ASSERT_TRUE(jws) << jws.error().Message();
    // Two of the four payloads are plain text and not JSON, so Verify has to hand back the decoded
    // bytes without parsing them. Parsing claims is left to VerifyJWT.
    EXPECT_EQ(jws->Payload, c.payload);
    // One changed payload character breaks it.
    std::string bad = c.token;
    // The index is the second character after the first dot, inside the payload part. Flipping its
    // lowest bit turns "y" into "x", "G" into "F" and "X" into "Y" for these tokens. The results
    // are still base64url characters, so the token stays decodable and it is the signature that no
    // longer fits.
    bad[bad.find('.') + 2] ^= 1;
    EXPECT_FALSE(jose::Verify(bad, c.key.Public));
  }
  // Ed25519 is deterministic: signing RFC 8037 A.4's input reproduces it.
  auto ed = MustJWK(kEdJWK);
  ASSERT_TRUE(ed.Private);
  // The header passed in is empty, yet the expected token has an "alg" member: Sign adds it from
  // its first argument. The whole token is compared, so header text, payload and signature must
  // all come out byte for byte.
  auto signed_ = jose::Sign(Algorithm::EdDSA, *ed.Private, nlohmann::ordered_json::object(), "Example of Ed25519 signing");
  ASSERT_TRUE(signed_);
  EXPECT_EQ(*signed_, kEdToken);
  // The A.3 and A.4 private keys sign what their public halves verify.
  for (const char* text : {kA3JWK, kA4JWK}) {
    auto k = MustJWK(text);
    // Whatever is not P-256 is taken for P-521 here, which holds for the two keys in the loop. A
    // P-384 key added to the list would need its own branch to be signed with ES384.
    Algorithm a = k.Public.ECCurve() == nw::crypto::Curve::P256 ? Algorithm::ES256 : Algorithm::ES512;
    auto t = jose::Sign(a, *k.Private, {{"alg", EnumName(a)}}, "x");
    ASSERT_TRUE(t);
    // ECDSA signatures can differ from one signing to the next, so the test verifies the new token
    // instead of comparing it with the RFC text as it does for Ed25519.
    EXPECT_TRUE(jose::Verify(*t, k.Public));
  }
}

TEST(RFCVectors, ThumbprintsAndKeys) {
  // RFC 7638 section 3.1, RFC 8037 A.3.
  auto rsa = MustJWK(std::string(R"({"kty":"RSA","n":")") + kRSA7517N + R"(","e":"AQAB","alg":"RS256","kid":"2011-04-29"})");
  // The key text includes "alg" and "kid". The same value is expected at the end of the test from
  // a key built without them, so neither may enter the hash.
  EXPECT_EQ(rsa.ThumbprintBase64URL(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  EXPECT_EQ(MustJWK(kEdJWK).ThumbprintBase64URL(), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
  // RFC 7517 A.1: a set of two public keys; A.2 the same keys private.
  auto set = jose::ParseJWKSet(kRFC7517A1);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Keys.size(), 2u);
  EXPECT_EQ(set->Skipped, 0u);
  const jose::JWK* ec = set->Find("1");
  const jose::JWK* r = set->Find("2011-04-29");
  // Both lookups are checked before the pointers are used; a missing key ID would otherwise end in
  // a null dereference in the lines that follow.
  ASSERT_TRUE(ec && r);
  EXPECT_EQ(ec->Use, "enc");
  EXPECT_FALSE(ec->UsableFor(Algorithm::ES256));  // an encryption key
  EXPECT_TRUE(r->UsableFor(Algorithm::RS256));
  EXPECT_FALSE(r->UsableFor(Algorithm::PS256));  // its "alg" says RS256
  EXPECT_EQ(r->Public.Bits(), 2048);
  auto privRSA = MustJWK(kRFC7517A2RSA);
  auto privEC = MustJWK(kRFC7517A2EC);
  ASSERT_TRUE(privRSA.Private && privEC.Private);
  // A private JWK also yields a public half, and Equal compares it with the key parsed from the
  // public set. This ties the two forms together before one signs and the other verifies.
  EXPECT_TRUE(privRSA.Public.Equal(r->Public));
  EXPECT_TRUE(privEC.Public.Equal(ec->Public));
  // The private RSA key signs RS256 deterministically: the signature
  // verifies with A.1's public key.
  auto t = jose::Sign(Algorithm::RS256, *privRSA.Private, {{"alg", "RS256"}}, "payload");
  ASSERT_TRUE(t);
  // The allow-list names the one algorithm expected. The key's own "alg" says RS256 as well, so
  // the token has to pass both restrictions.
  EXPECT_TRUE(jose::Verify(*t, r->Public, {.Algorithms = {Algorithm::RS256}, .Parse = {}}));
  // The public JWK written back has the members of the key, in RFC order.
  EXPECT_EQ(nw::JSONText(ec->PublicJSON()),
            R"({"kty":"EC","crv":"P-256","x":"MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4","y":"4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM","kid":"1","use":"enc"})");
  // Starts from the bare public key, with no key ID, use or algorithm attached, and must still
  // reach the RFC thumbprint.
  auto fromKey = jose::JWKFromPublicKey(r->Public);
  ASSERT_TRUE(fromKey);
  EXPECT_EQ(fromKey->ThumbprintBase64URL(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JWS, RefusedBeforeTheSignatureCheck) {
  auto ec = MustJWK(kA3JWK);
  auto rsa = MustJWK(std::string(R"({"kty":"RSA","e":"AQAB","n":")") + kA2N + "\"}");
  auto es256 = *jose::Sign(Algorithm::ES256, *ec.Private, {{"alg", "ES256"}}, "{}");
  // The token is properly signed and the header does contain the "exp" that "crit" names, so
  // neither a bad signature nor a missing member explains the refusal. Verify has to reject the
  // critical extension itself.
  auto crit = *jose::Sign(Algorithm::ES256, *ec.Private, {{"alg", "ES256"}, {"crit", {"exp"}}, {"exp", 1}}, "{}");
  // The ES256 token with its signature in DER form.
  std::string sigRaw = *nw::Base64URLDecode(es256.substr(es256.rfind('.') + 1));
  // A JWS carries an ES256 signature as r and s side by side, 32 bytes each, 64 in total.
  // Converting to DER keeps the same two numbers, so only the encoding differs from the token that
  // verifies.
  std::string der = *nw::crypto::ECDSAFromRaw(sigRaw);
  // The cut at the last dot plus one keeps header, payload and both dots, so the signed text is
  // unchanged and only the third part is replaced.
  std::string esDER = es256.substr(0, es256.rfind('.') + 1) + nw::Base64URLEncode(der);
  // PS256 in the header of a token checked with an EC key.
  std::string psHeader = nw::Base64URLEncode(R"({"alg":"PS256"})") + es256.substr(es256.find('.'));
  struct Case {
    std::string name, token;
    const jose::JWK* key;
    // An empty list adds no restriction: the DER case runs with one and still gets past the
    // algorithm check to the signature error. The row with ES384 and RS256 shows the other side,
    // where a good ES256 token is refused by the list alone.
    std::vector<Algorithm> allowed;
    const nw::Error* want;
  } cases[] = {
      {"RFC 7515 A.1 HS256", kA1Token, &rsa, {}, &jose::ErrAlgorithm},
      {"RFC 7515 A.5 none", kA5Token, &rsa, {}, &jose::ErrMalformed},  // no signature part at all
      {"none with a signature", nw::Base64URLEncode(R"({"alg":"none"})") + ".e30.AA", &rsa, {}, &jose::ErrAlgorithm},
      {"crit", crit, &ec, {}, &jose::ErrCritical},
      {"ES256 with a DER signature", esDER, &ec, {}, &jose::ErrSignature},
      {"PS256 against an EC key", psHeader, &ec, {}, &jose::ErrAlgorithm},
      {"RS256 against an EC key", kA2Token, &ec, {}, &jose::ErrAlgorithm},
      {"ES256 outside the allow-list", es256, &ec, {Algorithm::ES384, Algorithm::RS256}, &jose::ErrAlgorithm},
      {"four parts", es256 + ".x", &ec, {}, &jose::ErrMalformed},
      {"padding", es256 + "=", &ec, {}, &jose::ErrMalformed},
      {"header not an object", nw::Base64URLEncode("[1]") + es256.substr(es256.find('.')), &ec, {}, &jose::ErrMalformed},
      {"alg not a text", nw::Base64URLEncode(R"({"alg":1})") + es256.substr(es256.find('.')), &ec, {}, &jose::ErrMalformed},
  };
  for (const auto& c : cases) {
    auto r = jose::Verify(c.token, c.key->Public, {.Algorithms = c.allowed, .Parse = {}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().Message();
  }
  // The untouched token verifies with the same key, so the rows derived from it were refused for
  // what was changed in them and not for a bad starting point.
  EXPECT_TRUE(jose::Verify(es256, ec.Public));
  // The RSA key of RFC 7515 A.2 is 2048 bits; a shorter one is refused.
  auto small = nw::crypto::GenerateRSA(1024);
  // Generating the 1024-bit key works; the lower limit is applied by Sign. The message is searched
  // for its text because a refusal for some other cause would also leave the result empty.
  auto t = jose::Sign(Algorithm::RS256, *small, {}, "x");
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find("at least 2048 bits"), std::string::npos) << t.error().Message();
  // A header "alg" that disagrees with the algorithm is refused when signing.
  EXPECT_FALSE(jose::Sign(Algorithm::ES256, *ec.Private, {{"alg", "ES384"}}, "x"));
  // Oversized tokens are refused by their length.
  auto big = jose::ParseCompact(std::string(70 * 1024, 'a'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(jose::ErrMalformed));
}

TEST(JWS, HeaderMembersKeepTheCallersOrder) {
  auto ec = MustJWK(kA3JWK);
  auto t = jose::Sign(Algorithm::ES256, *ec.Private, {{"typ", "JWT"}, {"alg", "ES256"}, {"kid", "k"}}, "p");
  ASSERT_TRUE(t);
  // The part before the first dot is decoded and compared as text, so "typ" has to stay ahead of
  // "alg". That depends on ordered_json, which keeps insertion order, where plain nlohmann::json
  // would sort the names.
  EXPECT_EQ(*nw::Base64URLDecode(t->substr(0, t->find('.'))), R"({"typ":"JWT","alg":"ES256","kid":"k"})");
  // Without an "alg" from the caller, Sign puts one in front of the given members: a header with
  // only "kid" comes out as "alg", then "kid".
  auto noAlg = jose::Sign(Algorithm::ES256, *ec.Private, {{"kid", "k"}}, "p");
  EXPECT_EQ(*nw::Base64URLDecode(noAlg->substr(0, noAlg->find('.'))), R"({"alg":"ES256","kid":"k"})");
  auto jws = jose::Verify(*t, ec.Public);
  ASSERT_TRUE(jws);
  EXPECT_EQ(jws->Kid(), "k");
  EXPECT_EQ(jws->Typ(), "JWT");
  // The order survives the way back too: the first member of the verified header is still "typ".
  EXPECT_EQ(jws->Header.begin().key(), "typ");
}

TEST(JWT, ClaimsAndTimes) {
  auto ec = MustJWK(kA3JWK);
  nlohmann::ordered_json claims = {{"exp", 1300819380}, {"targetId", "t"}, {"orgId", "o"}};
  auto t = jose::SignJWT(Algorithm::ES256, *ec.Private, {{"alg", "ES256"}}, claims);
  ASSERT_TRUE(t);
  // Takes the text between the first and the last dot without either. For "aa.bb.cc" the dots are
  // at 2 and 5, so it starts at 3 and takes 5 - 2 - 1 = 2 characters, "bb".
  EXPECT_EQ(*nw::Base64URLDecode(t->substr(t->find('.') + 1, t->rfind('.') - t->find('.') - 1)),
            R"({"exp":1300819380,"targetId":"t","orgId":"o"})");
  // The "exp" in this token is long past and the call still succeeds. VerifyJWT checks the
  // signature and parses the claims; judging the times is a separate step that callers must make
  // with ValidateTimes.
  auto jwt = jose::VerifyJWT(*t, ec.Public);
  ASSERT_TRUE(jwt);
  EXPECT_EQ(jwt->Claims["targetId"], "t");
  using namespace std::chrono;
  auto exp = system_clock::from_time_t(1300819380);
  EXPECT_EQ(jwt->Registered.ExpiresAt, exp);
  struct Case {
    std::string name;
    nlohmann::ordered_json claims;
    // Each row brings its own current time, so the results do not depend on the clock of the
    // machine.
    nw::TimePoint now;
    bool requireExp;
    // Null means the claims must be accepted.
    const nw::Error* want;
  } cases[] = {
      {"before expiry", {{"exp", 1300819380}}, exp - seconds(1), false, nullptr},
      {"at expiry", {{"exp", 1300819380}}, exp, false, &jose::ErrTokenExpired},
      {"no expiry", {{"sub", "a"}}, exp, false, nullptr},
      {"no expiry, required", {{"sub", "a"}}, exp, true, &jose::ErrTokenMissingExpiry},
      {"not yet valid", {{"nbf", 1300819380}}, exp - seconds(1), false, &jose::ErrTokenNotValidYet},
      {"issued in the future", {{"iat", 1300819380.5}}, exp, false, &jose::ErrTokenUsedBeforeIssued},
  };
  for (const auto& c : cases) {
    auto reg = jose::RegisteredClaims::FromJSON(c.claims);
    ASSERT_TRUE(reg) << c.name;
    // No leeway is given, so the limits are exact: one second before "exp" passes and "exp" itself
    // is already expired. In the "iat" row the claim is only half a second after now, so the
    // fraction has to survive parsing for the refusal to happen.
    auto r = jose::ValidateTimes(*reg, {.Now = c.now, .Leeway = {}, .RequireExpiry = c.requireExp});
    if (!c.want) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.name;
    }
  }
  // Wrong claim types are malformed; "aud" may be one text or a list.
  for (auto bad : {nlohmann::ordered_json{{"exp", "soon"}}, nlohmann::ordered_json{{"sub", 1}},
                   nlohmann::ordered_json{{"aud", {1}}}, nlohmann::ordered_json{{"exp", 1e300}}})
    EXPECT_FALSE(jose::RegisteredClaims::FromJSON(bad)) << bad.dump();
  // A single text is stored as a list of one, so code that reads Audience handles one form only.
  EXPECT_EQ(*jose::RegisteredClaims::FromJSON({{"aud", "a"}})->Audience, std::vector<std::string>{"a"});
  EXPECT_EQ(jose::RegisteredClaims::FromJSON({{"aud", {"a", "b"}}})->Audience->size(), 2u);
  // A payload that is not an object is not a JWT.
  auto notJWT = jose::Sign(Algorithm::ES256, *ec.Private, {}, "[1]");
  // The signature over this payload is good, so the refusal is about the payload's shape.
  EXPECT_FALSE(jose::VerifyJWT(*notJWT, ec.Public));
}

TEST(JWK, MalformedAndUnsupported) {
  struct Case {
    std::string name, text;
    // ErrUnsupportedKey is for a well-formed key of a type or curve the library does not handle,
    // ErrMalformedKey for text that is wrong in itself. The curve is judged before the
    // coordinates: "AAAA" is only 3 bytes, yet with secp256k1 the answer is unsupported, while
    // with P-256 the same text is malformed.
    const nw::Error* want;
  } cases[] = {
      {"not JSON", "{", &jose::ErrMalformedKey},
      {"no kty", R"({"n":"AQAB"})", &jose::ErrMalformedKey},
      {"oct", R"({"kty":"oct","k":"AAAA"})", &jose::ErrUnsupportedKey},
      {"Ed448", R"({"kty":"OKP","crv":"Ed448","x":"AAAA"})", &jose::ErrUnsupportedKey},
      {"secp256k1", R"({"kty":"EC","crv":"secp256k1","x":"AAAA","y":"AAAA"})", &jose::ErrUnsupportedKey},
      {"EC off the curve", R"({"kty":"EC","crv":"P-256","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a1"})", &jose::ErrMalformedKey},
      {"EC short coordinate", R"({"kty":"EC","crv":"P-256","x":"AAAA","y":"AAAA"})", &jose::ErrMalformedKey},
      {"kid not a text", R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo","kid":7})", &jose::ErrMalformedKey},
      {"padded member", R"({"kty":"OKP","crv":"Ed25519","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="})", &jose::ErrMalformedKey},
      {"private half of another key", R"({"kty":"OKP","crv":"Ed25519","d":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"})", &jose::ErrMalformedKey},
  };
  for (const auto& c : cases) {
    auto k = jose::ParseJWK(c.text);
    ASSERT_FALSE(k) << c.name;
    EXPECT_TRUE(k.error().Is(*c.want)) << c.name << ": " << k.error().Message();
  }
  // In a set, what cannot be used is skipped; a set that is not one fails.
  auto set = jose::ParseJWKSet(std::string(R"({"keys":[{"kty":"oct","k":"AA"},7,)") + kEdJWK + "]}");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Keys.size(), 1u);
  // The two are the "oct" key and the bare number 7. Neither stops the Ed25519 key after them from
  // being loaded.
  EXPECT_EQ(set->Skipped, 2u);
  for (const char* bad : {"[]", R"({"keys":{}})", "{}", "null"}) EXPECT_FALSE(jose::ParseJWKSet(bad)) << bad;
  // Builds a set of 300 empty objects. Unusable entries alone would just be counted as skipped, so
  // what makes the whole set fail is their number.
  std::string many = R"({"keys":[)";
  for (int i = 0; i < 300; ++i) many += std::string(i ? "," : "") + "{}";
  EXPECT_FALSE(jose::ParseJWKSet(many + "]}"));
}
