/*
 * Checks Authorization headers and writes the challenges that invite them. Authenticate picks the
 * scheme and hands over to CheckBasic or CheckDigest, which fetch the password through the
 * caller's lookup. Challenges puts nonces from NonceSource::Make into its Digest values, and
 * CheckDigest later has the same NonceSource verify what the client sends back. The only lasting
 * state is the key inside NonceSource, so one instance must serve both steps.
 */
#include "devicesim/auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "devicesim/text.hpp"
#include "util/strings.hpp"

namespace nw::devicesim {

// Walks the text once, one name=value pair per round. `Realm="a, b", nc=1` gives realm "a, b" and
// nc "1": a comma inside quotes does not end the value. When a name occurs twice, the later value
// wins.
std::map<std::string, std::string> ParseAuthParams(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto skip_blank = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
  };
  for (;;) {
    skip_blank();
    if (i >= text.size()) break;
    size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ',' && text[i] != ' ') ++i;
    std::string name = ToLower(text.substr(name_start, i - name_start));
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') {
      // A bare token carries no value; skip to the next comma.
      while (i < text.size() && text[i] != ',') ++i;
      continue;
    }
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      // If the closing quote is absent, the rest of the text is the value.
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      if (i < text.size()) ++i;  // closing quote
    } else {
      // An unquoted value runs to the next comma, not to the next blank; only the blanks around it
      // are trimmed.
      size_t start = i;
      while (i < text.size() && text[i] != ',') ++i;
      value = std::string(TrimSpace(text.substr(start, i - start)));
    }
    if (!name.empty()) out[name] = value;
  }
  return out;
}

// The key is drawn once per instance, so a nonce made by another NonceSource, for example before a
// restart, is invalid rather than stale.
NonceSource::NonceSource() : key_(RandomHex(32)) {}

// The realm is part of the message, which binds a nonce to one realm. Keeping 12 of the 32 HMAC
// bytes gives 24 hex characters, a length Verify counts on.
std::string NonceSource::Mac(std::string_view realm, std::string_view stamp) const {
  std::string msg = std::string(realm) + ":" + std::string(stamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  return HexEncode(md, std::min<unsigned int>(len, 12));
}

std::string NonceSource::Make(std::string_view realm, Clock::time_point now) const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Sixteen hex digits and the terminating null. The fixed width lets Verify split the nonce by
  // position: 16 characters of time, then 24 of MAC, 40 in all.
  char stamp[17];
  std::snprintf(stamp, sizeof stamp, "%016" PRIx64, static_cast<uint64_t>(us));
  return std::string(stamp) + Mac(realm, stamp);
}

NonceSource::Check NonceSource::Verify(std::string_view nonce, std::string_view realm, Clock::time_point now,
                                       std::chrono::seconds lifetime) const {
  // The length comes first, since the cuts below rely on it.
  if (nonce.size() != 16 + 24) return Check::kInvalid;
  std::string_view stamp = nonce.substr(0, 16);
  // The MAC is checked before the time is read, so kStale is only given for a nonce made with this
  // key and realm.
  if (!ConstantTimeEqual(Mac(realm, stamp), nonce.substr(16))) return Check::kInvalid;
  uint64_t us = 0;
  // Reads the digits back in base 16: "1f" at the end adds 1 * 16 + 15 = 31.
  for (char c : stamp) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) return Check::kInvalid;
    us = us * 16 + static_cast<uint64_t>(v);
  }
  if (lifetime.count() <= 0) return Check::kValid;
  auto issued = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
  // A nonce exactly as old as the lifetime still counts as valid.
  if (now - issued > lifetime) return Check::kStale;
  return Check::kValid;
}

