#include "host/deviceauth/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::deviceauth {

const Error ErrDigestMalformed = Error::Sentinel("digest header malformed");

std::string_view EnumName(AuthMethod m) { return m == AuthMethod::Basic ? "Basic" : "Digest"; }

const std::string* Challenge::Param(std::string_view name) const {
  for (auto& [n, v] : Params)
    if (n == name) return &v;
  return nullptr;
}

namespace {

using httpclient::IsTokenChar;

// A cursor over one header value.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool End() const { return p_ >= s_.size(); }
  char Peek() const { return End() ? '\0' : s_[p_]; }
  size_t Pos() const { return p_; }
  void Seek(size_t p) { p_ = p; }
  void SkipSpace() {
    while (!End() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  // Spaces and the empty list elements that RFC 9110 lists allow.
  void SkipSpaceAndCommas() {
    while (!End() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == ',')) ++p_;
  }
  std::string_view Token() {
    size_t b = p_;
    while (!End() && IsTokenChar(s_[p_])) ++p_;
    return s_.substr(b, p_ - b);
  }
  // A token68 may end in "=" signs (as Base64 does).
  std::string_view Token68() {
    size_t b = p_;
    while (!End() && (IsTokenChar(s_[p_]) || s_[p_] == '/')) ++p_;
    while (!End() && s_[p_] == '=') ++p_;
    return s_.substr(b, p_ - b);
  }
  bool Quoted(std::string& out) {
    if (Peek() != '"') return false;
    ++p_;
    while (!End()) {
      char c = s_[p_++];
      if (c == '"') return true;
      if (c == '\\') {
        if (End()) return false;
        c = s_[p_++];
      }
      if (c == '\r' || c == '\n' || c == '\0') return false;
      out += c;
    }
    return false;  // no closing quote
  }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

std::string Hex(const unsigned char* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += k[d[i] >> 4];
    out += k[d[i] & 15];
  }
  return out;
}

std::string MD5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return Hex(md, len);
}

std::string Get(const DigestComponents& c, const char* k) {
  auto it = c.find(k);
  return it == c.end() ? "" : it->second;
}

std::atomic<int64_t> nonceCount{1};

}  // namespace

Result<std::vector<Challenge>> ParseChallenges(std::string_view value) {
  std::vector<Challenge> out;
  Scanner s(value);
  s.SkipSpaceAndCommas();
  while (!s.End()) {
    Challenge ch;
    ch.Scheme = std::string(s.Token());
    if (ch.Scheme.empty()) return Unexpected(ErrDigestMalformed);
    bool spaced = s.Peek() == ' ' || s.Peek() == '\t';
    s.SkipSpace();
    if (!s.End() && s.Peek() != ',' && !spaced) return Unexpected(ErrDigestMalformed);
    // Parameters until the text ends or the next challenge's scheme.
    while (!s.End() && s.Peek() != ',') {
      size_t mark = s.Pos();
      if (ch.Params.empty()) {
        // A token68 (Basic's credentials form) stands alone.
        std::string_view t = s.Token68();
        s.SkipSpace();
        if (!t.empty() && (s.End() || s.Peek() == ',')) {
          ch.Params.emplace_back("", std::string(t));
          break;
        }
        s.Seek(mark);
      }
      std::string_view name = s.Token();
      s.SkipSpace();
      if (name.empty() || s.Peek() != '=') return Unexpected(ErrDigestMalformed);
      s.Seek(s.Pos() + 1);
      s.SkipSpace();
      std::string v;
      if (s.Peek() == '"') {
        if (!s.Quoted(v)) return Unexpected(ErrDigestMalformed);
      } else {
        v = std::string(s.Token());
        if (v.empty()) return Unexpected(ErrDigestMalformed);
      }
      ch.Params.emplace_back(ToLower(name), std::move(v));
      s.SkipSpace();
      if (s.End()) break;
      if (s.Peek() != ',') return Unexpected(ErrDigestMalformed);
      // After the comma: another parameter, or the next challenge.
      s.SkipSpaceAndCommas();
      size_t next = s.Pos();
      std::string_view tok = s.Token();
      s.SkipSpace();
      bool param = !tok.empty() && s.Peek() == '=';
      s.Seek(next);
      if (!param) break;
    }
    out.push_back(std::move(ch));
    s.SkipSpaceAndCommas();
  }
  return out;
}

std::optional<AuthMethod> GetAuthMethod(const httpclient::Response& response) {
  auto values = response.Header.Values("Www-Authenticate");
  if (values.empty()) return std::nullopt;
  std::string v = ToLower(values.front());
  if (v.starts_with("basic")) return AuthMethod::Basic;
  if (v.starts_with("digest")) return AuthMethod::Digest;
  return std::nullopt;
}

