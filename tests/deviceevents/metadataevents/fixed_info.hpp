#pragma once
// A device's base path and credentials as fixed values, for the tests that
// give a stream or the collector a device.

#include <string>

#include "deviceevents/metadataevents/device.hpp"

namespace nw::metadataevents::testing {

class FixedInfo : public DeviceInfoGetter {
 public:
  explicit FixedInfo(std::string base, std::string username = "root", std::string password = "pass")
      : base_(std::move(base)), username_(std::move(username)), password_(std::move(password)) {}
  std::string GetBasePath(const std::string&) const override { return base_; }
  std::string GetUsername(const std::string&) const override { return username_; }
  std::string GetPassword(const std::string&) const override { return password_; }

 private:
  std::string base_, username_, password_;
};

}  // namespace nw::metadataevents::testing
