#include "cloudtasks/taskworkers/adddevicetositev2.hpp"

#include "cloudtasks/taskworkers/adddevicetositev1.hpp"
#include "deviceapi/quira/form.hpp"
#include "httpclient/curl_transport.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::taskworkers {

namespace {

Result<std::shared_ptr<httpclient::RoundTripper>> DeviceTransport() {
  httpclient::TransportOptions t;
  t.DisableKeepAlives = true;
  t.Proxy = nullptr;
  t.TLS.InsecureSkipVerify = true;
  return httpclient::NewCurlTransport(std::move(t));
}

}  // namespace

AddDeviceToSiteV2::AddDeviceToSiteV2(std::shared_ptr<DevicesHandler> devices, AddDeviceV2Options options)
    : devicesHandler(std::move(devices)), o_(std::move(options)) {
  if (!o_.Time) o_.Time = SystemTime();
  if (!o_.NewTransport) o_.NewTransport = DeviceTransport;
}

types::TaskEndStatus AddDeviceToSiteV2::Perform(const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task) {
  if (auto r = addDeviceToSite(task); !r) return FailTask(task.ID, r.error());
  return types::TaskEndStatus::Done;
}

Result<void> AddDeviceToSiteV2::addDeviceToSite(const types::DispatchedTask<types::AddDeviceV2TaskPayload>& task) {
  const auto& p = task.Payload;
  // Before any look-up: a payload without usable credentials is refused
  // whatever the device.
  if (!((!p.Username.empty() && !p.Password.empty()) || !p.FactoryDefaultPassword.empty()))
    return Err("at least one of username together with password OR factoryDefaultPassword need to be specified");
  auto [device, found] = devicesHandler->GetDevice(task.TargetID);
  if (!found) return Err("[addDeviceToSite] unable to locate device with ID %q", task.TargetID);
  if (device.IsPartOfSite.value_or(false)) {
    nw::log::Debugf("[addDeviceToSite] device with id %q is already part of site", task.TargetID);
    return {};
  }
  return executeDeviceAdd(device, p);
}

Result<void> AddDeviceToSiteV2::executeDeviceAdd(const types::Device& device, const types::AddDeviceV2TaskPayload& p) {
  const std::string& id = device.DeviceID;
  switch (device.Status()) {
    case types::DeviceStatus::Disconnected:
      return Err("AddDevice task unable to add device %s to site, device is disconnected", id);
    case types::DeviceStatus::Unknown:
      return Err("AddDevice task DeviceStatusUnknown. Cannot add device %s to site", id);
    case types::DeviceStatus::NoRootCredentials:
      if (p.FactoryDefaultPassword.empty())
        return Err("unable to add device %s, device in factory default mode and no factoryDefaultPassword provided", id);
      if (auto r = retryer(device, p.FactoryDefaultPassword); !r) return r;
      if (auto r = devicesHandler->TrySetCredentialsOnDevice(o_.Root, id, "root", p.FactoryDefaultPassword); !r)
        return Err("AddDevice task unable to log in to device %s with given credentials: %v", id, r.error());
      break;
    case types::DeviceStatus::NoCredentials:
    case types::DeviceStatus::OK:
    case types::DeviceStatus::CredentialsNotOwn:
      if (p.Username.empty() || p.Password.empty()) return Err("unable to add device %s, no credentials provided", id);
      if (auto r = devicesHandler->TrySetCredentialsOnDevice(o_.Root, id, p.Username, p.Password); !r)
        return Err("AddDevice task unable to log in to device %s with given credentials: %v", id, r.error());
      break;
  }
  return devicesHandler->AddDevicesToSiteByDeviceIDs({id});
}

Result<void> AddDeviceToSiteV2::addDeviceRootPassword(httpclient::RoundTripper& transport, const types::Device& device,
                                                      const std::string& password) {
  if (!device.PresentationURL || device.PresentationURL->empty())
    return Err("device %s has no presentation URL", device.DeviceID);
  // The devices' set-up state takes only this call: a GET with the
  // password in the query. It goes to the URL the registry stored (HTTPS
  // whenever the device offers it).
  quira::Form form;
  form.Add("action", "add").Add("user", "root").Add("pwd", password).Add("grp", "root").Add("sgrp", "admin:operator:viewer:ptz");
  httpclient::Request req;
  req.Method = "GET";
  req.URL = *device.PresentationURL + "vexo-cgi/pwdgrp.cgi?" + form.Encode();
  req.Header.Set("Vexo-Orig-sw", "true");
  auto [ctx, cancel] = WithTimeoutOn(o_.Root, o_.RequestTimeout, *o_.Time);
  // Its timer goes with the request.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  req.Ctx = ctx;
  auto resp = transport.RoundTrip(req);
  if (!resp) {
    // The transport's text may name the request: neither the URL, its
    // query nor the password goes into a log line or the task's failure.
    std::string text = resp.error().Message();
    for (const std::string& secret : {req.URL, quira::FormEscape(password), password})
      if (!secret.empty()) text = ReplaceAll(text, secret, "xxxxx");
    return Err("root password request to device %s failed: %s", device.DeviceID, text);
  }
  // Any answer counts: the credential check that follows tells whether the
  // password took.
  resp->Body->Close();
  return {};
}

Result<void> AddDeviceToSiteV2::retryer(const types::Device& device, const std::string& password) {
  auto transport = o_.NewTransport();
  if (!transport) return Err("root password request to device %s failed: %v", device.DeviceID, transport.error());
  Result<void> last;
  for (int n = 1; n <= o_.Retries + 1; ++n) {
    nw::log::Debugf("RETRY_DEVICE_OPERATION: making call nbr: %d", n);
    last = addDeviceRootPassword(**transport, device, password);
    if (last) return last;
    nw::log::Debugf("RETRY_DEVICE_OPERATION: Retry(%d) when adding root password to factory defaulted device: %s, err: %v", n,
                    device.DeviceID, last.error());
    if (!o_.Time->Sleep(o_.Root, o_.Pause)) break;  // the process is ending
  }
  return last;
}

}  // namespace nw::taskworkers
