#pragma once
// The collector's view of one device: where its stream lives, who it logs
// in as, and the event schedules the cloud gave it. The address and the
// credentials come from a getter at each use, so a stream never keeps a
// password of its own.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "deviceevents/metadataevents/schedules.hpp"
#include "util/error.hpp"

namespace nw::metadataevents {

class DeviceInfoGetter {
 public:
  virtual ~DeviceInfoGetter() = default;
  virtual std::string GetBasePath(const std::string& deviceID) const = 0;
  virtual std::string GetUsername(const std::string& deviceID) const = 0;
  virtual std::string GetPassword(const std::string& deviceID) const = 0;
};

inline constexpr std::string_view kMediaPath = "/vexo-media/media.amp?video=0&audio=0&event=on";

class Device {
 public:
  Device(std::shared_ptr<const DeviceInfoGetter> dig, std::string id, std::string serialNumber)
      : dig_(std::move(dig)), id_(std::move(id)), serialNumber_(std::move(serialNumber)) {}

  const std::string& ID() const { return id_; }
  const std::string& SerialNumber() const { return serialNumber_; }
  const DeviceInfoGetter& Info() const { return *dig_; }

  // "username can't be empty".
  Result<void> ValidateUsername() const;
  // The media URL's error, if any.
  Result<void> ValidateHost() const;
  // Host (and port, if any) of the base path; "" when it does not parse.
  std::string getHost() const;
  // The base path with a port (80 for http, 443 for https when it has
  // none) and the media path.
  Result<std::string> getMetadataMediaAmpURL() const;

  void updateSchedules(std::vector<DeviceSchedule> s);
  DeviceSchedules GetSchedules() const;

 private:
  std::shared_ptr<const DeviceInfoGetter> dig_;
  mutable std::shared_mutex schedulesLock_;
  DeviceSchedules schedules_;
  std::string id_, serialNumber_;
};

// The media URL of a base path (see Device::getMetadataMediaAmpURL).
Result<std::string> MediaAmpURL(const std::string& base);

}  // namespace nw::metadataevents
