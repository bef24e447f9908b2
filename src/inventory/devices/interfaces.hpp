#pragma once
// What the device registry and its repository need of components built
// after them: the site record and its device limit, the warranty
// registration, and the policy engine's device connections. Each of those
// components implements its interface; tests hand in fakes.

#include <cstdint>
#include <string>
#include <vector>

#include "storage/eventsource/store.hpp"
#include "storage/types/site.hpp"

namespace nw::devices {

class SiteHandler {
 public:
  virtual ~SiteHandler() = default;
  // The site record, read in a read transaction of its own; raises when it
  // is missing.
  virtual types::Site GetSite() = 0;
  // The most devices the site may hold (the configuration's
  // MaxNbrOfSiteDevices, 1000 by default).
  virtual int64_t MaxNumberOfAddedDevices() = 0;
};

class WarrantyHandler {
 public:
  virtual ~WarrantyHandler() = default;
  // Starts the warranty registration of these devices and returns at once.
  virtual void RegisterDevices(std::vector<std::string> serials) = 0;
};

class PolicyHandler {
 public:
  virtual ~PolicyHandler() = default;
  // Connects the device, in `tx`, to every stored policy that has a site
  // connection and no connection for it yet. Raises on store failures.
  virtual void CopySitePoliciesToDevice(const std::string& serial, eventsource::Transaction& tx) = 0;
  // Drops, in `tx`, the connections of these devices from every stored
  // policy. Raises on store failures.
  virtual void RemovePoliciesFromDevices(const std::vector<std::string>& serials, eventsource::Transaction& tx) = 0;
};

}  // namespace nw::devices
