#include "remote/remoteaccess/device.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::remoteaccess {

using types::Device;
using types::DeviceRemoteAccessStatusAndConfig;
using types::Policy;

namespace {

constexpr int kCredentialAttempts = 11;
constexpr int kParamAttempts = 11;
constexpr int kKeyFailures = 12;

const std::string kPolicyID(kWebRTCPolicyID);

std::string String(const std::optional<std::string>& s) { return s.value_or(""); }

// The device's API over HTTPS: its own base URL when that is https, else
// its address with the HTTPS port. Credentials never go out in the clear.
Result<quira::Device> OverHTTPS(quira::Device q, const Device& device) {
  if (ToLower(q.URL).starts_with("https://")) return q;
  if (device.IP && !device.IP->empty() && device.HTTPSPort && *device.HTTPSPort > 0 && !device.HTTPSNotSupported()) {
    std::string host = device.IP->find(':') != std::string::npos ? "[" + *device.IP + "]" : *device.IP;
    q.URL = Sprintf("https://%s:%d/", host, *device.HTTPSPort);
    return q;
  }
  return Err("refusing to pass credentials to WebRTC Uvro over plain HTTP");
}

}  // namespace

Policy WebRTCPolicy() {
  Policy p;
  p.ID = kPolicyID;
  p.Name = std::string(kWebRTCPolicyName);
  p.Hidden = true;
  p.Manual = false;
  p.MaintenanceWindowEnabled = true;
  types::VexoSettings s;
  s.ApplicationDeploy = types::ApplicationDeploySetting{.Applications = {kWebRTCApplicationID},
                                                        .UseDeviceManagedApplications = false,
                                                        .DisableAutoStart = false};
  p.Settings = std::move(s);
  p.DeviceConnections = std::vector<types::DevicePolicyConnection>{};
  return p;
}

Result<void> WebRTCPolicyExecutor::InstallWebRTC(const std::string& policyID, const Device& device) {
  policies_->CheckPolicies({policyID}, {device.DeviceID}, root_);
  return {};
}

std::shared_ptr<DeviceHandler> DeviceHandler::New(DeviceHandlerDeps deps, DeviceHandlerOptions options) {
  if (!options.Clock) options.Clock = SystemTime();
  return std::shared_ptr<DeviceHandler>(new DeviceHandler(std::move(deps), std::move(options)));
}

DeviceHandler::DeviceHandler(DeviceHandlerDeps deps, DeviceHandlerOptions options)
    : d_(std::move(deps)), o_(std::move(options)) {}

// --- the app policy ----------------------------------------------------------------

void DeviceHandler::InitializeDevicePolicy() {
  auto stored = d_.policies->Get(kPolicyID);
  if (stored && stored->MaintenanceWindowEnabled.value_or(false)) return;
  Policy p = stored ? *stored : WebRTCPolicy();
  p.MaintenanceWindowEnabled = true;
  auto tx = d_.events->MustBegin(true);
  tx.MustPut(p);
  tx.MustCommit();
}

Result<bool> DeviceHandler::addDevice(const Device& device) {
  auto tx = d_.events->MustBegin(true);
  auto p = d_.policies->GetWithTX(tx, kPolicyID);
  if (p && p->HasDeviceConnection(device.DeviceID)) {
    Must(tx.Rollback());
    return false;
  }
  if (auto r = d_.policies->AddDeviceConnections(tx, kPolicyID, {device.DeviceID}, true); !r) {
    Must(tx.Rollback());
    return Err("failed to add WebRTC Uvro to device: %v", r.error());
  }
  tx.MustCommit();
  return true;
}

void DeviceHandler::setAutoupdate(bool autoupdate) {
  auto tx = d_.events->MustBegin(true);
  auto p = d_.policies->GetWithTX(tx, kPolicyID);
  // Manual equal to the wish for automatic updates disagrees with it.
  if (!p || p->Manual.value_or(false) != autoupdate) {
    Must(tx.Rollback());
    return;
  }
  nw::log::Debugf("Setting manual updates for WebRTC Uvro to %v", autoupdate);
  p->Manual = !autoupdate;
  tx.MustPut(*p);
  tx.MustCommit();
}

void DeviceHandler::RemoveDevicePolicy(const Device& device) {
  if (auto r = d_.policies->RemoveDeviceConnection(kPolicyID, {device.DeviceID}); !r)
    nw::log::Errorf("[%s] Failed to remove %s from device: %v", device.DeviceID, kWebRTCPolicyName, r.error());
  // A merge keeps every absent field: the record is replaced without its
  // remote-access part, so no stale key or status stays behind.
  auto tx = d_.events->MustBegin(true);
  Device stored;
  Result<void> r = tx.Get(device.DeviceID, &stored);
  if (r) {
    stored.RemoteAccessStatus.reset();
    r = tx.ReplaceOptimistic(stored);
  }
  if (r) r = tx.Commit();
  else (void)tx.Rollback();
  if (!r) nw::log::Errorf("error when updating device %s", device.DeviceID);
}

// --- the app's endpoint ---------------------------------------------------------------

