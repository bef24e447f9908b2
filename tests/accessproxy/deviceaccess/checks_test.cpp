// Request checks and body reading: the bounded read and its codes, the
// strict form decoder and canonical encoder (python's urllib.parse as
// oracle), the JSON envelope and its logged summary.

#include <gtest/gtest.h>

#include "accessproxy/deviceaccess/checks.hpp"
#include "accessproxy/deviceaccess/log.hpp"
#include "log/sinks.hpp"
#include "support.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace da = nw::deviceaccess;
using da::testing::MakeRequest;

namespace {

// A body that yields `data`, then fails or ends.
class ShortBody : public nw::httpclient::BodyReader {
 public:
  ShortBody(std::string data, bool fail) : data_(std::move(data)), fail_(fail) {}
  nw::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      if (fail_) return nw::Err("connection reset by peer");
      return size_t{0};
    }
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  bool fail_;
  size_t pos_ = 0;
};

// The component's own lines, captured.
struct DaLog {
  DaLog() {
    sink = std::make_shared<nwtest::Capture>();
    da::SetDefaultHandler(nw::log::Handler::New(nw::log::LogLevel::Debug, {sink}));
  }
  ~DaLog() { da::SetDefaultHandler(nw::log::Handler::New(nw::log::LogLevel::Info, {std::make_shared<nw::log::ConsoleLogger>()})); }
  std::vector<std::string> Lines() {
    da::DefaultHandler()->Drain(std::chrono::seconds(5));
    std::lock_guard l(sink->mu);
    std::vector<std::string> out;
    for (auto& e : sink->entries) out.push_back(std::string(nw::log::EnumName(e.Level)) + " " + e.Message);
    return out;
  }
  std::shared_ptr<nwtest::Capture> sink;
};

TEST(BodyRead, LimitsAndCodes) {
  struct Case {
    const char* name;
    std::optional<std::string> contentLength;  // header
    std::string body;
    bool fail;
    int64_t limit;
    std::string error;  // "" : success
    da::ErrorCode code;
  } cases[] = {
      {"fits", "5", "hello", false, 10, "", da::ErrorCode::None},
      {"declared too large", "1000001", std::string(10, 'x'), false, 1000000, "too large body, content length 1000001 > 1000000",
       da::ErrorCode::BodyTooLarge},
      {"drain fails", "1000001", "x", true, 1000000, "failed to discard body: connection reset by peer", da::ErrorCode::BodyUnreadable},
      {"short body", "10", "abc", false, 100, "too large body, length 10, read 3", da::ErrorCode::BodyTooLarge},
      {"read fails", "10", "abc", true, 100, "failed to read body: connection reset by peer", da::ErrorCode::BodyUnreadable},
      {"no length, fits", std::nullopt, "abcdef", false, 6, "", da::ErrorCode::None},
      {"no length, too long", std::nullopt, "abcdefg", false, 6, "too large body, no content length, more than 6 bytes",
       da::ErrorCode::BodyTooLarge},
      {"bad length", "x1", "ab", false, 6, "", da::ErrorCode::None},
  };
  for (const auto& c : cases) {
    nw::httpclient::Request r;
    r.Method = "POST";
    r.URL = "http://127.0.0.12/x";
    if (c.contentLength) r.Header.Set("Content-Length", *c.contentLength);
    r.Body = std::make_shared<ShortBody>(c.body, c.fail);
    r.ContentLength = -1;
    auto got = da::readRequestBody(r, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.body) << c.name;
      EXPECT_EQ(da::testing::Remaining(r), c.body) << c.name;  // put back
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      EXPECT_EQ(da::Code(got.error()), c.code) << c.name;
    }
  }
}

