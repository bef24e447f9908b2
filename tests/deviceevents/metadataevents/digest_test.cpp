// Digest parameters, the Authorization value and the generic path.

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

std::map<std::string, std::string> Fields(const std::string& value) {
  std::map<std::string, std::string> out;
  std::regex re(R"re((\w+)=("([^"]*)"|[^,\s]+))re");
  for (auto it = std::sregex_iterator(value.begin(), value.end(), re); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
  return out;
}

TEST(Challenge, Parameters) {
  struct Case {
    std::string value;
    DigestParams want;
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
  ASSERT_TRUE(v->starts_with("Digest username=\"root\", realm=\"R\", nonce=\"N\", uri=\"/x?y=1\", cnonce=\""));
  EXPECT_TRUE(std::regex_match(f["cnonce"], std::regex("[0-9a-f]{16}")));
  EXPECT_NE(v->find(Sprintf("nc=\"%s\"", f["nc"])), std::string::npos);
  std::string ha1 = md5Hex("root:R:pw"), ha2 = md5Hex("GET:/x?y=1");
  EXPECT_EQ(f["response"], md5Hex(ha1 + ":N:" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2));
  EXPECT_EQ(f["qop"], "auth");

  // Without qop: the RFC 2069 response, while the value still names qop.
  p.erase("qop");
  p["opaque"] = "OP";
  auto w = buildAuthHeader(p);
  ASSERT_TRUE(w);
  auto g = Fields(*w);
  EXPECT_EQ(g["response"], md5Hex(ha1 + ":N:" + ha2));
  EXPECT_EQ(g["qop"], "auth");
  EXPECT_TRUE(w->ends_with(", opaque=OP"));
  // Counts follow one another, for any device.
  EXPECT_EQ(std::stoll(g["nc"]), std::stoll(f["nc"]) + 1);
}

TEST(AuthHeader, Md5Hex) { EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e"); }

TEST(ContentLength, Forms) {
  httpclient::Request r;
  r.ContentLength = 7;
  EXPECT_EQ(getContentLength(r), 7);
  r.Header.Set("Content-Length", "12");
  EXPECT_EQ(getContentLength(r), 12);
  r.Header.Set("Content-Length", "x");
  EXPECT_EQ(getContentLength(r), -1);
}

// A transport that records requests and answers from a script.
struct Recorder {
  struct Seen {
    std::string method, body, auth, extra;
    int64_t length;
  };
  std::vector<Seen> seen;
  std::function<httpclient::Response(const httpclient::Request&, int)> answer;
  std::shared_ptr<httpclient::RoundTripper> Transport() {
    return httpclient::RoundTripperFunc([this](httpclient::Request& r) -> Result<httpclient::Response> {
      std::string body;
      if (r.Body) {
        char buf[512];
        while (true) {
          auto n = r.Body->Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
      }
      seen.push_back({r.Method, body, std::string(r.Header.Get("Authorization")), std::string(r.Header.Get("X-Extra")),
                      r.ContentLength});
      return answer(r, static_cast<int>(seen.size()));
    });
  }
};

httpclient::Response Unauthorized() {
  return httpclient::MakeResponse(401, "", {{"WWW-Authenticate", R"(Digest realm="R", nonce="N", qop="auth")"}});
}

TEST(Generic, GetAnsweredAfterProbeAlone) {
  Recorder rec;
  rec.answer = [](const httpclient::Request&, int) { return httpclient::MakeResponse(200, "ok"); };
  DigestHandler h({.Generic = rec.Transport()});
  auto r = h.DoDigestAuth({.Method = "GET", .URL = "http://127.0.0.1:1/x"}, "u", [] { return "p"; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 200);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].auth, "");
}

TEST(Generic, ChallengeAnsweredOnce) {
  Recorder rec;
  bool asked = false;
  rec.answer = [](const httpclient::Request&, int n) {
    return n == 1 ? Unauthorized() : httpclient::MakeResponse(200, "in");
  };
  DigestHandler h({.Generic = rec.Transport()});
  httpclient::Request req{.Method = "POST", .URL = "http://127.0.0.1:1/x"};
  req.SetBody("small");
  req.Header.Set("X-Extra", "kept");
  auto r = h.DoDigestAuth(std::move(req), "u", [&] {
    asked = true;
    return "p";
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].body, "small");
  EXPECT_EQ(rec.seen[1].body, "small");
  EXPECT_TRUE(rec.seen[1].auth.starts_with("Digest username=\"u\", realm=\"R\", nonce=\"N\", uri=\"/x\""));
  EXPECT_EQ(rec.seen[1].extra, "kept");
  EXPECT_TRUE(asked);
}

TEST(Generic, LongBodyProbedWithoutItThenSentWhole) {
  Recorder rec;
  rec.answer = [](const httpclient::Request&, int) { return httpclient::MakeResponse(200); };
  DigestHandler h({.Generic = rec.Transport()});
  std::string body(2000, 'b');
  httpclient::Request req{.Method = "POST", .URL = "http://127.0.0.1:1/x"};
  req.SetBody(body);
  req.Header.Set("X-Extra", "kept");
  auto r = h.DoDigestAuth(std::move(req), "u", [] { return "p"; });
  ASSERT_TRUE(r);
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].body, "");
  EXPECT_EQ(rec.seen[0].length, 0);
  EXPECT_EQ(rec.seen[1].body, body);
  EXPECT_EQ(rec.seen[1].length, 2000);
  // The caller's headers stay for every body size.
  EXPECT_EQ(rec.seen[1].extra, "kept");
}

TEST(Generic, RedirectReturnedUnchanged) {
  Recorder rec;
  rec.answer = [](const httpclient::Request&, int) {
    return httpclient::MakeResponse(302, "", {{"Location", "http://elsewhere/"}});
  };
  DigestHandler h({.Generic = rec.Transport()});
  auto r = h.DoDigestAuth({.Method = "GET", .URL = "http://127.0.0.1:1/x"}, "u", [] { return "p"; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->Header.Get("Location"), "http://elsewhere/");
  EXPECT_EQ(rec.seen.size(), 1u);
}

TEST(Generic, UnsatisfiableChallengeFails) {
  Recorder rec;
  rec.answer = [](const httpclient::Request&, int) {
    return httpclient::MakeResponse(401, "", {{"WWW-Authenticate", R"(Digest realm="R")"}});
  };
  DigestHandler h({.Generic = rec.Transport()});
  auto r = h.DoDigestAuth({.Method = "GET", .URL = "http://127.0.0.1:1/x"}, "u", [] { return "p"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "could not find nonce in digest authentication header");
  EXPECT_EQ(rec.seen.size(), 1u);
}

TEST(Generic, TunnelRequestsNeverReachTheClient) {
  Recorder rec;
  rec.answer = [](const httpclient::Request&, int) { return httpclient::MakeResponse(200); };
  DigestHandler h({.Generic = rec.Transport()});
  httpclient::Request req{.Method = "GET", .URL = "http://127.0.0.1:1/x"};
  req.Header.Set("Accept", kTunnelContentType);
  auto r = h.DoDigestAuth(std::move(req), "u", [] { return "p"; });
  ASSERT_FALSE(r);  // no cookie: the tunnel refuses it
  EXPECT_EQ(r.error().Message(), "no X-Sessioncookie header");
  EXPECT_TRUE(rec.seen.empty());
}

}  // namespace
}  // namespace nw::metadataevents