std::string DeviceHandler::RequestBody(std::string_view method, const std::string& paramsJSON) {
  return Sprintf(R"({"apiVersion":"1.0","method":%s,"context":"optional","params":%s})",
                 nlohmann::json(std::string(method)).dump(), paramsJSON);
}

Result<std::string> DeviceHandler::call(const quira::Device& device, std::string_view method,
                                        const std::string& paramsJSON) {
  auto r = d_.cgi->PostTextRequest(o_.Root, o_.CallTimeout, device, kWebRTCConfigPath, RequestBody(method, paramsJSON));
  if (!r) return Err("could not make call to cgi: %v", r.error());
  return r;
}

Result<void> DeviceHandler::checkPassCredsResponseError(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded())
    return Err("error unmarshalling JSON response when passing credentials to WebRTC Uvro: %v",
               Error("the answer is not JSON"));
  if (j.is_object() && j.contains("error") && !j["error"].is_null()) {
    std::string message;
    if (j["error"].is_object() && j["error"].contains("message") && j["error"]["message"].is_string())
      message = j["error"]["message"].get<std::string>();
    return Err("problems passing credentials to webrtc uvro: %s", message);
  }
  return {};
}

DeviceHandler::KeyAnswer DeviceHandler::checkGetPublicKeyResponse(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  if (j.contains("error") && !j["error"].is_null()) return {};
  if (!j.contains("data") || !j["data"].is_object()) return {};
  const auto& d = j["data"];
  std::string key = d.contains("publicKey") && d["publicKey"].is_string() ? d["publicKey"].get<std::string>() : "";
  return {true, key};
}

Result<void> DeviceHandler::passCredentialsToWebRTCUvro(const Device& device) {
  if (String(device.Username).empty() || String(device.Password).empty())
    return Err("device credentials needed in order to setup remote access uvro");
  auto q = OverHTTPS(d_.devices->ToQuiraDevice(device), device);
  if (!q) return Unexpected(q.error());
  nlohmann::ordered_json params;
  params["username"] = String(device.Username);
  params["password"] = String(device.Password);
  auto body = call(*q, "createLocalCredentials", params.dump());
  if (!body) return Unexpected(body.error());
  return checkPassCredsResponseError(*body);
}

Result<void> DeviceHandler::setParamsWebRTCUvro(const DeviceRemoteAccessStatusAndConfig& config,
                                                const Device& device) {
  types::DeviceRemoteAccessPermissions perms = config.AccessPermissions.value_or(types::DeviceRemoteAccessPermissions{});
  nlohmann::ordered_json params;
  params["targetId"] = String(config.RemoteAccessID);
  params["orgId"] = String(d_.site.OrganizationID);
  params["debugLoggingEnabled"] = false;
  params["permissions"] = {{"allowVideo", perms.Video}, {"allowAudio", perms.Audio},
                           {"allowHttpTunneling", perms.HTTPTunneling}};
  params["restart"] = true;
  params["signalingServer"] = config.SignalingServer ? config.SignalingServer->URL : d_.signalingServer;
  auto body = call(d_.devices->ToQuiraDevice(device), "setConfiguration", params.dump());
  if (!body) return Unexpected(body.error());
  return {};
}

Result<DeviceHandler::KeyAnswer> DeviceHandler::getPublicKeyWebRTCUvro(const Device& device) {
  auto body = call(d_.devices->ToQuiraDevice(device), "getPublicKey", "{}");
  if (!body) return Unexpected(body.error());
  return checkGetPublicKeyResponse(*body);
}

Result<std::string> DeviceHandler::getConfigurationWebRTCUvro(const Device& device) {
  auto body = call(d_.devices->ToQuiraDevice(device), "getConfiguration", "{}");
  if (body)
    nw::log::Debugf("WebRTC get config response, err: %v, resp: %v", "<nil>", *body);
  else
    nw::log::Debugf("WebRTC get config response, err: %v, resp: %v", body.error(), "");
  return body;
}

// --- waits --------------------------------------------------------------------------

bool DeviceHandler::pause() { return o_.Clock->Sleep(o_.Root, o_.Pause); }

Result<void> DeviceHandler::waitForWebRTCToRun(const Device& device) {
  const auto start = o_.Clock->Steady();
  for (;;) {
    auto r = getConfigurationWebRTCUvro(device);
    if (r) return {};
    nw::log::Warnf("WebRTC error from getConfiguration, %v", r.error());
    if (o_.Clock->Since(start) >= o_.RunWait) {
      nw::log::Warnf("WebRTC Uvro did not start within %v", o_.RunWait);
      return Err("WebRTC Uvro did not start within %v", o_.RunWait);
    }
    if (!pause()) return Err("WebRTC Uvro did not start: %v", Error("stopped"));
  }
}

