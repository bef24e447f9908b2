#include <gtest/gtest.h>

#include "host/deviceauth/digest.hpp"

namespace da = nw::deviceauth;
namespace hc = nw::httpclient;


TEST(ParseChallenges, Grammar) {
  struct Case {
    const char* in;
    const char* want;  // scheme{name=value;...}|... or "malformed"
  } cases[] = {
      {R"(Digest realm="r", nonce="n", qop="auth")", "Digest{realm=r;nonce=n;qop=auth}"},
      {R"(Digest realm="a,b", qop="auth,auth-int", nonce=abc)", "Digest{realm=a,b;qop=auth,auth-int;nonce=abc}"},
      {R"(Digest realm="say \"hi\" \\ there",nonce="n")", R"(Digest{realm=say "hi" \ there;nonce=n})"},
      {R"(Basic realm="x", Digest realm="y", nonce="z")", "Basic{realm=x}|Digest{realm=y;nonce=z}"},
      {R"(Basic realm="x", , Digest realm="y")", "Basic{realm=x}|Digest{realm=y}"},
      {"Digest", "Digest{}"},
      {"Negotiate abc123==", "Negotiate{=abc123==}"},
      {R"(  DIGEST   Realm = "r" , NONCE="n"  )", "DIGEST{realm=r;nonce=n}"},
      {R"(Digest realm="unterminated)", "malformed"},
      {R"(Digest realm=)", "Digest{=realm=}"},  // a token68, as the grammar has it
      {R"(Digest realm="r" nonce="n")", "malformed"},
      {R"(Digest ="x")", "malformed"},
      {R"(Digest realm="a)" "\r\n" R"(b")", "malformed"},
  };
  for (auto& tc : cases) {
    auto r = da::ParseChallenges(tc.in);
    std::string got;
    if (!r) {
      got = "malformed";
      EXPECT_TRUE(r.error().Is(da::ErrDigestMalformed));
    } else {
      for (size_t i = 0; i < r->size(); ++i) {
        if (i) got += "|";
        got += (*r)[i].Scheme + "{";
        for (size_t j = 0; j < (*r)[i].Params.size(); ++j)
          got += (j ? ";" : "") + (*r)[i].Params[j].first + "=" + (*r)[i].Params[j].second;
        got += "}";
      }
    }
    EXPECT_EQ(got, tc.want) << tc.in;
  }
}

