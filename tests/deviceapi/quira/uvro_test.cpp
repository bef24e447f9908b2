#include <gtest/gtest.h>

#include "deviceapi/quira/fake.hpp"
#include "deviceapi/quira/uvro.hpp"

using namespace quiratest;
using nw::quira::AsError;
namespace uvro = nw::quira::uvro;

namespace {

const char* kDetailed = R"(<reply result="ok">
 <application Name="vmd" NiceName="Motion" Vendor="Vexo" Version="4.2" ApplicationID="143" License="None"
   Status="Running" ConfigurationPage="local/vmd/config.html" VendorHomePage="http://x" Other="ignored"/>
 <application Name="plain"/>
</reply>)";
}  // namespace

TEST(UvroLists, DetailedList) {
  FakeDevice d;
  d.AnswerAll(200, kDetailed);
  uvro::Handler h(d.cgi);
  auto apps = h.ListDetails(ctx, d.device);
  ASSERT_TRUE(apps) << apps.error().Message();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0], (uvro::DetailedApplication{"vmd", "Motion", "Vexo", "4.2", 143, "None", "Running",
                                                   "local/vmd/config.html", "http://x"}));
  EXPECT_EQ((*apps)[1].Name, "plain");
  EXPECT_EQ((*apps)[1].ApplicationID, 0);
  auto req = d.accessor->Last();
  EXPECT_EQ(req.Path(d.device.URL), "vexo-cgi/applications/list.cgi");
  EXPECT_EQ(req.Timeout, 30s);
  EXPECT_EQ(req.Header.Get("Vexo-Orig-sw"), "true");
}

TEST(UvroLists, Failures) {
  FakeDevice d;
  uvro::Handler h(d.cgi);
  struct Case {
    int status;
    std::string body;
    std::string detailed, plain;
  } cases[] = {
      {404, "", "status 404, failed to get detailed list of installed uvros, http://192.0.2.10/",
       "invalid status code 404 received in list applications call from http://192.0.2.10/"},
      {200, "<reply result=\"error\"/>", "could not detailed list of installed uvros result from http://192.0.2.10/",
       "could not parse result <reply result=\"error\"/>"},
      {200, "<reply result=\"ok\"><application", "could not parse detailed list data of installed uvros result from http://192.0.2.10/, ",
       "could not parse list data of installed uvros result from http://192.0.2.10/, "},
      {200, "<other result=\"ok\"/>", "could not parse detailed list data of installed uvros result from http://192.0.2.10/, expected element type <reply> but have <other>",
       "could not parse list data of installed uvros result from http://192.0.2.10/, expected element type <reply> but have <other>"},
  };
  for (const auto& c : cases) {
    d.AnswerAll(c.status, c.body);
    auto a = h.ListDetails(ctx, d.device);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Message().starts_with(c.detailed)) << a.error().Message();
    auto b = h.List(ctx, d.device);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Message().starts_with(c.plain)) << b.error().Message();
  }
  d.AnswerAll(200, "<reply result=\"OK\"><application Name=\"x\" ApplicationID=\"12a\"/></reply>");
  EXPECT_FALSE(h.ListDetails(ctx, d.device));
}

TEST(UvroLists, PlainList) {
  FakeDevice d;
  d.AnswerAll(200, "<reply result=\"ok\"><application name=\"vmd\"/><application name=\"aoa\"/></reply>");
  uvro::Handler h(d.cgi);
  auto apps = h.List(ctx, d.device);
  ASSERT_TRUE(apps);
  EXPECT_EQ(*apps, (std::vector<uvro::Application>{{"vmd"}, {"aoa"}}));
  EXPECT_EQ(d.accessor->Last().Path(d.device.URL), "vexo-cgi/vaconfig.cgi?action=list");
}

