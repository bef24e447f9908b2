/*
 * Puts a computed digest credential into RTSP requests on their way through the tunnel. Write
 * decodes a chunk, replaceDigest finds the request line and the placeholder line, authorize builds
 * the new line from a challenge's realm and nonce, and the result goes encoded to
 * destinationWriter. An unfinished line and the last request seen are kept between chunks, so one
 * rewriter serves one stream and its chunks must come in order.
 */
#include "deviceevents/metadataevents/rewriter.hpp"

#include <array>

#include "host/deviceauth/digest.hpp"
#include "http/url.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kPlaceholder = "Authorization: Digest";
constexpr std::array<std::string_view, 8> kMethodPrefixes = {"DESC", "SETU", "OPTI", "PLAY",
                                                             "TEAR", "PAUS", "GET_", "SET_"};
constexpr std::array<std::string_view, 8> kMethods = {"OPTIONS",  "DESCRIBE",      "SETUP",        "PLAY",
                                                      "PAUSE",    "TEARDOWN",      "GET_PARAMETER", "SET_PARAMETER"};

// The piece after the last CRLF is kept even when empty, so that Join restores the text exactly:
// "a\r\nb\r\n" gives "a", "b" and "". The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> SplitCRLF(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(kCRLF, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 2;
  }
}

}  // namespace

std::string FallbackChallenge(std::string_view realm, std::string_view nonce) {
  return Sprintf("WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", stale=FALSE", realm, nonce);
}

// The line must split at spaces into exactly three parts, the first a known method in capitals.
// Scheme and host are left out of the URI: a request for path /live with query x=1 gives
// "/live?x=1", and authorize both hashes and sends that form.
std::optional<rtspResource> getRtspResource(std::string_view line) {
  auto parts = Split(line, " ");
  if (parts.size() != 3) return std::nullopt;
  bool known = false;
  for (auto m : kMethods) known = known || parts[0] == m;
  if (!known) return std::nullopt;
  auto u = http::ParseURL(parts[1]);
  if (!u) return std::nullopt;
  std::string uri = u->EscapedPath();
  if (!u->RawQuery.empty()) uri += "?" + u->RawQuery;
  if (auto hash = parts[1].find('#'); hash != std::string::npos) uri += parts[1].substr(hash);
  return rtspResource{parts[0], uri};
}

Result<std::map<std::string, std::string>> getPartsValues(std::string_view text, const std::vector<std::string>& wanted) {
  std::map<std::string, std::string> found;
  // Values are tokens or quoted strings (a quoted value may hold commas).
  auto parsed = deviceauth::ParseChallenges("Digest " + std::string(text));
  // `text` must hold exactly one challenge. When it does not, the loop only looks for a part to
  // name in the error; if each part has a '=', the first wanted name is reported instead.
  if (!parsed || parsed->size() != 1) {
    // Name the first part that is not "name=value", as the plain split sees it.
    for (auto& part : Split(text, ",")) {
      auto eq = part.find('=');
      if (eq == std::string::npos) {
        // The pieces of the split, as a bracketed list of quoted texts.
        return Err("authline split gave '%s', part was '%s', complete line was '%s'", Sprintf("[%q]", part), part,
                   text);
      }
    }
    return Err("could not find digest component %s in parts", wanted.empty() ? "" : wanted.front());
  }
  // emplace keeps the first value if a wanted name comes twice.
  for (const auto& [name, value] : parsed->front().Params)
    if (HasString(wanted, name)) found.emplace(name, value);
  for (const auto& w : wanted)
    if (!found.count(w)) return Err("could not find digest component %s in parts", w);
  return found;
}

Result<std::string> rtspPostRewriter::authorize(const rtspResource& res, std::string_view placeholder) {
  std::string challenge;
  if (p_.useLineTransformer) {
    // The session may have no challenge yet; the assumed one then supplies the realm and the
    // fallback nonce.
    std::optional<std::string> c = p_.session ? p_.session->getChallenge(p_.ctx) : std::nullopt;
    challenge = c ? *c : FallbackChallenge(p_.realm, p_.fallbackNonce);
  } else {
    challenge = std::string(placeholder);
  }
  std::string_view text = challenge;
  if (text.starts_with("WWW-Authenticate: Digest ")) text.remove_prefix(25);
  auto parts = getPartsValues(text, {"realm", "nonce"});
  if (!parts) return Err("could not extract data from challenge while RTSP parsing: %s", parts.error());
  const std::string& realm = (*parts)["realm"];
  const std::string& nonce = (*parts)["nonce"];
  // Digest without qop: MD5(HA1:nonce:HA2), with no client nonce or counter. The password is asked
  // for on each call, so a changed one takes effect with the next request.
  std::string ha1 = md5Hex(p_.username + ":" + realm + ":" + (p_.getPassword ? p_.getPassword() : ""));
  std::string ha2 = md5Hex(res.method + ":" + res.uri);
  std::string response = md5Hex(ha1 + ":" + nonce + ":" + ha2);
  return Sprintf("%s username=\"%s\", realm=\"%s\", algorithm=\"MD5\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                 kPlaceholder, p_.username, realm, nonce, res.uri, response);
}

Result<std::string> rtspPostRewriter::replaceDigest(std::string_view chunk) {
  std::string joined = incompleteLine_.value_or("");
  incompleteLine_.reset();
  joined.append(chunk);
  std::vector<std::string_view> lines = SplitCRLF(joined);
  bool heldBack = false;
  if (!std::string_view(joined).ends_with(kCRLF)) {
    bool request = false;
    // Tests the new chunk, not the joined text: only a chunk that begins a request has its
    // unfinished last line held back. If it ends in "...\r\nAuthoriz", "Authoriz" waits for the
    // next chunk and the lines before it go out now.
    for (auto p : kMethodPrefixes) request = request || chunk.starts_with(p);
    if (request) {
      // Copied, because the views in `lines` die with `joined`.
      incompleteLine_ = std::string(lines.back());
      lines.pop_back();
      heldBack = true;
    }
  }
  // A chunk that continues a request has no request line in front, so the method and URI found
  // earlier stay in force for its placeholder line.
  if (!lines.empty())
    if (auto r = getRtspResource(lines.front())) rtspResource_ = std::move(r);
  std::vector<std::string> out(lines.begin(), lines.end());
  if (rtspResource_) {
    for (auto& line : out) {
      if (line.size() > 20 && line.starts_with(kPlaceholder)) {
        auto replaced = authorize(*rtspResource_, line);
        if (!replaced) return Unexpected(replaced.error());
        line = std::move(*replaced);
        break;
      }
    }
  }
  std::string result = Join(out, kCRLF);
  // The lines before a held-back one keep their ends.
  if (heldBack && !out.empty()) result.append(kCRLF);
  return result;
}

Result<void> rtspPostRewriter::Write(std::string_view chunk) {
  // Each chunk is decoded on its own and so must be complete Base64. A decoding or rewriting error
  // returns before anything of the chunk is sent.
  auto decoded = Base64Decode(chunk);
  if (!decoded) return Unexpected(decoded.error());
  auto rewritten = replaceDigest(*decoded);
  if (!rewritten) return Unexpected(rewritten.error());
  return p_.destinationWriter(Base64Encode(*rewritten));
}

}  // namespace nw::metadataevents
