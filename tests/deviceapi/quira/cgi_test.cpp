#include <gtest/gtest.h>

#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/fake.hpp"

using namespace quiratest;
using nw::quira::AsError;
namespace cgi = nw::quira::cgi;

TEST(CgiRequests, GetMarksAndAuthenticatesTheRequest) {
  FakeDevice d;
  d.AnswerAll(200, "body");
  d.observer->allowed = true;
  auto r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, "vexo-cgi/restart.cgi?x=1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "body");
  auto req = d.accessor->Last();
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.URL, "http://192.0.2.10/vexo-cgi/restart.cgi?x=1");
  EXPECT_EQ(req.Header.Get("Vexo-Orig-sw"), "true");
  EXPECT_TRUE(req.Authenticated);
  EXPECT_TRUE(req.BasicAllowed);
  EXPECT_EQ(req.Username, "root");
  EXPECT_EQ(req.Password, "pass");
  EXPECT_EQ(req.Timeout, 10s);
  EXPECT_TRUE(req.Body.empty());

  // The permission is read at every request.
  d.observer->allowed = false;
  ASSERT_TRUE(d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, "x"));
  EXPECT_FALSE(d.accessor->Last().BasicAllowed);
}

TEST(CgiRequests, NonOKAnswersAreDeviceErrorsWithTheirStatus) {
  FakeDevice d;
  d.AnswerAll(401, "no entry");
  auto r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, "vexo-cgi/x.cgi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "status 401 unauthorized, failed to GET: http://192.0.2.10/vexo-cgi/x.cgi\"401 Unauthorized\"\n"
            "\"no entry\", http://192.0.2.10/");
  ASSERT_NE(AsError(r.error()), nullptr);
  EXPECT_EQ(AsError(r.error())->StatusCode(), 401);
  EXPECT_EQ(AsError(r.error())->URI(), "http://192.0.2.10/");

  d.AnswerAll(500, "oops");
  auto p = d.cgi->PostTextRequest(nw::Context::Background(), 10s, d.device, "vexo-cgi/y.cgi", "a=b");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(),
            "status 500, failed to POST to 'http://192.0.2.10/vexo-cgi/y.cgi'. Got response \"500 Internal Server "
            "Error\":\n\"oops\", http://192.0.2.10/");
  auto req = d.accessor->Last();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Body, "a=b");
  EXPECT_EQ(req.ContentLength, 3);
  EXPECT_FALSE(req.Header.Has("Content-Type"));
}

TEST(CgiRequests, EmptyOKBodyIsNoError) {
  FakeDevice d;
  d.AnswerAll(200, "");
  auto r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, "x");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(CgiRequests, NoAnswerIsStatusZeroAndKeepsTheCause) {
  FakeDevice d;
  const nw::Error timeout = nw::Error::Sentinel("timeout awaiting response headers");
  d.Answer([&](const Recorded&) -> nw::Result<http::Response> { return nw::Err("Get \"x\": %w", timeout); });
  auto r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("status 0, failed to contact http://192.0.2.10/, "))
      << r.error().Message();
  EXPECT_EQ(AsError(r.error())->StatusCode(), 0);
  EXPECT_TRUE(r.error().Is(timeout));

  auto s = d.cgi->Send(http::Request{.URL = d.device.URL + "y"}, 10s, d.device);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "status 0, Get \"x\": timeout awaiting response headers, http://192.0.2.10/");
}

TEST(CgiRequests, SendReturnsAnyStatusWithItsBody) {
  FakeDevice d;
  d.AnswerAll(500, "broken");
  http::Request req{.Method = "PUT", .URL = d.device.URL + "z"};
  req.Header.Set("X-Own", "1");
  auto r = d.cgi->Send(std::move(req), 45s, d.device);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 500);
  EXPECT_EQ(r->Body, "broken");
  auto last = d.accessor->Last();
  EXPECT_EQ(last.Method, "PUT");
  EXPECT_EQ(last.Header.Get("X-Own"), "1");
  EXPECT_EQ(last.Header.Get("Vexo-Orig-sw"), "true");
  EXPECT_EQ(last.Timeout, 45s);
}

namespace {
struct FailingBody : http::ResponseBody {
  nw::Result<size_t> Read(char*, size_t) override { return nw::Err("connection reset by peer"); }
  void Close() override {}
};
}  // namespace