TEST(UvroCommands, QueryAndJudgement) {
  FakeDevice d;
  d.AnswerAll(200, "OK\n");
  uvro::Handler h(d.cgi);
  using Op = nw::Result<void> (uvro::Handler::*)(const nw::Context&, const nw::quira::Device&, const std::string&) const;
  std::pair<Op, std::string> ops[] = {
      {&uvro::Handler::Start, "start"}, {&uvro::Handler::Stop, "stop"},
      {&uvro::Handler::Restart, "restart"}, {&uvro::Handler::Remove, "remove"}};
  for (auto [op, verb] : ops) {
    ASSERT_TRUE((h.*op)(ctx, d.device, "my app&co"));
    EXPECT_EQ(d.accessor->Last().Path(d.device.URL),
              "vexo-cgi/applications/control.cgi?action=" + verb + "&package=my+app%26co");
    EXPECT_EQ(d.accessor->Last().Timeout, 45s);
  }

  d.AnswerAll(500, "");
  auto r = h.Start(ctx, d.device, "my app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "status 500, failed to ?action=start&package=my+app application \"my app\" in http://192.0.2.10/, "
            "http://192.0.2.10/");
  EXPECT_EQ(AsError(r.error())->StatusCode(), 500);

  // A refused command comes as an error line in a 200 answer.
  d.AnswerAll(200, "Error: 6\n");
  r = h.Stop(ctx, d.device, "vmd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "status 200, failed to ?action=stop&package=vmd application \"vmd\" in http://192.0.2.10/, Error: 6, "
            "http://192.0.2.10/");
}

TEST(UvroPackageManager, GetInfo) {
  FakeDevice d;
  d.AnswerAll(200, R"({"apiVersion":"1.0","method":"getInfo","data":{"items":[
    {"generation":2,"id":"old","name":""},
    {"generation":3,"id":"a","versionName":"1.2","versionCode":10200,"licenseName":"free","signedStatus":"signed",
     "state":"running","mainPage":"index.html","name":"App A","maintainerName":"Vexo",
     "copyProtectionLicense":{"description":"d","expires":"never","state":"valid"},"extra":1},
    {"generation":3,"id":"b","versionCode":-1}]}})");
  uvro::Handler h(d.cgi);
  auto info = h.PackageManagerGetInfo(d.device);
  ASSERT_TRUE(info) << info.error().Message();
  auto req = d.accessor->Last();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path(d.device.URL), "vexo-cgi/packagemanager.cgi");
  EXPECT_EQ(req.Body, R"({"apiVersion":"1.0","method":"getInfo"})");
  EXPECT_EQ(req.Timeout, 30s);
  ASSERT_EQ(info->Items.size(), 3u);
  EXPECT_EQ(info->Items[0].String(), "old");
  const auto& a = info->Items[1];
  EXPECT_EQ(a.String(), "App A");
  EXPECT_EQ(a.VersionCode, 10200);
  EXPECT_EQ(a.State, "running");
  ASSERT_TRUE(a.CopyProtectionLicense);
  EXPECT_EQ(a.CopyProtectionLicense->Expires, "never");
  auto g3 = info->Generation3Apps();
  ASSERT_EQ(g3.size(), 2u);
  EXPECT_EQ(g3[0].ID, "a");
  EXPECT_EQ(g3[1].ID, "b");
}

TEST(UvroPackageManager, Failures) {
  FakeDevice d;
  uvro::Handler h(d.cgi);
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"apiVersion":"1.0","error":{"code":2104,"message":"Method not supported"}})",
       "cgi returned an error with code 2104 and message \"Method not supported\""},
      {200, "not json", "failed to unmarshal response: invalid JSON"},
      {200, R"({"data":{"items":[{"generation":300}]}})", "failed to unmarshal response: json: number 300 overflows field \"generation\""},
      {200, R"({"data":{"items":[{"id":5}]}})",
       "failed to unmarshal response: json: cannot unmarshal number into field \"id\" of type string"},
      {404, "", "failed to do request: status 404, failed to POST to "},
  };
  for (const auto& c : cases) {
    d.AnswerAll(c.status, c.body);
    auto r = h.PackageManagerGetInfo(d.device);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  d.AnswerAll(404, "");
  EXPECT_EQ(AsError(h.PackageManagerGetInfo(d.device).error())->StatusCode(), 404);
}

