// Digest parameters of a challenge and the Authorization value.

#include "deviceevents/metadataevents/digest.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "util/format.hpp"

namespace nw::metadataevents {
namespace {

httpclient::Header Challenge(std::string v) {
  httpclient::Header h;
  h.Add("WWW-Authenticate", v);
  return h;
}

// Splits a header value into names and unquoted values. The quoted form is tried first, so a comma
// inside quotes stays in the value; a name that occurs twice keeps its last value.
std::map<std::string, std::string> Fields(const std::string& value) {
  std::map<std::string, std::string> out;
  std::regex re(R"re((\w+)=("([^"]*)"|[^,\s]+))re");
  // Group 3 takes part only in the quoted form. Asking whether it matched, not whether it is
  // empty, turns x="" into an empty value instead of two quote characters.
  for (auto it = std::sregex_iterator(value.begin(), value.end(), re); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
  return out;
}

TEST(Challenge, Parameters) {
  struct Case {
    std::string value;
    DigestParams want;
    // An empty err marks a row that must parse. The whole map is compared, so stale must be absent
    // from the result and a qop of auth,auth-int must come back as auth. A bare Digest lacks both
    // parameters and reports the nonce, so that one is checked before the realm.
    std::string err;
  } cases[] = {
      {R"(Digest realm="r1", nonce="n1", qop="auth")", {{"realm", "r1"}, {"nonce", "n1"}, {"qop", "auth"}}, ""},
      {R"(Digest realm="r", nonce="n", qop="auth,auth-int", opaque="op")",
       {{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}, {"opaque", "op"}}, ""},
      {R"(Digest realm="a,b", nonce="n", stale=FALSE)", {{"realm", "a,b"}, {"nonce", "n"}}, ""},
      {R"(Digest realm="r")", {}, "could not find nonce in digest authentication header"},
      {R"(Digest nonce="n")", {}, "could not find realm in digest authentication header"},
      {R"(digest realm="r", nonce="n")", {}, "could not find nonce in digest authentication header"},
      {R"(Basic realm="r")", {}, "could not find nonce in digest authentication header"},
      {"Digest", {}, "could not find nonce in digest authentication header"},
      {R"(Digest realm="r", nonce=)", {}, "could not find nonce in digest authentication header"},
  };
  for (const auto& c : cases) {
    auto got = getResponseDigestComponents(Challenge(c.value));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().Message(), c.err) << c.value;
    }
  }
}

// The Basic value in the middle must not make the call fail, although on its own it is an error.
TEST(Challenge, LaterValueReplaces) {
  httpclient::Header h;
  h.Add("WWW-Authenticate", R"(Digest realm="r1", nonce="n1")");
  h.Add("WWW-Authenticate", R"(Basic realm="b")");
  h.Add("WWW-Authenticate", R"(Digest realm="r2", nonce="n2")");
  auto got = getResponseDigestComponents(h);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["realm"], "r2");
  EXPECT_EQ((*got)["nonce"], "n2");
}

TEST(AuthHeader, FormsAndResponse) {
  DigestParams p{{"realm", "R"}, {"nonce", "N"}, {"qop", "auth"}, {"uri", "/x?y=1"}, {"method", "GET"},
                 {"username", "root"}, {"password", "pw"}};
  auto v = buildAuthHeader(p);
  ASSERT_TRUE(v);
  auto f = Fields(*v);
  // The prefix stops at the opening quote of cnonce, whose value the test can't know beforehand.
  ASSERT_TRUE(v->starts_with("Digest username=\"root\", realm=\"R\", nonce=\"N\", uri=\"/x?y=1\", cnonce=\""));
  EXPECT_TRUE(std::regex_match(f["cnonce"], std::regex("[0-9a-f]{16}")));
  // Fields drops the quotes, so the quoted form of nc has to be looked for in the raw value.
  EXPECT_NE(v->find(Sprintf("nc=\"%s\"", f["nc"])), std::string::npos);
  std::string ha1 = md5Hex("root:R:pw"), ha2 = md5Hex("GET:/x?y=1");
  // nc and cnonce are read back from the header, as the expected response depends on what this
  // call chose.
  EXPECT_EQ(f["response"], md5Hex(ha1 + ":N:" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2));
  EXPECT_EQ(f["qop"], "auth");

  // Without qop: the RFC 2069 response, while the value still names qop.
  p.erase("qop");
  p["opaque"] = "OP";
  auto w = buildAuthHeader(p);
  ASSERT_TRUE(w);
  auto g = Fields(*w);
  // ha1 and ha2 still apply, because only qop and opaque changed in p.
  EXPECT_EQ(g["response"], md5Hex(ha1 + ":N:" + ha2));
  EXPECT_EQ(g["qop"], "auth");
  EXPECT_TRUE(w->ends_with(", opaque=OP"));
  // Counts follow one another, for any device.
  EXPECT_EQ(std::stoll(g["nc"]), std::stoll(f["nc"]) + 1);
}

// The response checks above use md5Hex on the expected side too, so they would miss an error in
// it; this fixed digest does not.
TEST(AuthHeader, Md5Hex) { EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e"); }

}  // namespace
}  // namespace nw::metadataevents
