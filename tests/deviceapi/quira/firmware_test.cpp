#include <gtest/gtest.h>

#include "deviceapi/quira/fake.hpp"
#include "deviceapi/quira/firmwaredeploy.hpp"

using namespace quiratest;
namespace fw = nw::quira::firmwaredeploy;

namespace {

const char* kStatus =
    R"({"apiVersion":"1.0","method":"status","data":{"activeFirmwareVersion":"11.2.3","activeFirmwarePart":"A",)"
    R"("inactiveFirmwareVersion":"10.12.1","isCommitted":true,"lastUpgradeAt":"2024-03-01T10:00:00Z"}})";

fw::Options Fast() {
  fw::Options o;
  o.commitRetryDuration = 1ms;
  return o;
}

// A device with the management CGI: "status" answers `status`, an upload
// answers `upload`; the older CGI answers `older`.
FakeAccessor::Answerer FirmwareDevice(std::string status, std::string upload, int olderStatus = 404,
                                      std::string older = "") {
  return [=](const Recorded& r) {
    if (r.URL.ends_with("firmwareupgrade.cgi")) return Reply(olderStatus, older);
    if (r.Header.Get("Content-Type") == "application/json") return Reply(status.empty() ? 404 : 200, status);
    return Reply(200, upload);
  };
}

}  // namespace

TEST(FirmwareManagement, StatusCommand) {
  FakeDevice d;
  d.AnswerAll(200, kStatus);
  fw::Handler h(d.cgi, Fast());
  auto s = h.FirmwareManagementStatus(d.device);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ActiveFirmwareVersion, "11.2.3");
  EXPECT_EQ(s->InactiveFirmwareVersion, "10.12.1");
  EXPECT_TRUE(s->IsCommitted);
  EXPECT_EQ(nw::FormatRFC3339(*s->LastUpgradeAt), "2024-03-01T10:00:00Z");
  auto req = d.accessor->Last();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path(d.device.URL), "vexo-cgi/admin/firmwaremanagement.cgi");
  EXPECT_EQ(req.Body, R"({"apiVersion":"1.0","method":"status"})");
  EXPECT_EQ(req.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.Timeout, 10s);
}

TEST(FirmwareManagement, CommandFailures) {
  FakeDevice d;
  fw::Handler h(d.cgi, Fast());
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {200, R"({"apiVersion":"1.0","method":"status"})", "FirmwareManagement returned no Data"},
      {200, R"({"apiVersion":"1.0","data":{"isCommitted":"true"}})",
       "failed to do firmware management command: unable to unmarshal: json: cannot unmarshal string into field "
       "\"isCommitted\" of type boolean"},
      {200, R"({"apiVersion":"1.0","data":{"lastUpgradeAt":"yesterday"}})",
       "failed to do firmware management command: unable to unmarshal: json: field \"lastUpgradeAt\": "},
      {200, R"({"apiVersion":"1.0","error":{"code":1,"message":"busy"}})",
       "failed to do firmware management command: firmwaremanagement.cgi status: busy"},
      {500, "", "failed to do firmware management command: unexpected status code: 500"},
      {401, "", "failed to do firmware management command: unexpected status code: 401"},
  };
  for (const auto& c : cases) {
    d.AnswerAll(c.status, c.body);
    auto r = h.FirmwareManagementStatus(d.device);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  d.AnswerAll(200, R"({"apiVersion":"1.0","error":{"code":1,"message":" Current firmware is not active."}})");
  EXPECT_EQ(h.RollbackFirmware(d.device).error().Message(),
            "firmwaremanagement.cgi status:  Current firmware is not active.");
  EXPECT_EQ(d.accessor->Last().Body, R"({"apiVersion":"1.0","method":"rollback"})");

  d.Answer([](const Recorded&) -> nw::Result<http::Response> { return nw::Err("no route to host"); });
  auto r = h.RollbackFirmware(d.device);
  EXPECT_EQ(r.error().Message(), "failed to send request: status 0, no route to host, http://192.0.2.10/");
  EXPECT_EQ(nw::quira::AsError(r.error()), nullptr);
}