TEST(BodyRead, MissingLengthIsLoggedAndNoBodyIsAnError) {
  DaLog log;
  auto r = MakeRequest("GET", "/x");
  auto got = da::readRequestBody(r, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "body is nil");
  EXPECT_EQ(da::Code(got.error()), da::ErrorCode::BodyUnreadable);
  da::RequestContext ctx(r);
  auto raw = da::getRawBody(ctx, 10);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "request or body is nil");
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "WARN Unable to get content length: no Content-Length header");
}

TEST(StrictForm, Table) {
  struct Case {
    const char* body;
    const char* error;  // "" : the encoding below
    const char* encoded;
  } cases[] = {
      {"action=get", "", "action=get"},
      {"b=2&a=1+x&c=%2B", "", "a=1+x&b=2&c=%2B"},
      {"", "split returned empty array on query body", ""},
      {"a=1&&b=2", "split returned empty array on query body", ""},
      {"a=1&novalue", "split returned empty array on query body", ""},
      {"user=a&user=b", "double parameter is not supported in query body(found user more than once)", ""},
      {"user=", "missing argument to user in query body", ""},
      {"a=%zz", "failed to unescape query body: invalid URL escape \"%zz\"", ""},
      {"a=%4", "failed to unescape query body: invalid URL escape \"%4\"", ""},
      // Unescaped before it is cut: an escaped "=" in a key cuts there.
      {"k%3Dx=v", "", "k=x%3Dv"},
      {"a=x=y", "", "a=x%3Dy"},
  };
  for (const auto& c : cases) {
    auto r = MakeRequest("POST", "/vexo-cgi/pwdgrp.cgi", c.body);
    da::RequestContext ctx(r);
    auto got = da::GetQueryBodyWithoutDuplicate(ctx, da::kBodyLimit);
    if (*c.error) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(da::Code(got.error()), da::ErrorCode::BodyUnparsable);
    } else {
      ASSERT_TRUE(got) << c.body << ": " << got.error().Message();
      EXPECT_EQ(da::FormEncode(*got), c.encoded) << c.body;
    }
    EXPECT_EQ(ctx.Body(), c.body);
  }
}

TEST(StrictForm, MatchesPythonsParserAndEncoder) {
  const char* py = "/usr/bin/python3";
  if (!nwtest::HaveTool(py)) NW_PEER_MISSING("python3 is not installed");
  const std::vector<std::string> bodies = {"user=AMann&action=add&pwd=p%40ss+w%C3%B6rd&sgrp=admin:operator:viewer",
                                           "b=%7E%21%2A%27%28%29&a=a+b+c", "z=1&y=%E2%82%AC&x=%00%FF",
                                           "k=%3D%26%3B%2F%3F%23"};
  for (const auto& b : bodies) {
    auto r = MakeRequest("POST", "/x", b);
    da::RequestContext ctx(r);
    auto got = da::GetQueryBodyWithoutDuplicate(ctx, da::kBodyLimit);
    ASSERT_TRUE(got) << b;
    std::string script =
        "import sys,urllib.parse as u; "
        "print(u.urlencode(sorted(u.parse_qsl(sys.argv[1], strict_parsing=True, encoding='latin-1')), encoding='latin-1'), end='')";
    std::string want = nwtest::Run(std::string(py) + " -c " + nwtest::ShellQuote(script) + " " + nwtest::ShellQuote(b));
    EXPECT_EQ(da::FormEncode(*got), want) << b;
  }
}