Result<DigestComponents> GetResponseDigestComponents(const httpclient::Header& header) {
  const Challenge* chosen = nullptr;
  std::vector<Challenge> all;
  bool sawDigest = false;
  std::string otherAlgorithm;
  for (auto v : header.Values("Www-Authenticate")) {
    auto parsed = ParseChallenges(v);
    if (!parsed) {
      // Only a broken Digest challenge matters here.
      if (ToLower(TrimSpace(v)).starts_with("digest")) return Unexpected(parsed.error());
      continue;
    }
    for (auto& c : *parsed) all.push_back(std::move(c));
  }
  for (auto& c : all) {
    if (!EqualFold(c.Scheme, "Digest")) continue;
    sawDigest = true;
    const std::string* alg = c.Param("algorithm");
    if (alg && !EqualFold(*alg, "MD5")) {
      if (otherAlgorithm.empty()) otherAlgorithm = *alg;
      continue;
    }
    chosen = &c;
    break;
  }
  if (!chosen && sawDigest && !otherAlgorithm.empty())
    return Err("digest algorithm %q is not supported", otherAlgorithm);
  DigestComponents out;
  if (chosen) {
    for (const char* k : {"nonce", "realm", "opaque", "stale"})
      if (const std::string* v = chosen->Param(k)) out[k] = *v;
    if (const std::string* q = chosen->Param("qop"); q && !TrimSpace(*q).empty()) {
      bool auth = false;
      for (auto& opt : Split(*q, ","))
        if (EqualFold(TrimSpace(opt), "auth")) auth = true;
      if (!auth) return Err("digest qop %q is not supported", *q);
      out["qop"] = "auth";
    }
  }
  for (const char* k : {"nonce", "realm"})
    if (!out.count(k)) return Err("could not find %s in digest authentication header", k);
  return out;
}

void AddRequestDigestComponents(DigestComponents& c, const httpclient::Request& request, std::string_view username,
                                std::string_view password) {
  c["uri"] = request.RequestURI();
  c["method"] = request.Method.empty() ? "GET" : request.Method;
  c["username"] = std::string(username);
  c["password"] = std::string(password);
}

std::string DigestResponse(const DigestComponents& c, std::string_view nc, std::string_view cnonce) {
  std::string ha1 = MD5Hex(Get(c, "username") + ":" + Get(c, "realm") + ":" + Get(c, "password"));
  std::string ha2 = MD5Hex(Get(c, "method") + ":" + Get(c, "uri"));
  if (c.count("qop"))
    return MD5Hex(ha1 + ":" + Get(c, "nonce") + ":" + std::string(nc) + ":" + std::string(cnonce) + ":" +
                  Get(c, "qop") + ":" + ha2);
  return MD5Hex(ha1 + ":" + Get(c, "nonce") + ":" + ha2);
}

Result<std::string> BuildAuthHeaderDigestWith(const DigestComponents& c, std::string_view nc,
                                              std::string_view cnonce) {
  bool qop = c.count("qop") != 0;
  std::vector<std::pair<const char*, std::string>> params = {
      {"username", Get(c, "username")}, {"realm", Get(c, "realm")}, {"nonce", Get(c, "nonce")}, {"uri", Get(c, "uri")}};
  if (qop) {
    params.emplace_back("cnonce", std::string(cnonce));
    params.emplace_back("nc", std::string(nc));
    params.emplace_back("qop", Get(c, "qop"));
  }
  params.emplace_back("response", DigestResponse(c, nc, cnonce));
  std::string out = "Digest ";
  for (size_t i = 0; i < params.size(); ++i) {
    auto q = QuoteDigestValue(params[i].first, params[i].second);
    if (!q) return Unexpected(q.error());
    if (i) out += ", ";
    out += params[i].first;
    out += '=';
    out += *q;
  }
  if (qop) out += ", algorithm=MD5";
  if (c.count("opaque")) {
    auto q = QuoteDigestValue("opaque", Get(c, "opaque"));
    if (!q) return Unexpected(q.error());
    out += ", opaque=" + *q;
  }
  return out;
}

int64_t NextNonceCount() { return nonceCount.fetch_add(1) + 1; }

Result<std::string> QuoteDigestValue(std::string_view name, std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return Err("digest %s contains a line break or NUL", name);
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string NewCnonce() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) == 1) return Hex(raw, sizeof raw);
  nw::log::Warn("Failed to read nonce");
  return "";
}

Result<std::string> BuildAuthHeaderDigest(const DigestComponents& c) {
  return BuildAuthHeaderDigestWith(c, Sprintf("%08x", NextNonceCount()), NewCnonce());
}

std::string BasicAuthorization(std::string_view username, std::string_view password) {
  std::string plain = std::string(username) + ":" + std::string(password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

}  // namespace nw::deviceauth