TEST(FirmwareCommit, RetriesUpToTheLimit) {
  LogCapture logs;
  FakeDevice d;
  d.AnswerAll(200, R"({"apiVersion":"1.0","error":{"code":7,"message":"not yet"}})");
  fw::Handler h(d.cgi, Fast());
  auto r = h.CommitInstall(d.device, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed all 10 attempts");
  EXPECT_EQ(d.Requests().size(), 10u);
  EXPECT_EQ(d.accessor->Last().Body, R"({"apiVersion":"1.0","method":"commit"})");
  auto all = logs.All();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_NE(all.find(nw::Sprintf("DEBUG [http://192.0.2.10/] firmwaremanagement.cgi returned error on commit "
                                   "(fwmng error: \"not yet\"), attempt (%d/10): firmwaremanagement.cgi status: not yet",
                                   i)),
              std::string::npos)
        << i;
  }

  d.AnswerAll(500, "");
  r = h.CommitInstall(d.device, false);
  EXPECT_EQ(r.error().Message(), "unexpected status code: 500");
  EXPECT_EQ(d.Requests().size(), 11u);

  // Success after two failures.
  int n = 0;
  d.Answer([&](const Recorded&) {
    return ++n < 3 ? Reply(503, "") : Reply(200, R"({"apiVersion":"1.0"})");
  });
  ASSERT_TRUE(h.CommitInstall(d.device, true));
  EXPECT_NE(logs.All().find("INFO [http://192.0.2.10/] Committed firmware"), std::string::npos);
  EXPECT_NE(logs.All().find("(fwmng error: \"\"), attempt (2/10): unexpected status code: 503"), std::string::npos);
}

TEST(FirmwareCommit, PausesEndWithTheContext) {
  FakeDevice d;
  d.AnswerAll(500, "");
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  fw::Options o;
  o.ctx = ctx;  // 20 s pauses
  fw::Handler h(d.cgi, o);
  cancel();
  auto r = h.CommitInstall(d.device, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(nw::ErrCanceled));
  EXPECT_EQ(d.Requests().size(), 1u);
}

TEST(FirmwareUpload, ManagementCGIWithUpgradeCommand) {
  for (bool factoryDefault : {true, false}) {
    FakeDevice d;
    d.Answer(FirmwareDevice(kStatus, R"({"apiVersion":"1.0","method":"upgrade","data":{}})"));
    fw::Handler h(d.cgi, Fast());
    std::string image(5000, 'i');
    auto res = h.InstallFirmware(d.device, Stream(image), 5000, factoryDefault);
    ASSERT_TRUE(res.Status) << res.Status.error().Message();
    EXPECT_TRUE(res.UsedFirmwareManagement);
    auto reqs = d.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Body, R"({"apiVersion":"1.0","method":"status"})");
    const auto& up = reqs[1];
    EXPECT_EQ(up.Path(d.device.URL), "vexo-cgi/admin/firmwaremanagement.cgi");
    EXPECT_EQ(up.Timeout, 1200s);
    std::string command = fw::UpgradeCommand(factoryDefault);
    EXPECT_EQ(command, factoryDefault ? R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"never","factoryDefaultMode":"hard","autoCommit":"started"}})"
                                      : R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"15","factoryDefaultMode":"none","autoCommit":"never"}})");
    EXPECT_EQ(command.size(), factoryDefault ? 124u : 119u);
    std::string b = BoundaryOf(up);
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(up.Body, "--" + b + "\r\nContent-Disposition: form-data; name=\"command\"\r\n" +
                           "Content-Type: application/json\r\n\r\n" + command + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fimage\"\r\n" +
                           "Content-Type: application/octet-stream\r\n\r\n" + image + "\r\n--" + b + "--\r\n");
    EXPECT_EQ(up.ContentLength, static_cast<int64_t>(5000 + command.size() + 386));
    EXPECT_EQ(up.ContentLength, static_cast<int64_t>(up.Body.size()));
  }
}