TEST(LenientForm, ValuesAndFirstError) {
  auto p = da::ParseForm("a=1&b&c=%zz&a=2&&d=x;y");
  EXPECT_EQ(p.Values["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(p.Values["b"], (std::vector<std::string>{""}));
  EXPECT_FALSE(p.Values.contains("c"));
  ASSERT_TRUE(p.Err);
  EXPECT_EQ(p.Err->Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(da::ParseForm("x=1;y=2").Err->Message(), "invalid semicolon separator in query");
}

TEST(Query, Duplicates) {
  EXPECT_FALSE(da::findDuplicate("action=get&user=a"));
  auto d = da::findDuplicate("action=get&action=get");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Message(), "failed to parse query, duplicate key found: \"action\"");
  EXPECT_EQ(da::Code(*d), da::ErrorCode::QueryUnparsable);
  EXPECT_EQ(da::findDuplicate("a=%g0")->Message(), "failed to parse query: invalid URL escape \"%g0\"");
}

TEST(JSONEnvelope, DecodesAndRefuses) {
  auto a = da::DecodeJSONAPI(R"({"apiVersion":"1.0","method":"getInfo","params":{"id":"x","generation":3},"extra":1})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->apiVersion, "1.0");
  EXPECT_EQ(a->method, "getInfo");
  EXPECT_EQ(a->params.id, "x");
  EXPECT_EQ(a->params.generation, 3);
  EXPECT_TRUE(da::DecodeJSONAPI("null"));
  for (const char* bad : {"", "{", "[]", R"({"method":5})", R"({"data":[]})", R"({"params":{"generation":"1"}})", "{} x"})
    EXPECT_FALSE(da::DecodeJSONAPI(bad)) << bad;
}

TEST(JSONEnvelope, FailureIsLoggedWithAMaskedSummary) {
  DaLog log;
  std::string body = R"({"method":"setPassword","params":{"pwd": "hunter2"}, "note":")" + std::string(240, 'z') + "\" broken";
  auto r = MakeRequest("POST", "/vexo-cgi/capturemode.cgi", body);
  da::RequestContext ctx(r);
  auto got = da::GetJSONBody(ctx, da::kBodyLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(da::Code(got.error()), da::ErrorCode::BodyUnparsable);
  EXPECT_TRUE(got.error().Message().starts_with("unmarshal error: "));
  EXPECT_EQ(ctx.Body(), body);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::string masked = nw::RedactBody(body);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  std::string want = "ERROR Unmarshal error of /vexo-cgi/capturemode.cgi,  body: " + masked.substr(0, 50) + " <snip> " +
                     masked.substr(masked.size() - 50) + ", err: ";
  EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

TEST(JSONEnvelope, Summary) {
  EXPECT_EQ(da::bodySummary(std::string(100, 'a')), std::string(100, 'a'));
  std::string b = std::string(50, 'a') + std::string(200, 'm') + std::string(50, 'z');
  EXPECT_EQ(da::bodySummary(b), std::string(50, 'a') + " <snip> " + std::string(50, 'z'));
}

TEST(Lists, ProtectedAppsAndSubstrings) {
  for (const char* n : {"VexoKel", "myVexoCellbox2", "webrtc", "mediapush", "deviceDiagnostics", "uvroupgrader_x"})
    EXPECT_TRUE(da::IsProtectedUVRO(n)) << n;
  for (const char* n : {"", "WebRTC", "vexokel", "other"}) EXPECT_FALSE(da::IsProtectedUVRO(n)) << n;
  EXPECT_TRUE(da::checkSubStrings("A TEMP_PARAM b RootPwdSet temp_value", {"temp_param", "ROOTPWDSET", "temp_value"}));
  EXPECT_FALSE(da::checkSubStrings("temp_param rootpwdset", {"temp_param", "rootpwdset", "temp_value"}));
}

TEST(Checks, DiscardDrainsTheWholeBody) {
  auto r = MakeRequest("POST", "/vexo-cgi/firmwareupgrade.cgi", std::string(3 << 20, 'f'));
  da::RequestContext ctx(r);
  auto got = da::discardBodyAndBlock(ctx);
  EXPECT_TRUE(got.match);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(da::testing::Remaining(r), "");
}

TEST(Checks, CodeOfOtherErrorsIsNone) {
  EXPECT_EQ(da::Code(nw::Errorf("plain")), da::ErrorCode::None);
  EXPECT_EQ(da::Code(nw::Errorf("wrapped: %w", da::newError("x", da::ErrorCode::QueryUnparsable))),
            da::ErrorCode::QueryUnparsable);
}

}  // namespace