TEST(GetResponseDigestComponents, ChoosesAndChecks) {
  struct Case {
    std::vector<const char*> values;
    std::string want;  // "k=v;..." or the error text
  } cases[] = {
      {{R"(Digest realm="r", nonce="n", qop="auth")"}, "nonce=n;qop=auth;realm=r"},
      {{R"(Digest realm="r", nonce="n", qop="auth-int,auth", opaque="a,b", algorithm=MD5, stale=TRUE)"},
       "nonce=n;opaque=a,b;qop=auth;realm=r;stale=TRUE"},
      {{R"(Digest realm="r", nonce="n", qop="auth-int")"}, "digest qop \"auth-int\" is not supported"},
      {{R"(Digest nonce="n")"}, "could not find realm in digest authentication header"},
      {{R"(Digest qop="auth")"}, "could not find nonce in digest authentication header"},
      {{"Digest"}, "could not find nonce in digest authentication header"},
      {{R"(digest realm="r", nonce="n")"}, "nonce=n;realm=r"},
      {{R"(Digest realm="r", nonce="sha", algorithm=SHA-256)", R"(Digest realm="r", nonce="md5", algorithm=MD5)"},
       "nonce=md5;realm=r"},
      {{R"(Digest realm="r", nonce="n", algorithm=SHA-256)"}, "digest algorithm \"SHA-256\" is not supported"},
      {{R"(Basic realm="r")", R"(Digest realm="r2", nonce="n2")"}, "nonce=n2;realm=r2"},
      {{R"(Digest realm="r, nonce="n")"}, "digest header malformed"},
      {{R"(Basic realm="r)", R"(Digest realm="r", nonce="n")"}, "nonce=n;realm=r"},
  };
  for (auto& tc : cases) {
    hc::Header h;
    for (auto v : tc.values) h.Add("Www-Authenticate", v);
    auto r = da::GetResponseDigestComponents(h);
    std::string got;
    if (!r)
      got = r.error().Message();
    else
      for (auto& [k, v] : *r) got += (got.empty() ? "" : ";") + k + "=" + v;
    EXPECT_EQ(got, tc.want) << tc.values[0];
  }
}

TEST(GetAuthMethod, FirstChallengeDecides) {
  struct Case {
    std::vector<const char*> values;
    std::optional<da::AuthMethod> want;
  } cases[] = {
      {{"basic realm=x"}, da::AuthMethod::Basic},
      {{"Digest realm=x"}, da::AuthMethod::Digest},
      {{"digest"}, da::AuthMethod::Digest},
      {{"Negotiate", "Basic realm=x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (auto& tc : cases) {
    hc::Response r = hc::MakeResponse(401);
    for (auto v : tc.values) r.Header.Add("www-authenticate", v);
    EXPECT_EQ(da::GetAuthMethod(r), tc.want);
  }
}

TEST(DigestResponse, PublishedVectors) {
  // RFC 2617 section 3.5.
  da::DigestComponents c{{"username", "Mufasa"},
                         {"realm", "testrealm@host.com"},
                         {"password", "Circle Of Life"},
                         {"nonce", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                         {"qop", "auth"},
                         {"method", "GET"},
                         {"uri", "/dir/index.html"}};
  EXPECT_EQ(da::DigestResponse(c, "00000001", "0a4f113b"), "6629fae49393a05397450978507c4ef1");
  // RFC 7616 section 3.9.1, MD5.
  da::DigestComponents c2{{"username", "Mufasa"},
                          {"realm", "http-auth@example.org"},
                          {"password", "Circle of Life"},
                          {"nonce", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
                          {"qop", "auth"},
                          {"method", "GET"},
                          {"uri", "/dir/index.html"}};
  EXPECT_EQ(da::DigestResponse(c2, "00000001", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"),
            "8ca523f5e9506fed4657c9700eebdbec");
  // RFC 2069 (no qop, with its corrected example value): MD5(HA1:nonce:HA2).
  c.erase("qop");
  c["password"] = "CircleOfLife";
  EXPECT_EQ(da::DigestResponse(c, "", ""), "1949323746fe6a43ef61f9606e7febea");
}

TEST(BuildAuthHeaderDigest, Shape) {
  da::DigestComponents c{{"username", "u"}, {"realm", "r"}, {"password", "p"}, {"nonce", "n"},
                         {"qop", "auth"},   {"method", "GET"}, {"uri", "/x"}};
  auto h = da::BuildAuthHeaderDigestWith(c, "00000002", "0123456789abcdef");
  ASSERT_TRUE(h);
  std::string resp = da::DigestResponse(c, "00000002", "0123456789abcdef");
  EXPECT_EQ(*h, "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", cnonce=\"0123456789abcdef\", "
                "nc=\"00000002\", qop=\"auth\", response=\"" + resp + "\", algorithm=MD5");
  c["opaque"] = "xyz";
  c.erase("qop");
  h = da::BuildAuthHeaderDigestWith(c, "00000003", "c");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", response=\"" +
                    da::DigestResponse(c, "", "") + "\", opaque=\"xyz\"");
  // Values are quoted strings: quotes and backslashes escaped.
  c["username"] = "a\"b\\c";
  h = da::BuildAuthHeaderDigestWith(c, "1", "c");
  ASSERT_TRUE(h);
  EXPECT_NE(h->find(R"(username="a\"b\\c")"), std::string::npos) << *h;
  auto parsed = da::ParseChallenges(*h);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*(*parsed)[0].Param("username"), "a\"b\\c");
  // Line breaks cannot be quoted: refused.
  for (const char* key : {"username", "realm", "nonce", "opaque", "uri"}) {
    auto bad = c;
    bad[key] = "x\r\nX-Injected: 1";
    auto r = da::BuildAuthHeaderDigestWith(bad, "1", "c");
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().Message().find(key), std::string::npos) << r.error().Message();
  }
}

TEST(BuildAuthHeaderDigest, ConsecutiveNonceCounts) {
  da::DigestComponents c{{"username", "u"}, {"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}, {"uri", "/"}};
  auto a = da::BuildAuthHeaderDigest(c);
  auto b = da::BuildAuthHeaderDigest(c);
  ASSERT_TRUE(a && b);
  auto nc = [](const std::string& h) {
    auto p = da::ParseChallenges(h);
    return std::stoll(*(*p)[0].Param("nc"), nullptr, 16);
  };
  EXPECT_EQ(nc(*b), nc(*a) + 1);
  EXPECT_GE(nc(*a), 2);
  auto p = da::ParseChallenges(*a);
  EXPECT_EQ((*p)[0].Param("cnonce")->size(), 16u);
  EXPECT_EQ((*p)[0].Param("nc")->size(), 8u);
}

TEST(BasicAuthorization, Encodes) {
  EXPECT_EQ(da::BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(da::BasicAuthorization("", ""), "Basic Og==");
}
