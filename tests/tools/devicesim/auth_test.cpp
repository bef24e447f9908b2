/*
 * Checks how the device judges an Authorization header, with no server running. DigestHeader
 * computes a client's answer for the user root, and Check hands it to Authenticate with a method
 * and a target and keeps the kind of the outcome. The nonce has to come from the same NonceSource
 * that Check receives, because one from another source is refused. Time is passed in as a value,
 * so a test can age a nonce without waiting. The parameter parser and the challenges are called
 * directly.
 */
#include "devicesim/auth.hpp"

#include <gtest/gtest.h>

#include "devicesim/text.hpp"

namespace nw::devicesim {
namespace {

using Clock = NonceSource::Clock;

// The realm is part of the client's hash, so the nonce, the header and Authenticate have to share
// this one string.
const std::string kRealm = "VEXO_0A7700000001";

std::optional<std::string> Lookup(std::string_view user) {
  if (user == "root") return std::string("pa:ss");
  return std::nullopt;
}

// A Digest answer built the way RFC 2617 describes, with quoting as the
// caller chooses, to check that the device reads every form clients send.
std::string DigestHeader(const std::string& nonce, const std::string& method, const std::string& uri,
                         const std::string& password, bool quote_nc, bool with_qop = true) {
  std::string ha1 = Md5Hex("root:" + kRealm + ":" + password);
  std::string ha2 = Md5Hex(method + ":" + uri);
  // The device has to hash these as they were sent, so any values do if header and response agree.
  // The accepting test sends this same count three times with one nonce; a device that insisted on
  // a rising count would refuse the second.
  std::string nc = "00000002", cnonce = "0123456789abcdef";
  std::string response = with_qop ? Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                  : Md5Hex(ha1 + ":" + nonce + ":" + ha2);
  std::string h = "Digest username=\"root\", realm=\"" + kRealm + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", ";
  if (with_qop) {
    // The two forms differ in order as well as in quoting, so a reader that relied on positions
    // would fail on one of them.
    h += quote_nc ? "cnonce=\"" + cnonce + "\", nc=\"" + nc + "\", qop=\"auth\", "
                  : "nc=" + nc + ", cnonce=\"" + cnonce + "\", qop=auth, ";
  }
  h += "response=\"" + response + "\"";
  // With these, the response value is followed by a comma and not by the end of the header.
  if (quote_nc) h += ", algorithm=MD5, opaque=abc";
  return h;
}

AuthOutcome::Kind Check(const std::string& header, const std::string& method, const std::string& target,
                      Clock::time_point now, const NonceSource& nonces,
                      std::vector<AuthScheme> offered = {AuthScheme::kDigest}) {
  AuthInput in{method, target, &header};
  // The 60 seconds are the age a nonce may reach.
  return Authenticate(in, kRealm, offered, Lookup, nonces, now, std::chrono::seconds(60)).kind;
}

TEST(AuthParams, ReadsQuotedAndBareValues) {
  // The comma inside the quoted realm must not end the value: a plain split at commas would cut it
  // into two pieces.
  auto p = ParseAuthParams(R"(username="a b", realm="r,1", nc=00000001, qop="auth", opaque=xyz, stale=TRUE)");
  EXPECT_EQ(p["username"], "a b");
  EXPECT_EQ(p["realm"], "r,1");
  EXPECT_EQ(p["nc"], "00000001");
  EXPECT_EQ(p["qop"], "auth");
  EXPECT_EQ(p["opaque"], "xyz");
  EXPECT_EQ(p["stale"], "TRUE");
}

TEST(Digest, AcceptsTheFormsThatClientsSend) {
  NonceSource nonces;
  auto now = Clock::now();
  std::string nonce = nonces.Make(kRealm, now);
  const std::string uri = "/vexo-cgi/param.cgi?action=list&group=Brand";
  EXPECT_EQ(Check(DigestHeader(nonce, "GET", uri, "pa:ss", false), "GET", uri, now, nonces), AuthOutcome::Kind::kOk);
  EXPECT_EQ(Check(DigestHeader(nonce, "GET", uri, "pa:ss", true), "GET", uri, now, nonces), AuthOutcome::Kind::kOk);
  EXPECT_EQ(Check(DigestHeader(nonce, "GET", uri, "pa:ss", false, false), "GET", uri, now, nonces),
            AuthOutcome::Kind::kOk);
}

TEST(Digest, RefusesWhatDoesNotMatch) {
  NonceSource nonces, other;
  auto now = Clock::now();
  std::string nonce = nonces.Make(kRealm, now);
  const std::string uri = "/vexo-cgi/restart.cgi";
  struct Case {
    const char* name;
    std::string header;
    std::string method;
    std::string target;
  };
  // The first four headers each differ from an acceptable request in one respect. The third is
  // correct in itself, so it is refused only if its uri is compared with the target of the
  // request.
  const Case cases[] = {
      {"wrong password", DigestHeader(nonce, "GET", uri, "pass", false), "GET", uri},
      {"other method", DigestHeader(nonce, "GET", uri, "pa:ss", false), "POST", uri},
      {"uri of another request", DigestHeader(nonce, "GET", uri, "pa:ss", false), "GET", "/vexo-cgi/param.cgi"},
      {"nonce the device never made", DigestHeader(other.Make(kRealm, now), "GET", uri, "pa:ss", false), "GET", uri},
      {"garbage", "Digest nonsense", "GET", uri},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.header, c.method, c.target, now, nonces), AuthOutcome::Kind::kRejected) << c.name;
  }
}

