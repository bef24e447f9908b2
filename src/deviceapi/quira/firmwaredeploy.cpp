#include "deviceapi/quira/firmwaredeploy.hpp"

#include "deviceapi/quira/form.hpp"
#include "deviceapi/quira/jsonread.hpp"
#include "deviceapi/quira/multipart.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::quira::firmwaredeploy {

Result<FirmwareManagementStatus> ParseFirmwareManagementStatus(std::string_view text) {
  auto answer = jsonread::ParseAnswer(text);
  if (!answer) return Unexpected(answer.error());
  using namespace jsonread;
  FirmwareManagementStatus s{answer->APIVersion, answer->Context, answer->Method, std::nullopt, answer->Error};
  if (answer->Data) {
    const nlohmann::json& d = *answer->Data;
    FirmwareManagementStatusData data;
    for (auto r : {String(d, "activeFirmwareVersion", data.ActiveFirmwareVersion),
                   String(d, "activeFirmwarePart", data.ActiveFirmwarePart),
                   String(d, "inactiveFirmwareVersion", data.InactiveFirmwareVersion),
                   StrictBool(d, "isCommitted", data.IsCommitted), Time(d, "lastUpgradeAt", data.LastUpgradeAt)})
      if (!r) return Unexpected(r.error());
    s.Data = std::move(data);
  }
  return s;
}

std::string UpgradeCommand(bool factoryDefault) {
  return Sprintf(R"({"apiVersion":"1.0","method":"upgrade","params":{"autoRollback":"%s","factoryDefaultMode":"%s","autoCommit":"%s"}})",
                 factoryDefault ? "never" : "15", factoryDefault ? "hard" : "none",
                 factoryDefault ? "started" : "never");
}

Result<void> parseManagementErr(std::string_view answer) {
  auto s = ParseFirmwareManagementStatus(answer);
  if (!s) return Unexpected(s.error());
  if (s->Error) {
    std::string_view m = s->Error->Message;
    if (m.starts_with(' ')) m.remove_prefix(1);
    return Unexpected(nw::Error(std::string(m)));
  }
  return {};
}

Result<void> parseUpgradeErr(std::string_view answer) {
  constexpr std::string_view kMarker = "Error:";
  size_t at = answer.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = answer.substr(at + kMarker.size());
  size_t end = std::min(rest.find('\r'), rest.find(kMarker));
  std::string_view message = rest.substr(0, end);
  if (message.starts_with(' ')) message.remove_prefix(1);
  return Unexpected(nw::Error(std::string(message)));
}

Handler::CommandResult Handler::firmwareManagementCommand(const Device& device, std::string_view method) const {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = device.URL + kManagementPath;
  if (auto ok = ParseURL(req.URL); !ok) return {std::nullopt, Errorf("unable to create request: %v", ok.error())};
  req.SetBody(Sprintf(R"({"apiVersion":"1.0","method":"%s"})", method));
  req.Header.Set("Content-Type", "application/json");
  auto answer = httpClient_->Send(std::move(req), kCommandTimeout, device);
  if (!answer) return {std::nullopt, Errorf("failed to send request: %v", answer.error())};
  if (answer->StatusCode != 200) return {std::nullopt, Errorf("unexpected status code: %v", answer->StatusCode)};
  auto status = ParseFirmwareManagementStatus(answer->Body);
  if (!status) return {std::nullopt, Errorf("unable to unmarshal: %v", status.error())};
  if (status->Error) {
    auto err = Errorf("firmwaremanagement.cgi status: %v", status->Error->Message);
    return {std::move(*status), std::move(err)};
  }
  return {std::move(*status), std::nullopt};
}

Result<FirmwareManagementStatusData> Handler::FirmwareManagementStatus(const Device& device) const {
  auto r = firmwareManagementCommand(device, "status");
  if (r.Err) return Err("failed to do firmware management command: %w", *r.Err);
  if (!r.Answer->Data) return Err("FirmwareManagement returned no Data");
  return *r.Answer->Data;
}