Result<std::string> DeviceHandler::waitForPublicKey(const Device& device) {
  const auto start = o_.Clock->Steady();
  int failures = 0;
  for (;;) {
    auto r = getPublicKeyWebRTCUvro(device);
    if (!r) {
      if (++failures >= kKeyFailures) return Err("error waiting for public key: %v", r.error());
      nw::log::Warnf("Uvro not available, retry number %d out of %d: %v", failures, kKeyFailures, r.error());
    } else if (r->found) {
      return r->key;
    }
    // An app that keeps answering without a key is not waited for for ever.
    if (o_.Clock->Since(start) >= o_.KeyWait)
      return Err("error waiting for public key: %v", Errorf("no public key within %v", o_.KeyWait));
    if (!pause()) return Err("error waiting for public key: %v", Error("stopped"));
  }
}

Device DeviceHandler::reread(const Device& device, std::string_view step) {
  auto [fresh, found] = d_.devices->GetDevice(device.DeviceID);
  if (found) return fresh;
  nw::log::Errorf("could not find the device in the database, using old device credentials %s", step);
  return device;
}

// --- provisioning ---------------------------------------------------------------------

DeviceHandler::Outcome DeviceHandler::provision(DeviceRemoteAccessStatusAndConfig& config, Device device,
                                                bool installed) {
  nw::log::Debugf("WebRTC waitForWebRTC to run");
  if (!waitForWebRTCToRun(device)) return Outcome::Stopped;
  nw::log::Debugf("WebRTC waitForWebRTC to run done");
  device = reread(device, "before passing creds to WebRTC Uvro.");
  nw::log::Debugf("WebRTC Uvro cgi has started on device %s, passing credentials to Uvro.", device.DeviceID);
  for (int attempt = 1;; ++attempt) {
    auto r = passCredentialsToWebRTCUvro(device);
    if (r) break;
    if (attempt == kCredentialAttempts) {
      nw::log::Warnf("Error passing credentials to the WebRTC uvro: %v", r.error());
      return Outcome::Stopped;
    }
    if (!pause()) return Outcome::Stopped;
  }
  device = reread(device, "before waiting for public key in WebRTC Uvro.");
  if (auto key = waitForPublicKey(device)) {
    config.PubKey = *key;
    config.Status = types::RemoteAccessStatus::EnabledOnline;
  } else {
    config.PubKey.reset();
    nw::log::Warnf("Error while waiting for the public key from the WebRTC uvro: %v", key.error());
    config.Status = types::RemoteAccessStatus::EnabledOffline;
  }
  device = reread(device, installed ? " before setting parameters in WebRTC Uvro."
                                    : "before setting parameters in WebRTC Uvro.");
  nw::log::Debugf("Setting parameters in WebRTC uvro on device %s. cloudEnv was set to %s, so we are using signalling "
                  "server %s",
                  device.DeviceID, d_.cloudEnv, d_.signalingServer);
  for (int attempt = 1;; ++attempt) {
    auto r = setParamsWebRTCUvro(config, device);
    if (r) break;
    if (attempt == kParamAttempts) {
      nw::log::Warnf("Error while updating params for WebRTC uvro: %v", r.error());
      return Outcome::Stopped;
    }
    if (!pause()) return Outcome::Stopped;
  }
  Device update;
  update.DeviceID = device.DeviceID;
  update.RemoteAccessStatus = config;
  if (auto r = d_.devices->UpdateDevice(update); !r) {
    nw::log::Warnf("error during final device update while installing WebRTC Uvro: %v", r.error());
    return Outcome::WriteFailed;
  }
  return Outcome::Written;
}

void DeviceHandler::InstallAndProvisionDeviceRemoteAccess(DeviceRemoteAccessStatusAndConfig config,
                                                          const Device& device) {
  nw::log::Debugf("Begin installing and provisioning WebRTC Uvro");
  config.SignalingServer = types::RemoteAccessSignalingServer{.URL = d_.signalingServer, .FingerPrint = std::nullopt};
  if (config.AutoupdateUvro)
    setAutoupdate(*config.AutoupdateUvro);
  else
    nw::log::Debugf("autoupdate not specified for WebRTC Uvro, using default");
  nw::log::Infof("Installing WebRTC Uvro on %s", device.DeviceID);
  auto added = addDevice(device);
  if (!added) {
    nw::log::Warnf("Error while adding device to WebRTC policy: %v", added.error());
    return;
  }
  // A device already in the policy has its app requested already; its
  // provisioning still runs, so that a second onboarding after a failed
  // first one can succeed.
  if (*added) {
    if (auto r = d_.installer->InstallWebRTC(kPolicyID, device); !r) {
      nw::log::Errorf("Failed to install WebRTC on %s: %v", device.DeviceID, r.error());
      return;
    }
  }
  // Also after a failed final write; not when a step stopped the run.
  if (provision(config, device, true) != Outcome::Stopped)
    nw::log::Infof("Installation and provisioning of WebRTC Uvro completed");
}

void DeviceHandler::ProvisionDeviceRemoteAccess(DeviceRemoteAccessStatusAndConfig config, const Device& device) {
  nw::log::Infof("Begin installing and provisioning WebRTC Uvro");
  config.SignalingServer = types::RemoteAccessSignalingServer{.URL = d_.signalingServer, .FingerPrint = std::nullopt};
  if (provision(config, device, false) == Outcome::Written) nw::log::Infof("Provisioning of WebRTC Uvro completed");
}

}  // namespace nw::remoteaccess
