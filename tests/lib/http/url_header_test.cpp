#include <gtest/gtest.h>

#include "http/header.hpp"
#include "http/request.hpp"
#include "http/url.hpp"

namespace nw::http {
namespace {

TEST(Header, HasTokenAcrossValues) {
  Header h{{"Connection", "keep-alive"}, {"Connection", " Upgrade ,x"}};
  EXPECT_TRUE(HasToken(h, "connection", "upgrade"));
  EXPECT_TRUE(HasToken(h, "Connection", "X"));
  EXPECT_FALSE(HasToken(h, "Connection", "close"));
  EXPECT_FALSE(HasToken(h, "Upgrade", "x"));
}

TEST(Header, RemoveHopByHop) {
  Header h{{"Connection", "X-Secret, close"}, {"X-Secret", "s"}, {"Keep-Alive", "timeout=5"},
           {"Proxy-Connection", "keep-alive"}, {"TE", "trailers"}, {"Transfer-Encoding", "chunked"},
           {"Upgrade", "websocket"}, {"Proxy-Authorization", "Basic x"}, {"Proxy-Authenticate", "Basic"},
           {"Trailer", "X-T"}, {"X-Kept", "1"}, {"Authorization", "Bearer t"}};
  RemoveHopByHopHeaders(h);
  std::vector<std::string> left;
  for (const auto& f : h) left.push_back(f.Name);
  EXPECT_EQ(left, (std::vector<std::string>{"Trailer", "X-Kept", "Authorization"}));
}

TEST(Url, RequestTargets) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_query, host, scheme;
  };
  std::vector<Case> cases = {
      {"/", true, "/", "", "", ""},
      {"/a/b?x=1&y=2", true, "/a/b", "x=1&y=2", "", ""},
      {"/a%20b/c%2Fd", true, "/a b/c/d", "", "", ""},
      {"/q?", true, "/q", "", "", ""},
      {"http://example.com:8080/p?q", true, "/p", "q", "example.com:8080", "http"},
      {"HTTP://h", true, "/", "", "h", "http"},
      {"http://h?x", true, "/", "x", "h", "http"},
      {"*", true, "*", "", "", ""},
      {"/bad%zz", false, "", "", "", ""},
      {"/trunc%2", false, "", "", "", ""},
      {"/frag#x", false, "", "", "", ""},
      {"relative", false, "", "", "", ""},
      {"http://user@h/", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseRequestTarget(c.target);
    ASSERT_EQ(u.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(u->Path, c.path) << c.target;
    EXPECT_EQ(u->RawQuery, c.raw_query) << c.target;
    EXPECT_EQ(u->Host, c.host) << c.target;
    EXPECT_EQ(u->Scheme, c.scheme) << c.target;
  }
  auto connect = ParseRequestTarget("device.local:443", true);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->Host, "device.local:443");
}

TEST(Url, EscapedPathKeepsTheClientsEncoding) {
  auto u = ParseRequestTarget("/a%2Fb/%7Euser/x%20y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path, "/a/b/~user/x y");
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb/%7Euser/x%20y");
  EXPECT_EQ(u->RequestURI(), "/a%2Fb/%7Euser/x%20y");
  // A director that sets Path by hand gets the default encoding.
  u->Path = "/new path";
  EXPECT_EQ(u->RequestURI(), "/new%20path");
  u->RawQuery = "a=1";
  EXPECT_EQ(u->RequestURI(), "/new%20path?a=1");
  Url empty;
  EXPECT_EQ(empty.RequestURI(), "/");
}

TEST(Url, ParseAbsolute) {
  auto u = ParseURL("https://admin:p%40ss@192.0.2.7:8443/base/x%20y?a=1#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->User, "admin");
  EXPECT_EQ(u->Password, "p@ss");
  EXPECT_EQ(u->Host, "192.0.2.7:8443");
  EXPECT_EQ(u->Hostname(), "192.0.2.7");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Path, "/base/x y");
  EXPECT_EQ(u->RawQuery, "a=1");
  EXPECT_EQ(u->String(), "https://admin@192.0.2.7:8443/base/x%20y?a=1");  // never the password

  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
  auto noport = ParseURL("http://device.local");
  ASSERT_TRUE(noport);
  EXPECT_EQ(noport->Port(), "");
  EXPECT_EQ(noport->Path, "/");

  for (const char* bad : {"", "not a url", "http://", "http://exa mple.com/"}) EXPECT_FALSE(ParseURL(bad)) << bad;
}

TEST(Url, CleanPath) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},           {"", "/"},         {"//a//b", "/a/b"},    {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},    {"/../../x", "/x"}, {"/a/b/", "/a/b/"},   {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},      {"a/b", "/a/b"},   {"/a//", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Url, Query) {
  auto q = ParseQuery("a=1&b=x+y%21&&c&a=2&bad=%zz");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", "x y!"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"a", "2"}));
  EXPECT_EQ(QueryValue("x=1&a=%2F", "a"), "/");
  EXPECT_EQ(QueryEscape("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

TEST(Request, BasicAuth) {
  struct Case {
    std::string field;
    std::optional<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {"Basic cm9vdDo3Mzk1", std::make_pair(std::string("root"), std::string("7395"))},
      {"basic cm9vdDo3Mzk1IA==", std::make_pair(std::string("root"), std::string("7395 "))},
      {"Basic dTo=", std::make_pair(std::string("u"), std::string(""))},
      {"Basic bm9jb2xvbg==", std::nullopt},  // "nocolon"
      {"Basic !!!!", std::nullopt},
      {"Bearer cm9vdDo3Mzk1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    if (!c.field.empty()) r.Header.Set("Authorization", c.field);
    EXPECT_EQ(r.BasicAuth(), c.want) << c.field;
  }
}

TEST(Request, WebSocketUpgradeAndClose) {
  Request r;
  r.Method = "GET";
  r.Header.Set("Upgrade", "WebSocket");
  r.Header.Set("Connection", "keep-alive, Upgrade");
  EXPECT_TRUE(r.IsWebSocketUpgrade());
  r.Method = "POST";
  EXPECT_FALSE(r.IsWebSocketUpgrade());

  Request old;
  old.ProtoMinor = 0;
  EXPECT_TRUE(old.WantsClose());
  old.Header.Set("Connection", "Keep-Alive");
  EXPECT_FALSE(old.WantsClose());
  Request now;
  EXPECT_FALSE(now.WantsClose());
  now.Header.Set("Connection", "close");
  EXPECT_TRUE(now.WantsClose());
}

TEST(Request, RemoteIP) {
  Request r;
  r.RemoteAddr = "192.0.2.1:5555";
  EXPECT_EQ(r.RemoteIP(), "192.0.2.1");
  r.RemoteAddr = "[2001:db8::1]:80";
  EXPECT_EQ(r.RemoteIP(), "2001:db8::1");
}

}  // namespace
}  // namespace nw::http
