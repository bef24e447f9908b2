#include "deviceevents/metadataevents/device.hpp"

#include <mutex>

#include "http/url.hpp"
#include "util/format.hpp"

namespace nw::metadataevents {

Result<std::string> MediaAmpURL(const std::string& base) {
  auto u = http::ParseURL(base);
  if (!u) return Unexpected(u.error());
  bool lower = base.find("http://") != std::string::npos || base.find("https://") != std::string::npos;
  bool upper = base.find("HTTP://") != std::string::npos || base.find("HTTPS://") != std::string::npos;
  if (!lower && !upper) return Err("address must have protocol e.g http:// or https://");
  std::string out = base;
  if (u->Port().empty()) {
    // https means TLS, at 443 unless the base names a port.
    std::string port = u->Scheme == "https" ? "443" : "80";
    out = u->Scheme + "://" + u->Host + ":" + port + u->EscapedPath();
  }
  if (out.ends_with("/")) out.pop_back();
  return out + std::string(kMediaPath);
}

Result<void> Device::ValidateUsername() const {
  if (dig_->GetUsername(id_).empty()) return Err("username can't be empty");
  return {};
}

Result<void> Device::ValidateHost() const {
  auto u = getMetadataMediaAmpURL();
  if (!u) return Unexpected(u.error());
  return {};
}

std::string Device::getHost() const {
  auto u = http::ParseURL(dig_->GetBasePath(id_));
  return u ? u->Host : "";
}

Result<std::string> Device::getMetadataMediaAmpURL() const { return MediaAmpURL(dig_->GetBasePath(id_)); }

void Device::updateSchedules(std::vector<DeviceSchedule> s) {
  std::unique_lock l(schedulesLock_);
  schedules_.Schedules = std::move(s);
}

DeviceSchedules Device::GetSchedules() const {
  std::shared_lock l(schedulesLock_);
  return schedules_;
}

}  // namespace nw::metadataevents
