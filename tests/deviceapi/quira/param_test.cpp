#include <gtest/gtest.h>

#include "deviceapi/quira/fake.hpp"
#include "deviceapi/quira/param.hpp"

using namespace quiratest;
namespace param = nw::quira::param;

TEST(ParamRead, RequestsTheNamesInOneListCall) {
  FakeDevice d;
  d.AnswerAll(200, "root.A.B=1\r\nC.D=two words\n");
  param::Handler h(d.cgi);
  auto m = h.GetParameters(ctx, d.device, {"A.B", "C.D"});
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(*m, (param::ParameterMap{{"A.B", "1"}, {"C.D", "two words"}}));
  EXPECT_EQ(d.accessor->Last().Path(d.device.URL),
            "vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=A.B,C.D");
  EXPECT_EQ(d.accessor->Last().Timeout, 10s);

  EXPECT_EQ(param::createPropertiesGetSegment({"Image.I0.Text", "a b&c=d"}), "Image.I0.Text,a+b%26c%3Dd");
  EXPECT_EQ(h.TryGetParameters(ctx, d.device, {}).error().Message(), "no parameters requested");
}

TEST(ParamRead, MatchesWholeNamesAtLineStarts) {
  struct Case {
    std::string answer;
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"root.Network.RTSP.AuthenticateRTSPOverHTTP=no\n", "Network.RTSP.AuthenticateRTSPOverHTTP", "no"},
      {"Network.RTSP.AuthenticateRTSPOverHTTP=yes\r\n", "Network.RTSP.AuthenticateRTSPOverHTTP", "yes"},
      // A dot matches only a dot.
      {"NetworkXRTSP=1\n", "Network.RTSP", std::nullopt},
      // A name never matches the tail of a longer one.
      {"root.Other.Network.Enabled=yes\n", "Network.Enabled", std::nullopt},
      {"XNetwork.Enabled=yes\n", "Network.Enabled", std::nullopt},
      {"A=1\nB=\nC=3\n", "B", ""},
      {"A=1\nB=2", "B", std::nullopt},  // the last line lacks its line end
      {"A=x=y\n", "A", "x=y"},
      {"A(1)=paren\n", "A(1)", "paren"},
      {"# Error: Error -1 getting param in group 'X'\n", "X", std::nullopt},
      {"a=1\n", "A", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = param::getParameterValues(c.answer, {c.name});
    ASSERT_TRUE(m);
    auto it = m->find(c.name);
    if (c.want) {
      ASSERT_NE(it, m->end()) << c.answer;
      EXPECT_EQ(it->second, *c.want) << c.answer;
    } else {
      EXPECT_EQ(it, m->end()) << c.answer;
    }
  }
}

TEST(ParamRead, StrictAndTryForms) {
  FakeDevice d;
  d.AnswerAll(200, "# Error: Error -1 getting param in group 'A.B'\n");
  param::Handler h(d.cgi);
  auto t = h.TryGetParameters(ctx, d.device, {"A.B"});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
  auto one = h.TryGetParameter(ctx, d.device, "A.B");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Found);
  EXPECT_EQ(h.GetParameter(ctx, d.device, "A.B").error().Message(),
            "failed to get parameter A.B from http://192.0.2.10/");

  d.AnswerAll(200, "A.B=1\n");
  EXPECT_EQ(h.GetParameters(ctx, d.device, {"X.Y", "A.B", "Z"}).error().Message(),
            "failed to get some parameters from ;http://192.0.2.10/, [X.Y Z]");
  EXPECT_EQ(*h.GetParameter(ctx, d.device, "A.B"), "1");

  // Request failures are the device errors, unchanged.
  d.AnswerAll(401, "");
  auto e = h.GetParameter(ctx, d.device, "A.B");
  ASSERT_FALSE(e);
  ASSERT_NE(nw::quira::AsError(e.error()), nullptr);
  EXPECT_EQ(nw::quira::AsError(e.error())->StatusCode(), 401);
}

TEST(ParamWrite, QueryIsSortedAndFormEncoded) {
  FakeDevice d;
  d.AnswerAll(200, "OK");
  param::Handler h(d.cgi);
  struct Case {
    param::ParameterMap params;
    std::string query;
  } cases[] = {
      {{{"Network.Bonjour.Enabled", "yes"}}, "Network.Bonjour.Enabled=yes&action=update"},
      {{{"root.X", "1"}}, "action=update&root.X=1"},
      {{{"Image.I0.Text.String", "a b&c"}}, "Image.I0.Text.String=a+b%26c&action=update"},
      {{{"B", "2"}, {"A", "1"}, {"c", "3"}}, "A=1&B=2&action=update&c=3"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(h.SetParameters(ctx, d.device, c.params));
    EXPECT_EQ(d.accessor->Last().Path(d.device.URL), "vexo-cgi/admin/param.cgi?" + c.query);
  }
  EXPECT_EQ(h.SetParameters(ctx, d.device, {}).error().Message(), "need to specify at least one parameter to set");
  EXPECT_EQ(h.TrySetParameters(ctx, d.device, {}).error().Message(), "need to specify at least one parameter to set");
}

TEST(ParamWrite, RefusedUpdatesFailOnlyTheStrictForms) {
  FakeDevice d;
  param::Handler h(d.cgi);
  d.AnswerAll(200, "OK");
  EXPECT_TRUE(h.SetParameter(ctx, d.device, "A", "1"));
  EXPECT_TRUE(h.TrySetParameter(ctx, d.device, "A", "1"));

  d.AnswerAll(200, "# ERROR: Error setting 'root.A' to '1'!\n");
  auto strict = h.SetParameter(ctx, d.device, "A", "1");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "at least one parameter could not be set # ERROR: Error setting 'root.A' to '1'!\n");
  EXPECT_TRUE(h.TrySetParameter(ctx, d.device, "A", "1"));
  EXPECT_TRUE(h.TrySetParameters(ctx, d.device, {{"A", "1"}}));

  d.AnswerAll(500, "");
  auto e = h.TrySetParameter(ctx, d.device, "A", "1");
  ASSERT_FALSE(e);
  EXPECT_EQ(nw::quira::AsError(e.error())->StatusCode(), 500);

  nw::quira::Device bad{"http://[::1/", "", ""};
  EXPECT_TRUE(h.SetParameter(ctx, bad, "A", "1").error().Message().starts_with("could not create url "));
}
