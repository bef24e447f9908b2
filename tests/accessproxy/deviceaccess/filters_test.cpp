// Response filters: account lists, app lists (checked with xmllint) and
// package-manager answers, and their fail-closed answers.

#include <gtest/gtest.h>

#include <fstream>

#include "accessproxy/deviceaccess/filters.hpp"
#include "support.hpp"
#include "support/support.hpp"
#include "util/strings.hpp"

namespace da = nw::deviceaccess;
using da::testing::MakeRequest;
using da::testing::ReadBody;
using nw::httpclient::MakeResponse;

namespace {

const std::string kAccounts =
    "admin=\"root,VexoDeviceMgmt,AMann\"\r\noperator=\"root,efhugam44jhym8\"\r\nviewer=\"root,stsuser,LVbob\"\r\n"
    "ptz=\"root\"\r\ndigusers=\"root,VexoDeviceMgmt,AMann,stsuser,LVbob\"\r\n";

da::FilterResult Apply(da::filterRespFunc f, const std::string& method, const std::string& target,
                       std::optional<std::string> reqBody, nw::httpclient::Response resp) {
  auto req = MakeRequest(method, target, reqBody);
  da::RequestContext ctx(req);
  if (reqBody) ctx.SetRequestBody(*reqBody);
  return f(std::move(resp), ctx);
}

TEST(Pwdgrp, HideProtectedUsers) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::optional<std::string> body;
    std::string answer;
    std::string want;
  } cases[] = {
      {"post get, CRLF", "POST", "/vexo-cgi/pwdgrp.cgi", "action=get", kAccounts,
       "admin=\"root,AMann\"\r\noperator=\"root\"\r\nviewer=\"root,LVbob\"\r\nptz=\"root\"\r\ndigusers=\"root,AMann,LVbob\""},
      {"post get, LF", "POST", "/vexo-cgi/pwdgrp.cgi", "action=get", "admin=\"root,VexoDeviceMgmt,AMann\"\nviewer=\"root,stsuser,LVbob\"\n",
       "admin=\"root,AMann\"\r\nviewer=\"root,LVbob\""},
      // The action from the query when the body has none.
      {"get in the query", "GET", "/vexo-cgi/pwdgrp.cgi?action=get", std::nullopt, "admin=\"VexoDeviceMgmt,root\"\n",
       "admin=\"root\""},
      {"line without =", "POST", "/vexo-cgi/pwdgrp.cgi", "action=get", "admin=\"root,stsuser\"\ngarbage\nviewer=\"LVbob\"\n",
       "admin=\"root\"\r\nviewer=\"LVbob\""},
      {"other action", "POST", "/vexo-cgi/pwdgrp.cgi", "action=update&user=bob", "OK", "OK"},
      {"no action", "GET", "/vexo-cgi/pwdgrp.cgi", std::nullopt, "admin=\"stsuser\"", "admin=\"stsuser\""},
  };
  for (const auto& c : cases) {
    auto r = Apply(da::ModPwdgrpHideProtUsers, c.method, c.target, c.body, MakeResponse(200, c.answer));
    EXPECT_FALSE(r.err) << c.name;
    std::string got = ReadBody(r.resp);
    EXPECT_EQ(got, c.want) << c.name;
    if (got != c.answer) {
      EXPECT_EQ(r.resp.Header.Get("Content-Length"), std::to_string(got.size())) << c.name;
    }
  }
}

TEST(Pwdgrp, ShowManagedUsers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"grouped", kAccounts, "AMAccounts=\"AMann\"\r\noperator=\"\"\r\nviewer=\"LVbob\"\r\nptz=\"\""},
      {"only admin and viewer", "admin=\"root,VexoDeviceMgmt,AMann\"\nviewer=\"root,stsuser,LVbob\"\n",
       "AMAccounts=\"AMann\"\r\nviewer=\"LVbob\""},
      {"all hidden", "admin=\"root,stsuser\"\n", "DMAccounts=\"\""},
      {"no prefix joins the device managers", "admin=\"bob,DMeve,LVx,AMy\"\n",
       "AMAccounts=\"AMy\"\r\nDMAccounts=\"bob,DMeve\"\r\nLVAccounts=\"LVx\""},
      {"no admin line", "viewer=\"a\"\n", "viewer=\"a\""},
  };
  for (const auto& c : cases) {
    auto r = Apply(da::ModPwdgrpShowManagedUsers, "POST", "/vexo-cgi/pwdgrp.cgi", "action=get", MakeResponse(200, c.answer));
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(ReadBody(r.resp), c.want) << c.name;
  }
  auto other = Apply(da::ModPwdgrpShowManagedUsers, "POST", "/vexo-cgi/pwdgrp.cgi", "action=remove&user=DMx", MakeResponse(200, "OK"));
  EXPECT_EQ(ReadBody(other.resp), "OK");
}