TEST(CgiRequests, UnreadableBodyIsLoggedAndStatusZero) {
  LogCapture logs;
  FakeDevice d;
  d.Answer([](const Recorded&) -> nw::Result<http::Response> {
    auto r = Reply(200);
    r.Body = std::make_unique<FailingBody>();
    return r;
  });
  auto r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, "vexo-cgi/a.cgi?pwd=secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error())->StatusCode(), 0);
  auto all = logs.All();
  EXPECT_NE(all.find("WARN Response body error, GET http://192.0.2.10/vexo-cgi/a.cgi?pwd=xxxxx,\nconnection reset"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("secret"), std::string::npos);
}

TEST(CgiRequests, PasswordsInQueriesNeverReachErrorTexts) {
  FakeDevice d;
  std::string path = "vexo-cgi/admin/pwdgrp.cgi?action=update&user=bob&pwd=s3cr%26t";
  d.AnswerAll(404, "");
  auto r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cr"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("pwd=xxxxx"), std::string::npos);

  // A transport failure whose text names the URL is scrubbed as well.
  d.Answer([](const Recorded& req) -> nw::Result<http::Response> {
    return nw::Err("[%s] Failed to create digest request: bad challenge (uri %s)", req.URL,
                   req.URL.substr(req.URL.find("/vexo-cgi")));
  });
  r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cr"), std::string::npos) << r.error().Message();
}

TEST(CgiRequests, UnparsableURLIsNotSent) {
  FakeDevice d;
  d.device.URL = "http://bad host/";
  auto r = d.cgi->GetTextRequest(nw::Context::Background(), 10s, d.device, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("could not create request: ")) << r.error().Message();
  EXPECT_EQ(AsError(r.error()), nullptr);
  EXPECT_TRUE(d.Requests().empty());
}

TEST(ParseSerial, ReadsTheRealmOfTheFirstDigestOrBasicChallenge) {
  struct Case {
    int status;
    std::vector<std::string> challenges;
    std::string want;  // serial, or the failure text
    bool ok;
  } cases[] = {
      {200, {"Digest realm=\"VEXO_0A1B2C3D4E5F\""}, "response does not contain serial number", false},
      {401, {"Digest realm=\"VEXO_0a1b2c3d4e5f\", nonce=\"n\", qop=\"auth\""}, "0A1B2C3D4E5F", true},
      {403, {"Basic realm=\"VEXO_00:11-22AABB\""}, "00:11-22AABB", true},
      {401, {"Digest realm=\"VEXO_12\""}, "not a valid serial number", false},
      {401, {"Digest realm=\"VEXO_0A1B2C3D4E5G\""}, "not a valid serial number", false},
      {401, {"Digest realm=\"Device\""}, "the expected prefix was not found in the auth header", false},
      {401, {"Negotiate", "Basic realm=\"VEXO_0A1B2C3D4E5F\""}, "0A1B2C3D4E5F", true},
      {401, {"Digest realm=\"Device\"", "Basic realm=\"VEXO_0A1B2C3D4E5F\""},
       "the expected prefix was not found in the auth header", false},
      {401, {"Negotiate"}, "could not parse serial number", false},
      {401, {}, "could not parse serial number", false},
      {401, {"Digest  realm=\"VEXO_0A1B2C3D4E5F\""}, "could not parse serial number", false},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& v : c.challenges) h.Add("WWW-Authenticate", v);
    auto r = cgi::ParseSerial(c.status, h);
    ASSERT_EQ(r.has_value(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want);
  }
}

TEST(IsBadRequestError, LooksForTheStatusInTheText) {
  EXPECT_FALSE(cgi::IsBadRequestError(std::nullopt));
  EXPECT_TRUE(cgi::IsBadRequestError(nw::quira::NewError("u", 400, "x")));
  EXPECT_TRUE(cgi::IsBadRequestError(nw::Errorf("wrapped: %s", nw::quira::NewError("u", 400, "x").Message())));
  EXPECT_FALSE(cgi::IsBadRequestError(nw::quira::NewError("u", 404, "x")));
}

TEST(HasErrorLine, OnlyTheDevicesErrorLineCounts) {
  struct Case {
    std::string answer;
    bool error;
  } cases[] = {
      {"Error: 6\n", true},
      {"OK\nError: user exists\n", true},
      {"# Error: Error setting 'root.X'\n", true},
      {"#error: lower case\n", true},
      {"<html><head><title>Request failed</title></head><body><h1>Error: account exists</h1></body></html>\n", true},
      {"  error: indented\r\n", true},
      {"Created account terror.\r\n", false},
      {"admin=\"root,terror\"\ndigusers=\"root,terror\"\n", false},
      {"OK", false},
      {"An error occurred", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cgi::HasErrorLine(c.answer), c.error) << c.answer;
}