TEST(Digest, AnOldNonceIsStale) {
  NonceSource nonces;
  // One second past the limit in Check; the time the test itself takes only adds to the age.
  auto then = Clock::now() - std::chrono::seconds(61);
  std::string nonce = nonces.Make(kRealm, then);
  const std::string uri = "/x";
  EXPECT_EQ(Check(DigestHeader(nonce, "GET", uri, "pa:ss", false), "GET", uri, Clock::now(), nonces),
            AuthOutcome::Kind::kStale);
  // A correct answer to an old nonce with a wrong password is no stale one.
  EXPECT_EQ(Check(DigestHeader(nonce, "GET", uri, "x", false), "GET", uri, Clock::now(), nonces),
            AuthOutcome::Kind::kRejected);
}

TEST(Basic, ChecksUserAndPasswordAndOnlyWhenOffered) {
  NonceSource nonces;
  auto now = Clock::now();
  // "root:pa:ss": the password may hold a colon.
  std::string good = "Basic cm9vdDpwYTpzcw==";
  EXPECT_EQ(Check(good, "GET", "/", now, nonces, {AuthScheme::kBasic}), AuthOutcome::Kind::kOk);
  EXPECT_EQ(Check("Basic cm9vdDpwYXNz", "GET", "/", now, nonces, {AuthScheme::kBasic}), AuthOutcome::Kind::kRejected);
  // Unreadable credentials of an offered scheme are rejected, not treated as absent.
  EXPECT_EQ(Check("Basic !!!", "GET", "/", now, nonces, {AuthScheme::kBasic}), AuthOutcome::Kind::kRejected);
  // Basic credentials to a Digest-only device count as none.
  EXPECT_EQ(Check(good, "GET", "/", now, nonces, {AuthScheme::kDigest}), AuthOutcome::Kind::kNone);
}

TEST(Challenges, FollowTheOfferedOrder) {
  NonceSource nonces;
  // The final true is what puts stale=TRUE into the Digest challenge.
  auto c = Challenges(kRealm, {AuthScheme::kDigest, AuthScheme::kBasic}, nonces, Clock::now(), true);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].rfind("Digest realm=\"VEXO_0A7700000001\", nonce=\"", 0), 0u) << c[0];
  EXPECT_NE(c[0].find("qop=\"auth\""), std::string::npos);
  EXPECT_NE(c[0].find("stale=TRUE"), std::string::npos);
  EXPECT_EQ(c[1], "Basic realm=\"VEXO_0A7700000001\"");
}

}  // namespace
}  // namespace nw::devicesim