Result<void> Handler::RollbackFirmware(const Device& device) const {
  auto r = firmwareManagementCommand(device, "rollback");
  if (r.Err) return Unexpected(*r.Err);
  return {};
}

Result<void> Handler::CommitInstall(const Device& device, bool retry) const {
  for (int attempt = 1; attempt <= options_.maxCommitAttempts; ++attempt) {
    auto r = firmwareManagementCommand(device, "commit");
    if (!r.Err) {
      nw::log::Infof("[%v] Committed firmware", device);
      return {};
    }
    if (!retry) return Unexpected(*r.Err);
    std::string deviceMessage = r.Answer && r.Answer->Error ? r.Answer->Error->Message : "";
    nw::log::Debugf("[%v] firmwaremanagement.cgi returned error on commit (fwmng error: %q), attempt (%d/%d): %v",
                    device, deviceMessage, attempt, options_.maxCommitAttempts, *r.Err);
    if (!options_.time->Sleep(options_.ctx, options_.commitRetryDuration))
      return Err("failed to commit firmware: %w", options_.ctx.Err().value_or(ErrCanceled));
  }
  return Err("failed all %d attempts", options_.maxCommitAttempts);
}

InstallResult Handler::InstallFirmware(const Device& device, std::shared_ptr<httpclient::BodyReader> stream, int64_t size,
                                       bool factoryDefault) const {
  nw::log::Debugf("sendFWToDevice[%q] size:%v", device, size);
  auto body = std::make_shared<MultipartBody>(RandomBoundary());

  auto status = firmwareManagementCommand(device, "status");
  InstallResult result;
  result.UsedFirmwareManagement = !status.Err && status.Answer && !status.Answer->APIVersion.empty();
  if (result.UsedFirmwareManagement) {
    body->AddPart({{"Content-Disposition", "form-data; name=\"command\""}, {"Content-Type", "application/json"}},
                  UpgradeCommand(factoryDefault));
  }
  body->AddStreamPart({{"Content-Disposition", "form-data; name=\"file\"; filename=\"fimage\""},
                       {"Content-Type", "application/octet-stream"}},
                      std::move(stream), size, MultipartBody::StreamSize::Exact);
  body->Close();

  std::string url = device.URL + (result.UsedFirmwareManagement ? kManagementPath : kUpgradePath);
  nw::log::Debugf("SendFW[%s] Request:%v", device, url);
  if (auto ok = ParseURL(url); !ok) {
    nw::log::Warnf("SendFW[%s] NewRequest Error: %v", device, ok.error());
    result.Status = Unexpected(ok.error());
    return result;
  }
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = body;
  req.ContentLength = body->ContentLength();
  nw::log::Debugf("Content-Length: %v", req.ContentLength);
  req.Header.Set("Content-Type", body->ContentType());

  auto answer = httpClient_->Send(std::move(req), options_.clientTimeout, device);
  if (auto failure = body->Failure()) {
    // The body is cut short of its announced length: the device cannot
    // take it for a whole image.
    nw::log::Warnf("SendFW[%s] failed to copy the firmware image into the request: %v", device, *failure);
    result.Status = Unexpected(*failure);
    return result;
  }
  if (!answer) {
    nw::log::Warnf("sendFWToDevice[%s] POST Error: %s", device, answer.error());
    result.Status = Unexpected(answer.error());
    return result;
  }
  if (answer->StatusCode != 200) {
    nw::log::Debugf("sendFWToDevice[%s] statuscode: %d response body: %s", device, answer->StatusCode, answer->Body);
    result.Status = Err("send FW status code: %v", answer->StatusCode);
    return result;
  }
  result.Status = result.UsedFirmwareManagement ? parseManagementErr(answer->Body) : parseUpgradeErr(answer->Body);
  return result;
}

}  // namespace nw::quira::firmwaredeploy