TEST(Pwdgrp, FailClosed) {
  // A request body that does not parse: what the device answered is unknown.
  auto bad = Apply(da::ModPwdgrpHideProtUsers, "POST", "/vexo-cgi/pwdgrp.cgi", "action=get&pwd=%zz", MakeResponse(200, kAccounts));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(da::Code(*bad.err), da::ErrorCode::BodyUnparsable);
  EXPECT_EQ(bad.err->Message(), "failed to parse query body action=get&pwd=xxxxx: invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.resp.StatusCode, 502);
  EXPECT_EQ(ReadBody(bad.resp), "");
  // An encoded answer cannot be read here.
  auto gz = MakeResponse(200, std::string("\x1f\x8b\x08\x00", 4), {{"Content-Encoding", "gzip"}});
  auto enc = Apply(da::ModPwdgrpShowManagedUsers, "POST", "/vexo-cgi/pwdgrp.cgi", "action=get", std::move(gz));
  ASSERT_TRUE(enc.err);
  EXPECT_EQ(da::Code(*enc.err), da::ErrorCode::ResponseUnreadable);
  EXPECT_EQ(enc.resp.StatusCode, 502);
  EXPECT_EQ(ReadBody(enc.resp), "");
}

TEST(Pwdgrp, RemoveServiceAccounts) {
  auto r = da::removeServiceAccounts("admin=\"root,stsuser\"\r", da::kSystemAccounts);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "admin");
  EXPECT_EQ(r->second, "root");
  auto tail = da::removeServiceAccounts("a=\"x\"=lost", da::kSystemAccounts);
  EXPECT_EQ(tail->second, "x");
  auto err = da::removeServiceAccounts("nothing", da::kSystemAccounts);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "user line on unknown format: nothing");
}

const std::string kApps =
    R"(<reply result="ok">)"
    R"(<application Name="webrtc" NiceName="W" Vendor="V" Version="1" Status="Running"/>)"
    R"(<application Status="Stopped" Name="motion" NiceName="Motion &amp; more" Vendor="Acme" Version="2.1" License="None" LicenseName="" ConfigurationPage="settings.html"><Labels><Label>first</Label><Label>last</Label></Labels></application>)"
    R"(<application Name="uvroupgrader"/>)"
    R"(<application Name="plain"/>)"
    R"(</reply>)";

TEST(Apps, ListHidesProtectedApps) {
  auto r = Apply(da::ModListHideProtUVROs, "GET", "/vexo-cgi/applications/list.cgi", std::nullopt, MakeResponse(200, kApps));
  ASSERT_FALSE(r.err);
  std::string got = ReadBody(r.resp);
  const std::string want =
      "<reply result=\"ok\">\n"
      " <application Name=\"motion\" NiceName=\"Motion &amp; more\" Vendor=\"Acme\" Version=\"2.1\" Status=\"Stopped\" "
      "License=\"None\" ConfigurationPage=\"settings.html\" LicenseName=\"\">\n"
      "  <Labels>\n"
      "   <Label>last</Label>\n"
      "  </Labels>\n"
      " </application>\n"
      " <application Name=\"plain\" />\n"
      "</reply>";
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.resp.Header.Get("Content-Length"), std::to_string(got.size()));

  if (!nwtest::HaveTool("xmllint")) NW_PEER_MISSING("xmllint is not installed");
  nwtest::TempDir dir;
  std::ofstream(dir.File("list.xml")) << got;
  int st = 0;
  std::string out = nwtest::Run("xmllint --xpath 'count(//application)' " + dir.File("list.xml") + " 2>&1", &st);
  EXPECT_EQ(st, 0) << out;
  EXPECT_EQ(nw::TrimSpace(out), "2");
}