namespace {

bool Offers(const std::vector<AuthScheme>& offered, AuthScheme s) {
  return std::find(offered.begin(), offered.end(), s) != offered.end();
}

AuthOutcome Rejected(std::string user) { return {AuthOutcome::Kind::kRejected, std::move(user)}; }

AuthOutcome CheckBasic(std::string_view token, const PasswordLookup& lookup) {
  auto decoded = Base64Decode(TrimSpace(token));
  if (!decoded) return Rejected("");
  // Only the first colon separates: "bob:a:b" is the user bob with the password "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return Rejected("");
  std::string user = decoded->substr(0, colon);
  auto password = lookup(user);
  if (!password || !ConstantTimeEqual(*password, decoded->substr(colon + 1))) return Rejected(user);
  return {AuthOutcome::Kind::kOk, user};
}

// Recomputes the response from the stored password and compares. The nonce is judged last, so a
// client hears "stale" only after showing that it knows the password; otherwise it is plainly
// rejected.
AuthOutcome CheckDigest(std::string_view params_text, const AuthInput& in, std::string_view realm,
                        const PasswordLookup& lookup, const NonceSource& nonces, NonceSource::Clock::time_point now,
                        std::chrono::seconds lifetime) {
  auto p = ParseAuthParams(params_text);
  // The lookups below may insert empty entries into p, but std::map keeps references to its
  // elements valid, so user and qop stay usable.
  const std::string& user = p["username"];
  if (user.empty() || p["realm"] != realm || p["nonce"].empty() || p["response"].empty()) return Rejected(user);
  // A missing algorithm means MD5.
  if (!p["algorithm"].empty() && !EqualFold(p["algorithm"], "MD5")) return Rejected(user);
  // The uri directive must name the request itself.
  if (p["uri"] != in.target) return Rejected(user);
  auto password = lookup(user);
  if (!password) return Rejected(user);
  std::string ha1 = Md5Hex(user + ":" + std::string(realm) + ":" + *password);
  std::string ha2 = Md5Hex(std::string(in.method) + ":" + p["uri"]);
  std::string expected;
  const std::string& qop = p["qop"];
  // Without qop the older, shorter form applies, which leaves out nc and cnonce. With "auth" both
  // go into the hash and must be present.
  if (qop.empty()) {
    expected = Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
  } else if (qop == "auth") {
    if (p["nc"].empty() || p["cnonce"].empty()) return Rejected(user);
    expected = Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" + qop + ":" + ha2);
  } else {
    return Rejected(user);
  }
  // Lower-casing lets clients send their hex digits in either case.
  if (!ConstantTimeEqual(expected, ToLower(p["response"]))) return Rejected(user);
  switch (nonces.Verify(p["nonce"], realm, now, lifetime)) {
    case NonceSource::Check::kValid:
      return {AuthOutcome::Kind::kOk, user};
    case NonceSource::Check::kStale:
      return {AuthOutcome::Kind::kStale, user};
    case NonceSource::Check::kInvalid:
      break;
  }
  return Rejected(user);
}

}  // namespace

AuthOutcome Authenticate(const AuthInput& in, std::string_view realm, const std::vector<AuthScheme>& offered,
                         const PasswordLookup& lookup, const NonceSource& nonces, NonceSource::Clock::time_point now,
                         std::chrono::seconds nonce_lifetime) {
  if (in.authorization == nullptr) return {};
  std::string_view value = TrimSpace(*in.authorization);
  // A value without a blank is all scheme: substr with npos takes the whole text, and the
  // parameters are empty.
  size_t blank = value.find(' ');
  std::string_view scheme = value.substr(0, blank);
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
  if (EqualFold(scheme, "Digest") && Offers(offered, AuthScheme::kDigest)) {
    return CheckDigest(rest, in, realm, lookup, nonces, now, nonce_lifetime);
  }
  if (EqualFold(scheme, "Basic") && Offers(offered, AuthScheme::kBasic)) return CheckBasic(rest, lookup);
  // A scheme the device does not offer counts as no credentials at all.
  return {};
}

// Each Digest entry gets a nonce stamped with now. The stale mark goes on Digest alone; it tells
// the client to retry with the new nonce and the same password instead of asking the user again.
std::vector<std::string> Challenges(std::string_view realm, const std::vector<AuthScheme>& offered,
                                    const NonceSource& nonces, NonceSource::Clock::time_point now, bool stale) {
  std::vector<std::string> out;
  for (AuthScheme s : offered) {
    if (s == AuthScheme::kDigest) {
      std::string v = "Digest realm=\"" + std::string(realm) + "\", nonce=\"" + nonces.Make(realm, now) +
                      "\", algorithm=MD5, qop=\"auth\"";
      if (stale) v += ", stale=TRUE";
      out.push_back(std::move(v));
    } else {
      out.push_back("Basic realm=\"" + std::string(realm) + "\"");
    }
  }
  return out;
}

}  // namespace nw::devicesim