TEST(UvroUpload, StreamsOneMultipartFilePart) {
  LogCapture logs;
  FakeDevice d;
  d.AnswerAll(200, "OK");
  uvro::Handler h(d.cgi);
  std::string package(10000, 'p');
  package[5] = '\0';
  auto stream = Stream(package);
  ASSERT_TRUE(h.SendUvroToDevice(d.device, stream, static_cast<int64_t>(package.size()), "app_1.eap"));
  auto req = d.accessor->Last();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path(d.device.URL), "vexo-cgi/applications/upload.cgi");
  EXPECT_EQ(req.ContentLength, -1);
  EXPECT_EQ(req.Timeout, 600s);
  std::string b = BoundaryOf(req);
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(req.Body, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"app_1.eap\"\r\n" +
                          "Content-Type: application/octet-stream\r\n\r\n" + package + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(stream->Consumed(), package.size());
  auto all = logs.All();
  EXPECT_NE(all.find("DEBUG SendUvroToDevice[\"http://192.0.2.10/\"] size:10000"), std::string::npos) << all;
  EXPECT_NE(all.find("DEBUG SendUvro[http://192.0.2.10/] Request:http://192.0.2.10/vexo-cgi/applications/upload.cgi"),
            std::string::npos);

  // Two uploads never share a boundary.
  ASSERT_TRUE(h.SendUvroToDevice(d.device, Stream("x"), 1, "a\"b\r\n.eap"));
  EXPECT_NE(BoundaryOf(d.accessor->Last()), b);
  EXPECT_NE(d.accessor->Last().Body.find("filename=\"a\\\"b%0D%0A.eap\"\r\n"), std::string::npos);
}

TEST(UvroUpload, AnswersOfTheDevice) {
  FakeDevice d;
  uvro::Handler h(d.cgi);
  struct Case {
    int status;
    std::string answer, want;  // want empty: success
  } cases[] = {
      {200, "OK", ""},
      {200, "an error in lower case", ""},
      {200, "Error: 1", "No valid package"},
      {200, "Error: 2", "Verification failed"},
      {200, "Error: 3", "Package too large or disk is full"},
      {200, "Error: 5", "Package not compatible"},
      {200, "Error: 9", "Unspecified error"},
      {200, "Error: 3\n", "Unable to parse error value from response"},
      {200, "Error", "Unable to parse error value from response"},
      {200, "Error:x", "Unable to parse error value from response"},
  };
  for (const auto& c : cases) {
    d.AnswerAll(c.status, c.answer);
    auto r = h.SendUvroToDevice(d.device, Stream("pkg"), 3, "p.eap");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.answer;
      continue;
    }
    ASSERT_FALSE(r) << c.answer;
    EXPECT_EQ(r.error().Message(), "sendUvroToDevice[http://192.0.2.10/] Deploy error: status 200, " + c.want +
                                       ", http://192.0.2.10/");
    ASSERT_NE(AsError(r.error()), nullptr);
    EXPECT_EQ(AsError(r.error())->StatusCode(), 200);
  }
  d.AnswerAll(500, "");
  EXPECT_EQ(h.SendUvroToDevice(d.device, Stream("pkg"), 3, "p.eap").error().Message(), "send Uvro status code: 500");
  d.Answer([](const Recorded&) -> nw::Result<http::Response> { return nw::Err("connection reset"); });
  EXPECT_EQ(h.SendUvroToDevice(d.device, Stream("pkg"), 3, "p.eap").error().Message(),
            "sendUvroToDevice[http://192.0.2.10/] POST Error: status 0, connection reset, http://192.0.2.10/");
}

TEST(UvroUpload, CutPackagesFailTheUpload) {
  LogCapture logs;
  FakeDevice d;
  d.AnswerAll(200, "OK");  // a device that would take whatever arrived
  uvro::Handler h(d.cgi);

  auto r = h.SendUvroToDevice(d.device, Stream(std::string(100, 'x'), true), 100, "p.eap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "sendUvroToDevice[http://192.0.2.10/] POST Error: failed to read the upload stream: read "
            "/cache/package.eap: input/output error");
  // The body never reached its final boundary.
  EXPECT_EQ(d.accessor->Last().Body.find("--\r\n"), std::string::npos);
  EXPECT_NE(logs.All().find("WARN SendUvro[http://192.0.2.10/] "), std::string::npos);

  r = h.SendUvroToDevice(d.device, Stream(std::string(60, 'x')), 100, "p.eap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "sendUvroToDevice[http://192.0.2.10/] POST Error: the upload stream ended after 60 of 100 bytes");
}