TEST(Apps, ListFailures) {
  // Not XML: a 2xx answer is refused, never passed on.
  auto r = Apply(da::ModListHideProtUVROs, "GET", "/vexo-cgi/applications/list.cgi", std::nullopt, MakeResponse(200, "Error: x"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(da::Code(*r.err), da::ErrorCode::BodyUnparsable);
  EXPECT_EQ(r.resp.StatusCode, 502);
  EXPECT_EQ(ReadBody(r.resp), "");
  // A redirect keeps its bytes.
  auto moved = Apply(da::ModListHideProtUVROs, "GET", "/x", std::nullopt, MakeResponse(302, "moved"));
  EXPECT_EQ(moved.resp.StatusCode, 302);
  EXPECT_EQ(ReadBody(moved.resp), "moved");
  // No DTD is read, and no entity of one expanded.
  auto dtd = da::HideProtectedApps(R"(<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><reply result="&e;"/>)");
  if (dtd) {
    EXPECT_EQ(dtd->find("root:"), std::string::npos);
  }
}

TEST(Packages, GetInfoHidesProtectedItems) {
  const std::string answer =
      R"({"apiVersion":"1.4","method":"getInfo","data":{"items":[)"
      R"({"id":"VexoKel","versionName":"1","licenseName":"","signedStatus":"signed","state":"running","generation":2},)"
      R"({"id":"motion","versionName":"2.1","licenseName":"L","signedStatus":"unsigned","state":"stopped","generation":7,"name":"M&M","maintainerName":"","copyProtectionLicense":{"state":"ok","x":1},"mainPage":"","labels":["a"],"other":true}]},"context":"c"})";
  auto r = Apply(da::ModPackageManagerHideProtUVROs, "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"getInfo"})",
                 MakeResponse(200, answer));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(ReadBody(r.resp),
            R"({"apiVersion":"1.4","method":"getInfo","data":{"items":[{"id":"motion","versionName":"2.1","licenseName":"L",)"
            R"("signedStatus":"unsigned","state":"stopped","generation":7,"name":"M\u0026M","copyProtectionLicense":{"state":"ok"},)"
            R"("mainPage":"","labels":["a"]}]}})");
  auto none = Apply(da::ModPackageManagerHideProtUVROs, "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"getInfo"})",
                    MakeResponse(200, R"({"apiVersion":"1","method":"getInfo","data":{"items":[{"id":"webrtc"}]}})"));
  EXPECT_EQ(ReadBody(none.resp), R"({"apiVersion":"1","method":"getInfo","data":{"items":[]}})");
}

TEST(Packages, PassedOnUnchanged) {
  const std::string withError = R"({"apiVersion":"1","method":"getInfo","error":{"code":4,"message":"x"},"data":{"items":[{"id":"VexoKel"}]}})";
  const std::string versions = R"({"apiVersion":"1","method":"getSupportedVersions","data":{"items":[{"id":"VexoKel"}]}})";
  struct Case {
    std::string reqBody, answer;
  } cases[] = {{R"({"method":"getInfo"})", withError},
               {R"({"method":"getInfo"})", versions},
               {R"({"method":"getSupportedVersions"})", "not json"},
               {"not json either", "x"}};
  for (const auto& c : cases) {
    auto r = Apply(da::ModPackageManagerHideProtUVROs, "POST", "/vexo-cgi/packagemanager.cgi", c.reqBody, MakeResponse(200, c.answer));
    EXPECT_FALSE(r.err) << c.answer;
    EXPECT_EQ(ReadBody(r.resp), c.answer);
  }
  auto bad = Apply(da::ModPackageManagerHideProtUVROs, "POST", "/vexo-cgi/packagemanager.cgi", R"({"method":"getInfo"})",
                   MakeResponse(200, R"({"data":{"items":[{"id":5}]}})"));
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.resp.StatusCode, 502);
  EXPECT_EQ(ReadBody(bad.resp), "");
}

}  // namespace
