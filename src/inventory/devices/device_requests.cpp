// The two requests the registry sends to devices itself: the credential
// check and the basic-information request. Both go through the device
// authentication (probe, then Digest or, where allowed, Basic), without the
// header that marks the nodeward's own device API calls.

#include "deviceapi/quira/form.hpp"
#include "host/deviceauth/auth.hpp"
#include "inventory/devices/handler.hpp"
#include "util/format.hpp"

namespace nw::devices {

namespace {

constexpr std::string_view kCredentialCheckPath = "vexo-cgi/admin/pwdgrp.cgi?action=get";
constexpr std::string_view kBasicDeviceInfoPath = "vexo-cgi/basicdeviceinfo.cgi";

// The CGI's URL: the stored base URL followed directly by the path. Stored
// records come from discovery and cloud tasks, so a base URL that cannot be
// sent to is a returned failure.
Result<std::string> DeviceURL(const types::Device& device, std::string_view path) {
  std::string url = types::String(device.PresentationURL) + std::string(path);
  if (auto ok = quira::ParseURL(url); !ok) return Err("failed to create request: %w", ok.error());
  return url;
}

}  // namespace

Result<int> Handler::checkDeviceCredentials(const Context& ctx, const std::string& username,
                                            const std::string& password, const types::Device& device) {
  auto url = DeviceURL(device, kCredentialCheckPath);
  if (!url) return Unexpected(url.error());
  httpclient::Request req;
  req.URL = std::move(*url);
  req.Ctx = ctx;
  auto resp = deviceauth::DoAuth(std::move(req), kCredentialCheckTimeout, username, password,
                                 authenticationObserver_->IsBasicAllowed());
  if (!resp) return Unexpected(resp.error());
  resp->Body->Close();
  return resp->StatusCode;
}

Result<bool> Handler::CheckDeviceCredentials(const Context& ctx, const std::string& username,
                                             const std::string& password, const types::Device& device) {
  auto status = checkDeviceCredentials(ctx, username, password, device);
  if (!status) return Unexpected(status.error());
  return *status == 200;
}

Result<BasicDeviceInfo> Handler::getBasicDeviceInfo(const Context& ctx, const types::Device& device) {
  auto url = DeviceURL(device, kBasicDeviceInfoPath);
  if (!url) return Unexpected(url.error());
  httpclient::Request req;
  req.Method = "POST";
  req.URL = std::move(*url);
  req.Ctx = ctx;
  req.Header.Set("Content-Type", "application/json");
  req.SetBody(std::string(kBasicDeviceInfoBody));
  auto resp = deviceauth::DoAuth(std::move(req), kBasicInfoTimeout, types::String(device.Username),
                                 types::String(device.Password), authenticationObserver_->IsBasicAllowed());
  if (!resp) return Err("failed to do request: %w", resp.error());
  if (resp->StatusCode != 200) {
    resp->Body->Close();
    return Err("unexpected status %d", resp->StatusCode);
  }
  auto body = resp->Body->ReadAll(kMaxBasicDeviceInfoSize);
  resp->Body->Close();
  if (!body) return Err("failed to ready body: %w", body.error());
  return ParseBasicDeviceInfo(*body);
}

}  // namespace nw::devices
