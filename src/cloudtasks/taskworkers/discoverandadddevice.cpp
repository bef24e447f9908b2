#include "cloudtasks/taskworkers/discoverandadddevice.hpp"

#include <arpa/inet.h>

#include <cctype>

#include "cloudtasks/taskworkers/adddevicetositev1.hpp"
#include "util/format.hpp"

namespace nw::taskworkers {

namespace {

// An IPv4 or IPv6 literal without zone, or an RFC 1123 host name.
bool ValidHost(const std::string& s) {
  in6_addr a6{};
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return true;
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (label == 0 || s[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    if (!ok || (c == '-' && label == 0) || ++label > 63) return false;
  }
  return s.back() != '-' && s.back() != '.';
}

bool ValidSerial(const std::string& s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

}  // namespace

Result<void> CheckDiscoverAddPayload(const types::DiscoverAddDeviceTaskPayload& p) {
  if (!ValidHost(p.IP)) return Err("invalid ip %q", p.IP);
  if (!ValidSerial(p.SerialNumber)) return Err("invalid serial number %q", p.SerialNumber);
  for (const auto& port : {p.HTTPPort, p.HTTPSPort})
    if (port && (*port < 1 || *port > 65535)) return Err("invalid port %d", *port);
  return {};
}

std::string getPresentationURL(const types::DiscoverAddDeviceTaskPayload& p) {
  std::string host = p.IP.find(':') != std::string::npos ? "[" + p.IP + "]" : p.IP;
  if (p.HTTPSPort) return Sprintf("https://%s:%d", host, *p.HTTPSPort);
  if (p.HTTPPort) return Sprintf("http://%s:%d", host, *p.HTTPPort);
  return "http://" + host;
}

types::TaskEndStatus DiscoverAndAddDevice::Perform(const types::DispatchedTask<types::DiscoverAddDeviceTaskPayload>& task) {
  const auto& p = task.Payload;
  if (auto r = CheckDiscoverAddPayload(p); !r) return FailTask(task.ID, r.error());
  types::Device d;
  d.DeviceID = p.SerialNumber;
  d.IP = p.IP;
  d.PresentationURL = getPresentationURL(p);
  d.HTTPPort = static_cast<int>(p.HTTPPort.value_or(80));
  d.HTTPSPort = static_cast<int>(p.HTTPSPort.value_or(443));
  d.DeviceType = "VEXO";
  d.Name = p.NiceName;
  d.Username = p.Username;
  d.Password = p.Password;
  d.IsPartOfSite = true;
  devicesHandler->AddImportedDevice(p.UserID, d);
  return types::TaskEndStatus::Done;
}

}  // namespace nw::taskworkers
