/*
 * Feeds requests straight into a Router and checks which handler answers, with which path, and
 * through which middleware. No socket is involved: Serve builds a request, runs the router with a
 * recording writer and returns the outcome as an Answer. Handlers made by Named put the path they
 * saw into the body, so a wrong route or a wrongly stripped prefix shows up in the text.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/testing.hpp"

namespace nw::http {
namespace {

// A handler that answers with its name and the route path it saw.
Handler Named(std::string name) {
  // The body has three parts: the name, the path relative to the mount and the full path. A mount
  // at "/query" asked for "/query/sub/path" thus gives "query /sub/path /query/sub/path".
  return [name](ResponseWriter& w, Request& r) { (void)w.Write(name + " " + r.RoutePath() + " " + r.URL.Path); };
}

struct Answer {
  int code;
  std::string body;
  Header header;
};

// The request and the recorder live only for this call, so the result is copied into the Answer
// before they go.
Answer Serve(const Router& rt, std::string_view method, std::string_view target) {
  auto r = NewTestRequest(method, target);
  ResponseRecorder w;
  rt.ServeHTTP(w, *r);
  return {w.Code(), w.Body(), w.ResultHeader()};
}

TEST(Router, ExactRoutesAndMounts) {
  Router sub;
  sub.Handle("POST", "/", Named("onboard-root"));
  sub.Handle("GET", "/status", Named("onboard-status"));

  Router rt;
  // An empty method matches whatever method is asked for, as the DELETE case below shows.
  rt.Handle("", "/info", Named("info"));
  // The trailing slash matters: "/devices/" does not match "/devices", while "/query" matches
  // itself and the paths below it, though not "/queryx".
  rt.Mount("/devices/", Named("devices"));
  rt.Mount("/query", Named("query"));
  rt.Mount("/onboard", sub.AsHandler());
  // Registered after the shorter "/devices/", which must make no difference.
  rt.Mount("/devices/special/", Named("special"));

  struct Case {
    std::string method, target;
    int code;
    std::string body;
  };
  std::vector<Case> cases = {
      {"GET", "/info", 200, "info /info /info"},
      {"DELETE", "/info", 200, "info /info /info"},
      {"GET", "/info/x", 404, "404 page not found\n"},
      {"GET", "/devices/ABC/vexo-cgi/param.cgi?x=1", 200, "devices /ABC/vexo-cgi/param.cgi /devices/ABC/vexo-cgi/param.cgi"},
      {"GET", "/devices/", 200, "devices / /devices/"},
      {"GET", "/devices", 404, "404 page not found\n"},
      {"GET", "/devices/special/x", 200, "special /x /devices/special/x"},  // longest prefix wins
      {"POST", "/query", 200, "query / /query"},
      {"POST", "/query/sub/path", 200, "query /sub/path /query/sub/path"},
      {"POST", "/queryx", 404, "404 page not found\n"},
      {"POST", "/onboard", 200, "onboard-root / /onboard"},
      {"GET", "/onboard/status", 200, "onboard-status /status /onboard/status"},
      {"HEAD", "/onboard/status", 200, "onboard-status /status /onboard/status"},  // HEAD falls back to GET
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto a = Serve(rt, c.method, c.target);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
  // The path exists in the sub-router but not for GET, so the answer is 405 with the permitted
  // method in Allow instead of 404.
  auto a = Serve(rt, "GET", "/onboard");
  EXPECT_EQ(a.code, 405);
  EXPECT_EQ(a.header.Get("Allow"), "POST");
}

TEST(Router, MiddlewareOrderAnswerPassAndWrap) {
  std::vector<std::string> seen;
  auto tag = [&seen](std::string name) -> Middleware {
    return [&seen, name](Handler next) -> Handler {
      return [&seen, name, next](ResponseWriter& w, Request& r) {
        // The name is recorded on the way in, before the rest of the chain runs, so the list shows
        // the order of entry.
        seen.push_back(name);
        next(w, r);
      };
    };
  };
  // Answers by itself for one path.
  Middleware guard = [](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) {
      if (r.URL.Path == "/secret") {
        WriteError(w, StatusUnauthorized, "Unauthorized");
        return;
      }
      next(w, r);
    };
  };
  // Wraps the response writer and changes the answer on its way out.
  struct Upper : ResponseWriterWrapper {
    using ResponseWriterWrapper::ResponseWriterWrapper;
    // The cast to unsigned char is required, because toupper is undefined for negative values
    // other than EOF.
    Result<void> Write(std::string_view d) override {
      std::string s(d);
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return ResponseWriterWrapper::Write(s);
    }
  };
  Middleware upper = [](Handler next) -> Handler {
    return [next](ResponseWriter& w, Request& r) {
      // The wrapper lives on the stack for the length of the call, so a handler must not keep a
      // reference to the writer it was given.
      Upper u(w);
      next(u, r);
    };
  };

  Router rt;
  rt.Use(tag("first"));
  rt.Use(tag("second"));
  rt.Use(guard);
  rt.Use(upper);
  rt.Handle("GET", "/hello", [&seen](ResponseWriter& w, Request&) {
    seen.push_back("handler");
    (void)w.Write("hello");
  });

  auto a = Serve(rt, "GET", "/hello");
  EXPECT_EQ(a.body, "HELLO");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "handler"}));
  seen.clear();
  auto b = Serve(rt, "GET", "/secret");
  EXPECT_EQ(b.code, 401);
  // The guard sits outside the upper-casing wrapper and answers before reaching it, so this text
  // keeps its case. The 404 further down is produced inside the wrapper and comes out in capitals.
  EXPECT_EQ(b.body, "Unauthorized\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  seen.clear();
  auto c = Serve(rt, "GET", "/missing");  // 404s pass the middleware too
  EXPECT_EQ(c.code, 404);
  EXPECT_EQ(c.body, "404 PAGE NOT FOUND\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(Router, CleanPathRedirect) {
  Router rt;
  rt.SetRedirectCleanPath(true);
  rt.Mount("/", Named("all"));
  struct Case {
    std::string target;
    int code;
    std::string location;
  };
  // An empty location means that no redirect is sent. The query survives the redirect, a trailing
  // slash counts as clean, and ".." at the root is dropped, so "/a/../../etc" becomes "/etc".
  std::vector<Case> cases = {
      {"/a/b?x=1", 200, ""},
      {"//a//b?x=1", 301, "/a/b?x=1"},
      {"/a/./b", 301, "/a/b"},
      {"/a/../../etc", 301, "/etc"},
      {"/dir/", 200, ""},
      {"/dir/..", 301, "/"},
  };
  for (const auto& c : cases) {
    auto a = Serve(rt, "GET", c.target);
    EXPECT_EQ(a.code, c.code) << c.target;
    EXPECT_EQ(a.header.Get("Location"), c.location) << c.target;
  }
  Router plain;  // off by default: the path reaches the handler as sent
  plain.Mount("/", Named("all"));
  EXPECT_EQ(Serve(plain, "GET", "//a").code, 200);
}

}  // namespace
}  // namespace nw::http
