/*
 * Builds and signs a JWT for an organisation from a JSON request. MintPermissionToken checks the
 * request, fills in defaults, serialises header and claims, and has Sign produce the signature
 * over their encoded text. Sign brings ECDSA signatures into the form JWS expects, and B64URL
 * encodes all three parts.
 */
#include "cloudsim/tokens.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

namespace nw::cloudsim {

namespace {

// Three bytes give four characters; a remainder of one byte gives two and of two bytes gives
// three, with no padding, as JWS requires. Example: the bytes FB FF are the indexes 62, 63 and 60,
// thus "-_8".
std::string B64URL(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended into the neighbouring bits where
    // char is signed.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += t[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
  }
  return out;
}

Expected<std::string> Sign(EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // The call with a null buffer only asks for the largest signature size; the second call signs.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return Fail("could not sign the token");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return Fail("could not sign the token");
  // A DER-encoded ECDSA signature varies in length and may be shorter than the size first
  // reported.
  sig.resize(len);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) return sig;
  // JWS wants R||S, 32 bytes each, not the DER OpenSSL gives.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  // d2i_ECDSA_SIG advances the pointer it is given, so p is a separate variable.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, long(sig.size())),
                                                           ECDSA_SIG_free);
  if (!es) return Fail("could not read the ECDSA signature");
  std::string rs(64, '\0');
  // Padding on the left keeps both numbers at fixed places: an R of 31 bytes gets one zero byte in
  // front, and S still starts at byte 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), reinterpret_cast<unsigned char*>(rs.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), reinterpret_cast<unsigned char*>(rs.data()) + 32, 32);
  return rs;
}

}  // namespace

Expected<nlohmann::json> MintPermissionToken(const Organization& org, const nlohmann::json& request) {
  if (!request.is_object()) return Fail("the request is an object");
  auto sub = request.value("sub", std::string());
  if (sub.empty()) return Fail("sub: a non-empty text");
  // Only the list itself is checked; its elements go into the token as given.
  nlohmann::json ops = request.value("operations", nlohmann::json::array({"orl_admin"}));
  if (!ops.is_array()) return Fail("operations: a list");
  auto exp = request.find("expiresInSeconds");
  int64_t expiresIn = 3600;
  if (exp != request.end()) {
    if (!exp->is_number_integer() || exp->get<int64_t>() < 0)
      return Fail("expiresInSeconds: a whole number, 0 or more");
    expiresIn = exp->get<int64_t>();
  }
  // The header's algorithm follows caKeyType, while Sign goes by the actual key, so the two must
  // agree or the token will not verify.
  bool rsa = org.caKeyType == KeyType::RSA;
  std::string alg = rsa ? "RS256" : "ES256";
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The ordered type keeps the members in the order written here; plain nlohmann::json would sort
  // them by name.
  nlohmann::ordered_json claims = {{"iss", "JWTSigner"}, {"organizationId", org.id}, {"operations", ops},
                                   {"sub", sub},         {"iat", now}};
  // With iat 1000 and the default 3600, exp is 4600. A lifetime of 0 leaves the claim out, and the
  // answer then has null for "exp".
  if (expiresIn > 0) claims["exp"] = now + expiresIn;
  nlohmann::ordered_json header = {{"alg", alg}, {"typ", "JWT"}};
  // This exact text is both signed and sent; serialising again for the answer could break the
  // signature.
  std::string input = B64URL(header.dump()) + "." + B64URL(claims.dump());
  auto sig = Sign(org.ca.key.get(), input);
  if (!sig) return Fail(sig.error());
  return nlohmann::json{{"token", input + "." + B64URL(*sig)},
                        {"alg", alg},
                        {"organization", org.id},
                        {"sub", sub},
                        {"operations", ops},
                        {"exp", expiresIn > 0 ? nlohmann::json(now + expiresIn) : nlohmann::json()}};
}

}  // namespace nw::cloudsim