TEST(FirmwareUpload, OlderCGIWhenManagementIsMissing) {
  LogCapture logs;
  FakeDevice d;
  d.Answer(FirmwareDevice("", "", 200, "OK"));
  fw::Handler h(d.cgi, Fast());
  std::string image(3000, 'i');
  auto res = h.InstallFirmware(d.device, Stream(image), 3000, true);
  ASSERT_TRUE(res.Status) << res.Status.error().Message();
  EXPECT_FALSE(res.UsedFirmwareManagement);
  auto up = d.accessor->Last();
  EXPECT_EQ(up.Path(d.device.URL), "vexo-cgi/admin/firmwareupgrade.cgi");
  std::string b = BoundaryOf(up);
  EXPECT_EQ(up.Body, "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fimage\"\r\n" +
                         "Content-Type: application/octet-stream\r\n\r\n" + image + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(up.ContentLength, 3000 + 238);
  EXPECT_NE(logs.All().find("DEBUG Content-Length: 3238"), std::string::npos);

  // An error object and an empty version also choose the older CGI.
  for (std::string status : {R"({"apiVersion":"1.0","error":{"code":1,"message":"x"}})", R"({"apiVersion":""})"}) {
    d.Answer(FirmwareDevice(status, "", 200, "OK"));
    auto r = h.InstallFirmware(d.device, Stream("i"), 1, false);
    EXPECT_FALSE(r.UsedFirmwareManagement);
    EXPECT_TRUE(d.accessor->Last().URL.ends_with("firmwareupgrade.cgi"));
  }
}

TEST(FirmwareUpload, DeviceAnswers) {
  FakeDevice d;
  fw::Handler h(d.cgi, Fast());
  struct Case {
    std::string status, upload;  // status empty: older CGI, which answers `upload`
    std::string want;            // empty: success
  } cases[] = {
      {kStatus, R"({"apiVersion":"1.0","error":{"code":4,"message":" Firmware image does not match this device."}})",
       "Firmware image does not match this device."},
      {kStatus, "not json", "invalid JSON"},
      {"", "Error: Firmware image does not match this device.\r\nError: second", "Firmware image does not match this device."},
      {"", "Upgrade failed. Error:flash failed Error: again", "flash failed "},
      {"", "Error: no line end\n", "no line end\n"},
      {"", "OK, upgrading", ""},
  };
  for (const auto& c : cases) {
    d.Answer(c.status.empty() ? FirmwareDevice("", "", 200, c.upload) : FirmwareDevice(c.status, c.upload));
    auto r = h.InstallFirmware(d.device, Stream("img"), 3, false);
    EXPECT_EQ(r.UsedFirmwareManagement, !c.status.empty());
    if (c.want.empty()) {
      EXPECT_TRUE(r.Status) << c.upload;
    } else {
      ASSERT_FALSE(r.Status) << c.upload;
      EXPECT_EQ(r.Status.error().Message(), c.want);
    }
  }
  d.Answer(FirmwareDevice("", "", 500, "broken"));
  auto r = h.InstallFirmware(d.device, Stream("img"), 3, false);
  EXPECT_EQ(r.Status.error().Message(), "send FW status code: 500");
}

TEST(FirmwareUpload, ImagesOfTheWrongLengthFail) {
  FakeDevice d;
  d.Answer(FirmwareDevice(kStatus, R"({"apiVersion":"1.0"})"));
  fw::Handler h(d.cgi, Fast());
  struct Case {
    std::shared_ptr<ScriptedStream> stream;
    std::string want;
  } cases[] = {
      {Stream(std::string(90, 'i')), "the upload stream ended after 90 of 100 bytes"},
      {Stream(std::string(101, 'i')), "the upload stream is longer than its size of 100 bytes"},
      {Stream(std::string(50, 'i'), true), "failed to read the upload stream: read /cache/package.eap: input/output error"},
  };
  for (const auto& c : cases) {
    auto r = h.InstallFirmware(d.device, c.stream, 100, false);
    EXPECT_TRUE(r.UsedFirmwareManagement);
    ASSERT_FALSE(r.Status);
    EXPECT_EQ(r.Status.error().Message(), c.want);
    EXPECT_LT(d.accessor->Last().Body.size(), static_cast<size_t>(d.accessor->Last().ContentLength));
  }
}
