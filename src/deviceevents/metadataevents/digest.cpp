#include "deviceevents/metadataevents/digest.hpp"

#include <atomic>

#include "crypto/digest.hpp"
#include "crypto/random.hpp"
#include "host/deviceauth/digest.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {

const char* const kDefaultFallbackNonce = "5e8c0a3fQ0d41b9a27c6e83f15ad094be72c6f1d8a3b05";

namespace {

std::atomic<int64_t> nonceCount{0};

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

const std::string& Param(const DigestParams& p, const char* name) {
  static const std::string empty;
  auto it = p.find(name);
  return it == p.end() ? empty : it->second;
}

}  // namespace

std::string md5Hex(std::string_view text) { return Hex(crypto::Digest(crypto::Hash::MD5, text)); }

Result<std::string> getNonce() {
  auto b = crypto::RandomBytes(8);
  if (!b) return Unexpected(b.error());
  return Hex(*b);
}

int64_t NextNonceCount() { return nonceCount.fetch_add(1) + 1; }

Result<DigestParams> getResponseDigestComponents(const httpclient::Header& header) {
  DigestParams out;
  for (std::string_view v : header.Values("Www-Authenticate")) {
    if (!v.starts_with("Digest")) continue;
    // Values are tokens or quoted strings: a quoted qop list keeps its
    // commas. A value that does not follow the grammar adds nothing.
    auto parsed = deviceauth::ParseChallenges(v);
    if (!parsed || parsed->empty()) continue;
    for (const auto& [name, value] : parsed->front().Params) {
      if (name == "qop") {
        // "auth" when offered, else the first option.
        std::string chosen;
        for (auto& opt : Split(value, ",")) {
          std::string o(TrimSpace(opt));
          if (o == "auth" || (chosen.empty() && !o.empty())) chosen = o;
          if (o == "auth") break;
        }
        if (!chosen.empty()) out["qop"] = chosen;
      } else if (name == "nonce" || name == "realm" || name == "opaque") {
        out[name] = value;
      }
    }
  }
  for (const char* k : {"nonce", "realm"})
    if (!out.count(k)) return Err("could not find %s in digest authentication header", k);
  return out;
}

Result<std::string> buildAuthHeader(const DigestParams& p) {
  const std::string& username = Param(p, "username");
  const std::string& realm = Param(p, "realm");
  const std::string& nonce = Param(p, "nonce");
  const std::string& uri = Param(p, "uri");
  std::string ha1 = md5Hex(username + ":" + realm + ":" + Param(p, "password"));
  std::string ha2 = md5Hex(Param(p, "method") + ":" + uri);
  int64_t nc = NextNonceCount();
  auto cnonce = getNonce();
  if (!cnonce) return Unexpected(cnonce.error());
  auto qopIt = p.find("qop");
  std::string response;
  if (qopIt != p.end())
    response = md5Hex(Sprintf("%s:%s:%d:%s:%s:%s", ha1, nonce, nc, *cnonce, qopIt->second, ha2));
  else
    response = md5Hex(Sprintf("%s:%s:%s", ha1, nonce, ha2));
  std::string qop = qopIt != p.end() ? qopIt->second : "auth";
  std::string v = Sprintf(
      "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", cnonce=\"%s\", nc=\"%d\", qop=\"%s\", "
      "response=\"%s\"",
      username, realm, nonce, uri, *cnonce, nc, qop, response);
  if (auto o = p.find("opaque"); o != p.end()) v = Sprintf("%s, opaque=%s", v, o->second);
  return v;
}

}  // namespace nw::metadataevents
